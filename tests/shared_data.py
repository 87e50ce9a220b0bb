"""Where the tests find the files that other tools made (README.md, "Test data").

The folder is $KELVOR_TESTDATA, or ../shared/testdata beside the project. It
holds pngsuite/ (the PngSuite), dds/ (DDS textures, most with a PNG of their
pixels) and apng/ (animated PNGs). Tests that need a part that is absent skip,
with a reason made by `missing`.
"""

import os
from pathlib import Path

ENV = "KELVOR_TESTDATA"
DEFAULT = Path(__file__).resolve().parents[2] / "shared" / "testdata"
TESTDATA = Path(os.environ[ENV]) if os.environ.get(ENV) else DEFAULT
README_HINT = 'README.md, "Test data"'


def missing(what: str) -> str:
    """The skip reason of a test whose data is absent; it names ENV, which
    the summary line of conftest.py counts by."""
    return f"no {what} in {TESTDATA}: set {ENV} to a folder that holds it ({README_HINT})"
