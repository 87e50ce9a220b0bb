"""What pip and importlib.metadata tell a user about the installed package."""

import re
from importlib.metadata import metadata, version
from pathlib import Path

CHANGELOG = Path(__file__).resolve().parents[1] / "CHANGELOG.md"


def test_version_is_the_changelogs_latest_entry() -> None:
    # Changes not yet released gather under "## Unreleased" above it.
    latest = re.search(r"^## (?!Unreleased$)(\S+)", CHANGELOG.read_text(), re.MULTILINE)
    assert latest is not None
    assert version("kelvor_native") == latest[1]


def test_licence_is_in_the_metadata() -> None:
    assert metadata("kelvor_native")["License-Expression"] == "MIT"
