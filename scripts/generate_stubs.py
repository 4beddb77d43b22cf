"""Writes the type stubs of the compiled module, python/pyvorn/_core.pyi, with
pybind11-stubgen, from the pyvorn found on PYTHONPATH (a build folder):

    PYTHONPATH=build/dev .venv/bin/python scripts/generate_stubs.py [--output DIR]

pybind11-stubgen leaves out the "/" of methods whose arguments are all
positional-only; it is put back here for every method whose signature
(pybind11's docstring) ends in ", /)" and whose stub has none (a method of
that name in another class may have keyword arguments after its "/"). tests/python/test_stubs.py runs this
script and fails when its output differs from the committed stubs."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def positional_only_methods(module):
    names = set()
    for class_name in dir(module):
        cls = getattr(module, class_name)
        if not isinstance(cls, type):
            continue
        for name, member in vars(cls).items():
            if callable(member) and re.search(r", /\) ->", member.__doc__ or ""):
                names.add(name)
    return names


def generate(output_dir):
    import pyvorn._core

    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run([sys.executable, "-m", "pybind11_stubgen", "pyvorn._core", "-o", scratch,
                        "--exit-code"], check=True)
        with open(os.path.join(scratch, "pyvorn", "_core.pyi")) as f:
            text = f.read()
    names = positional_only_methods(pyvorn._core)
    pattern = re.compile(r"^(\s+def (\w+)\(self(?:, [^)]*)?)\)( -> .*:)$", re.M)
    text = pattern.sub(lambda m: f"{m.group(1)}, /){m.group(3)}"
                       if m.group(2) in names and ", /" not in m.group(1) else m.group(0), text)
    os.makedirs(output_dir, exist_ok=True)
    with open(os.path.join(output_dir, "_core.pyi"), "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join(ROOT, "python", "pyvorn"),
                        help="folder that receives _core.pyi (default: python/pyvorn)")
    generate(parser.parse_args().output)


if __name__ == "__main__":
    main()
