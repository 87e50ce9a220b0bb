"""The Windows wheel, from a cross-built kelvor_native.pyd.

    python make_wheel.py PYD OUT_DIR

Writes OUT_DIR/kelvor_native-<version>-cp313-abi3-win_amd64.whl with what
the Linux wheel holds: the module, its stub package, the converter package and
the package's metadata. The metadata comes from the build backend itself
(scikit-build-core's prepare_metadata_for_build_wheel, run in the project),
so it is what pip would see; the wheel's files, WHEEL and RECORD are written
by the `wheel` package. The tag is abi3 for 3.13 and later, as the module is
built against the limited API of 3.13.
"""

from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

# wheel comes from the tools venv scripts/windows.sh makes.
from wheel.wheelfile import WheelFile

ROOT = Path(__file__).resolve().parents[2]
TAG = "cp313-abi3-win_amd64"


def metadata(scratch: Path) -> Path:
    """The dist-info folder the build backend prepares for this project."""
    from scikit_build_core.build import prepare_metadata_for_build_wheel

    cwd = Path.cwd()
    os.chdir(ROOT)
    try:
        name: str = prepare_metadata_for_build_wheel(str(scratch))
    finally:
        os.chdir(cwd)
    return scratch / name


def main(argv: list[str]) -> int:
    pyd, out = Path(argv[0]), Path(argv[1])
    with tempfile.TemporaryDirectory() as scratch:
        dist_info = metadata(Path(scratch))
        version = dist_info.name.removesuffix(".dist-info").split("-")[1]
        (dist_info / "WHEEL").write_text(
            "Wheel-Version: 1.0\n"
            "Generator: kelvor_native scripts/windows/make_wheel.py\n"
            "Root-Is-Purelib: false\n"
            f"Tag: {TAG}\n")
        out.mkdir(parents=True, exist_ok=True)
        path = out / f"kelvor_native-{version}-{TAG}.whl"
        with WheelFile(path, "w") as wheel:
            wheel.write(pyd, "kelvor_native.pyd")
            wheel.write(ROOT / "src/python/kelvor_native.pyi", "kelvor_native-stubs/__init__.pyi")
            package = ROOT / "src/kelvor_convert"
            for file in sorted(package.rglob("*")):
                if file.is_file() and "__pycache__" not in file.parts:
                    wheel.write(file, f"kelvor_convert/{file.relative_to(package).as_posix()}")
            for file in sorted(dist_info.rglob("*")):
                if file.is_file():
                    wheel.write(file, f"{dist_info.name}/{file.relative_to(dist_info).as_posix()}")
        # WheelFile wrote RECORD on closing, with every file's hash and size.
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
