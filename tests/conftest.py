import os
from pathlib import Path

import pytest

from shared_data import ENV, README_HINT, TESTDATA, missing


def pytest_configure(config: pytest.Config) -> None:
    # A folder named on purpose must exist; only the default may be absent.
    if os.environ.get(ENV) and not TESTDATA.is_dir():
        raise pytest.UsageError(f"{ENV}={TESTDATA} is not a folder")


@pytest.fixture(scope="session")
def testdata() -> Path:
    """The test data folder, for tests that read its dds/ (the only part they use)."""
    if not (TESTDATA / "dds").is_dir():
        pytest.skip(missing("dds/ (DDS textures, most with a PNG of their pixels)"))
    return TESTDATA


def pytest_unconfigure(config: pytest.Config) -> None:
    """Ends the run with one line on the tests that skipped for missing data."""
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or not reporter.stats:
        return
    skipped = sum(1 for report in reporter.stats.get("skipped", [])
                  if isinstance(report.longrepr, tuple) and ENV in report.longrepr[2])
    where = str(TESTDATA) if TESTDATA.is_dir() else f"{TESTDATA} (absent)"
    reporter.write_line(f"{skipped} tests skipped for missing test data in {where}; "
                        f"where to get it and how to set {ENV}: {README_HINT}.")
