"""The type stub as users meet it: installed as the stub-only package
kelvor_native-stubs, held to the module by stubtest, and read by mypy and
pyright with no configuration. The checks run in a scratch folder, so only
the installed stub can be found."""

import importlib.util
import json
import re
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import kelvor_native
from typecheck.lens_user import main as lens_user

FOLDER = Path(__file__).resolve().parent / "typecheck"
USER_SCRIPT = FOLDER / "lens_user.py"
WRONG_CALLS = FOLDER / "wrong_calls.py"
# A checker run: the (file name, line) of each error, and the whole output.
Errors = tuple[set[tuple[str, int]], str]


def wine_cannot_load_mypys_parser() -> bool:
    """Whether this is Windows under Wine, with mypy's parser extension
    (ast_serialize, written in Rust) installed but not loadable: Rust's
    standard library imports ProcessPrng from bcryptprimitives.dll, which Wine
    8 (Debian 12's) does not have, and mypy stops with an internal error."""
    if sys.platform != "win32":
        return False
    import ctypes
    # Only Wine's ntdll exports wine_get_version.
    if not hasattr(ctypes.WinDLL("ntdll"), "wine_get_version"):
        return False
    if importlib.util.find_spec("ast_serialize") is None:
        return False
    try:
        import ast_serialize  # noqa: F401
    except ImportError:
        return True
    return False


needs_loadable_mypy = pytest.mark.skipif(
    wine_cannot_load_mypys_parser(),
    reason="mypy's parser extension (ast_serialize) imports bcryptprimitives.dll, which this Wine lacks")


def python(args: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True)


@needs_loadable_mypy
def test_stubtest_holds_the_stub_to_the_module(tmp_path: Path) -> None:
    pytest.importorskip("mypy", reason="mypy is not installed (requirements-dev.txt)")
    run = python(["-m", "mypy.stubtest", "kelvor_native"], tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """One cache for this file's mypy runs: NumPy's stubs are read once, not per run."""
    return tmp_path_factory.mktemp("mypy-cache")


def mypy_errors(tmp_path: Path, cache: Path) -> Errors:
    pytest.importorskip("mypy", reason="mypy is not installed (requirements-dev.txt)")
    run = python(["-m", "mypy", "--strict", "--cache-dir", str(cache),
                  str(USER_SCRIPT), str(WRONG_CALLS)], tmp_path)
    found = re.findall(r"^(.+?):(\d+): error:", run.stdout, re.MULTILINE)
    return {(Path(path).name, int(line)) for path, line in found}, run.stdout + run.stderr


def pyright_errors(tmp_path: Path, cache: Path) -> Errors:
    """(``cache`` is mypy's: pyright keeps none between runs.)"""
    pytest.importorskip("pyright", reason="pyright is not installed (requirements-dev.txt)")
    run = python(["-m", "pyright", "--outputjson", "--pythonpath", sys.executable,
                  str(USER_SCRIPT), str(WRONG_CALLS)], tmp_path)
    report = json.loads(run.stdout)
    return ({(Path(d["file"]).name, d["range"]["start"]["line"] + 1)
             for d in report["generalDiagnostics"] if d["severity"] == "error"},
            run.stdout + run.stderr)


@pytest.mark.parametrize("checker", [pytest.param(mypy_errors, marks=needs_loadable_mypy), pyright_errors],
                         ids=["mypy", "pyright"])
def test_checkers_pass_the_user_script_and_flag_each_wrong_call(
        checker: Callable[[Path, Path], Errors], tmp_path: Path, mypy_cache: Path) -> None:
    expected = {(WRONG_CALLS.name, number)
                for number, line in enumerate(WRONG_CALLS.read_text().splitlines(), 1)
                if "# error:" in line}
    assert len(expected) == 3
    errors, output = checker(tmp_path, mypy_cache)
    assert errors == expected, output


def test_user_script_converts_a_grey_png(tmp_path: Path) -> None:
    source = tmp_path / "grey.png"
    Image.fromarray(np.arange(48 * 40, dtype=np.uint8).reshape(48, 40)).save(source)
    lens_user([str(source), str(tmp_path / "out.png"), "--size", "32"])
    assert kelvor_native.read_png((tmp_path / "out.png").read_bytes()).shape == (32, 32, 3)


@needs_loadable_mypy
@pytest.mark.parametrize("platform", ["linux", "win32"])
def test_the_converter_package_is_strictly_typed(platform: str, tmp_path: Path, mypy_cache: Path) -> None:
    """The converter's sources under mypy --strict, reading the module's
    installed stub package, as on Linux and as on Windows, whose os module
    lacks some of Linux's names (O_CLOEXEC, ...) and which has no fcntl."""
    pytest.importorskip("mypy", reason="mypy is not installed (requirements-dev.txt)")
    package = FOLDER.parents[1] / "src" / "kelvor_convert"
    # mypy's cache holds one platform's results: another platform's go beside it.
    cache = mypy_cache if platform == sys.platform else mypy_cache / platform
    run = python(["-m", "mypy", "--strict", "--platform", platform, "--cache-dir", str(cache), str(package)],
                 tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


# The packages that tests and benchmarks compare with: mypy reads their types,
# so the project's own Python is checked where requirements-dev.txt installed them.
PEERS = ("cv2", "etcpak", "imagecodecs", "quicktex", "texture2ddecoder")


@pytest.mark.skipif(sys.platform != "linux", reason="checked where the project is developed: Linux")
def test_the_projects_own_python_is_strictly_typed(tmp_path: Path, mypy_cache: Path) -> None:
    """Tests, benchmarks, examples and tools under mypy --strict, with the project's
    configuration (pyproject.toml), as on Linux."""
    pytest.importorskip("mypy", reason="mypy is not installed (requirements-dev.txt)")
    missing = [name for name in PEERS if importlib.util.find_spec(name) is None]
    if missing:
        pytest.skip(f"needs the packages of requirements-dev.txt; missing: {', '.join(missing)}")
    root = FOLDER.parents[1]
    run = python(["-m", "mypy", "--strict", "--platform", "linux", "--cache-dir", str(mypy_cache / "own"),
                  "--config-file", str(root / "pyproject.toml"), "--explicit-package-bases",
                  "--exclude", "tests/typecheck/wrong_calls.py",
                  "tests", "bench", "examples", "scripts/windows", "fuzz/make_seeds.py"], root)
    assert run.returncode == 0, run.stdout + run.stderr
