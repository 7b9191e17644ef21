"""The generated Unicode tables are what their generator makes from this Python.

The file records the Unicode version its tables follow; every Python of that version has
the same str.lower, whatever its own version number, and a Python of another Unicode
version lowers some code points differently, so it has nothing to compare.
"""
import pathlib
import subprocess
import sys
import unicodedata

import pytest

GENERATOR = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "unicode_tables.py"


def tables_version():
    done = subprocess.run([sys.executable, str(GENERATOR), "--version"], check=True,
                          capture_output=True, text=True)
    return done.stdout.strip()


def test_tables_match_their_generator():
    version = tables_version()
    if unicodedata.unidata_version != version:
        pytest.skip("the tables follow Unicode %s, this Python's str.lower %s"
                    % (version, unicodedata.unidata_version))
    subprocess.run([sys.executable, str(GENERATOR), "--check"], check=True)
