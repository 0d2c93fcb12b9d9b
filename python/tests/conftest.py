"""conftest.py - fixtures of the vesk module's tests: a database path in a
fresh directory, the vesktool binary, and the file offsets of a new
database's first bucket."""

import os
import shutil
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# A database created with block size B keeps its first bucket at 2 * B; the
# bucket's count of occupied slots is the 32-bit little-endian field at 56.
BUCKET_COUNT_OFFSET = 56


@pytest.fixture
def path(tmp_path):
    return tmp_path / "test.db"


@pytest.fixture
def vesktool():
    """The command-line tool built by CMake (VESKTOOL overrides the place)."""
    tool = os.environ.get("VESKTOOL") or str(ROOT / "build" / "default" / "vesktool")
    if not (os.path.isfile(tool) and os.access(tool, os.X_OK)):
        found = shutil.which("vesktool")
        if found is None:
            pytest.skip(f"vesktool is not built ({tool}): cmake --preset default && "
                        "cmake --build --preset default --target vesktool")
        tool = found
    return tool
