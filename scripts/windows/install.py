"""Installs Windows wheels into the Windows Python that scripts/windows/embed.py unpacked.

    python install.py PYTHON_DIR INTERPRETER WHEEL...

The embeddable distribution has no pip; the `installer` package unpacks each
wheel (checking it against its RECORD) into PYTHON_DIR/Lib/site-packages and
puts the console scripts, as Windows launchers, beside python.exe, where a
test looks for them; INTERPRETER is python.exe's path as Windows (or Wine)
sees it, which the launchers start. The distribution's ._pth file, which fixes sys.path,
gains site-packages and the `site` import.
"""

from __future__ import annotations

import shutil
import sys
from pathlib import Path

# installer comes from the tools venv scripts/windows.sh makes.
from installer import install
from installer.destinations import SchemeDictionaryDestination
from installer.sources import WheelFile


def enable_site_packages(python: Path) -> None:
    (pth,) = python.glob("python3*._pth")
    lines = [line.strip() for line in pth.read_text().splitlines()]
    lines = [line for line in lines if line not in ("#import site", "import site", r"Lib\site-packages")]
    pth.write_text("\n".join([*lines, r"Lib\site-packages", "import site"]) + "\n")


def main(argv: list[str]) -> int:
    python, interpreter = Path(argv[0]), argv[1]
    site = python / "Lib" / "site-packages"
    site.mkdir(parents=True, exist_ok=True)
    enable_site_packages(python)
    scheme = {"purelib": str(site), "platlib": str(site), "scripts": str(python),
              "headers": str(python / "Include"), "data": str(python)}
    destination = SchemeDictionaryDestination(
        scheme, interpreter=interpreter, script_kind="win-amd64", bytecode_optimization_levels=(),
        overwrite_existing=True)
    for wheel in argv[2:]:
        name = Path(wheel).name.split("-")[0].lower().replace("_", "-")
        # A newer build of the same project replaces the old one.
        for old in site.glob("*.dist-info"):
            if old.name.split("-")[0].lower().replace("_", "-") == name:
                for line in (old / "RECORD").read_text().splitlines():
                    path = python / "Lib" / "site-packages" / line.split(",")[0]
                    path.unlink(missing_ok=True)
                shutil.rmtree(old, ignore_errors=True)
        with WheelFile.open(Path(wheel)) as source:
            install(source, destination, {"INSTALLER": b"scripts/windows/install.py"})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
