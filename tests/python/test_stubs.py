"""The committed type stubs (python/pyvorn/_core.pyi) are what
scripts/generate_stubs.py makes of the module under test."""
import os
import subprocess
import sys

import pytest

from reference import child_environment

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.not_under_sanitizer("runs pybind11-stubgen in a child interpreter; the stubs do "
                                 "not depend on the instrumentation")
def test_committed_stubs_match_the_module(tmp_path):
    pytest.importorskip("pybind11_stubgen")
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "generate_stubs.py"),
                    "--output", str(tmp_path)], check=True, env=child_environment(),
                   capture_output=True, text=True, timeout=300)
    with open(tmp_path / "_core.pyi") as f:
        generated = f.read()
    with open(os.path.join(ROOT, "python", "pyvorn", "_core.pyi")) as f:
        committed = f.read()
    assert generated == committed, (
        "python/pyvorn/_core.pyi is out of date: run "
        "PYTHONPATH=<build> python scripts/generate_stubs.py")
    assert os.path.exists(os.path.join(ROOT, "python", "pyvorn", "py.typed"))
