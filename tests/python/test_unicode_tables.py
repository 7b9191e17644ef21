"""The generated Unicode tables are what their generator makes from this Python."""
import pathlib
import subprocess
import sys
import unicodedata

import pytest

GENERATOR = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "unicode_tables.py"


@pytest.mark.skipif(unicodedata.unidata_version != "14.0.0",
                    reason="the tables follow Unicode 14.0, this Python's str.lower another")
def test_tables_match_their_generator():
    subprocess.run([sys.executable, str(GENERATOR), "--check"], check=True)
