# Shell helpers shared by ./run and the scripts in fuzz/: messages, root
# rights and Debian packages. Sourced, never run; the caller sets -euo pipefail.

log() { printf '==> %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
        log "need root to run: $*"; return 1; fi
}

# apt-get, one at a time: CI runs jobs side by side, and two of them may
# install packages at once. The lock is ours (flock, util-linux); apt's own
# locks are waited for too rather than failed on.
APT_LOCK=/var/lock/kelvor-apt.lock
apt_get() {
    as_root flock -w 1800 "$APT_LOCK" apt-get -o DPkg::Lock::Timeout=600 "$@"
}

APT_UPDATED=0
apt_update() {
    if [ "$APT_UPDATED" -eq 0 ]; then
        log "updating Debian's package lists (seconds to a minute)"
        apt_get update -qq >&2
        APT_UPDATED=1
    fi
}

apt_install() {
    command -v apt-get >/dev/null || { log "no apt-get: install $* by hand"; return 1; }
    apt_update
    DEBIAN_FRONTEND=noninteractive apt_get install -y -qq --no-install-recommends "$@" >/dev/null
}

# Whether this release of Debian has a package of that name.
apt_has() {
    command -v apt-get >/dev/null || return 1
    apt_update
    apt-cache show "$1" >/dev/null 2>&1
}
