# Shell helpers shared by ./run and the scripts in fuzz/: messages, root
# rights and Debian packages. Sourced, never run; the caller sets -euo pipefail.

log() { printf '==> %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
        log "need root to run: $*"; return 1; fi
}

APT_UPDATED=0
apt_update() {
    if [ "$APT_UPDATED" -eq 0 ]; then
        log "updating Debian's package lists (seconds to a minute)"
        as_root apt-get update -qq >&2
        APT_UPDATED=1
    fi
}

apt_install() {
    command -v apt-get >/dev/null || { log "no apt-get: install $* by hand"; return 1; }
    apt_update
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# Whether this release of Debian has a package of that name.
apt_has() {
    command -v apt-get >/dev/null || return 1
    apt_update
    apt-cache show "$1" >/dev/null 2>&1
}
