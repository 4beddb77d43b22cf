#!/usr/bin/env bash
# Sets up everything the project needs on a fresh machine, idempotently:
# a Python 3.13 virtual environment in .venv, the build and test
# dependencies (PyPI), GoogleTest (Debian's libgtest-dev) and pyvorn itself,
# built and installed into .venv: the default, portable build (hot loops for
# baseline x86-64, AVX2 and AVX-512, chosen at import), which is what the tests
# should see. VORN_NATIVE=ON in the environment builds for this machine only.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

say() { echo "[setup] $*"; }

is_python313() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; }

find_python313() {
  local candidates=()
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=("$(pyenv root)/versions/3.13.0/bin/python3.13")
  fi
  candidates+=("$HOME/.pyenv/versions/3.13.0/bin/python3.13")
  if command -v python3.13 >/dev/null 2>&1; then
    candidates+=("$(command -v python3.13)")
  fi
  for candidate in "${candidates[@]}"; do
    if [ -x "$candidate" ] && is_python313 "$candidate"; then
      echo "$candidate"
      return 0
    fi
  done
  if PYENV_VERSION=3.13.0 python3.13 -c 'pass' 2>/dev/null; then
    PYENV_VERSION=3.13.0 python3.13 -c 'import sys; print(sys.executable)'
    return 0
  fi
  return 1
}

if [ ! -x .venv/bin/python ] || ! is_python313 .venv/bin/python; then
  PY313="$(find_python313)" || {
    echo "[setup] error: CPython 3.13 not found (looked in \$(pyenv root)/versions/3.13.0," \
         "PYENV_VERSION=3.13.0 and python3.13 on PATH). Install Python 3.13 and run again." >&2
    exit 1
  }
  say "creating .venv with $PY313"
  rm -rf .venv
  "$PY313" -m venv .venv
fi
PY="$ROOT/.venv/bin/python"

say "installing Python dependencies"
"$PY" -m pip install --quiet --disable-pip-version-check \
  "numpy>=1.26" "pytest>=8" "hypothesis>=6.100" "pybind11>=2.13" "scikit-build-core>=0.10" ninja cmake \
  "pybind11-stubgen>=2.5" "scipy>=1.10" "pytest-timeout>=2.2" \
  "dask[array]>=2024.1" "distributed>=2024.1" \
  "numba>=0.61"  # numba, dask: tests of optional features (compiled kernels, pyvorn.dask)

if [ ! -f /usr/include/gtest/gtest.h ]; then
  say "installing GoogleTest (libgtest-dev)"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -q libgtest-dev >/dev/null 2>&1 ||
    { $SUDO apt-get update -q >/dev/null && $SUDO apt-get install -y -q libgtest-dev >/dev/null; }
fi

say "building and installing pyvorn"
"$PY" -m pip install --quiet --disable-pip-version-check --no-build-isolation "$ROOT"
say "done"
