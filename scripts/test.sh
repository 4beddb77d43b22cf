#!/usr/bin/env bash
# Sets up whatever is missing (see setup.sh), then runs every test: the C++
# tests through ctest and the Python tests through pytest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
"$ROOT/scripts/setup.sh"
PY="$ROOT/.venv/bin/python"
export PATH="$ROOT/.venv/bin:$PATH"

echo "[test] C++ tests"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVORN_BUILD_TESTS=ON -DVORN_BUILD_PYTHON=OFF >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure -j 2

echo "[test] Python tests"
cd "$ROOT/tests/python"
"$PY" -m pytest -q "$@"
