#!/usr/bin/env bash
# Sets up whatever is missing (see setup.sh), then runs every test: the C++
# tests through ctest and the Python tests through pytest.
#
#   ./scripts/test.sh [pytest arguments]
#       the normal suite, against the module installed in .venv
#   ./scripts/test.sh --sanitize [pytest arguments]
#       the sanitizer pass: the C++ tests and the Python module built with
#       AddressSanitizer and UndefinedBehaviorSanitizer in build/sanitize
#       (.venv keeps its normal install), then both suites against that
#       build; any sanitizer report fails the run
#   ./scripts/test.sh --fuzz-deep [pytest arguments]
#       only the property-based fuzz test, with random seeds and
#       VORN_FUZZ_EXAMPLES examples per solver (default 5000)
#
# Everything after the option goes to pytest (for instance -k fmm).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

MODE=normal
case "${1:-}" in
  --sanitize) MODE=sanitize; shift ;;
  --fuzz-deep) MODE=fuzz-deep; shift ;;
esac

"$ROOT/scripts/setup.sh"
PY="$ROOT/.venv/bin/python"
export PATH="$ROOT/.venv/bin:$PATH"

if [ "$MODE" = fuzz-deep ]; then
  export VORN_FUZZ_EXAMPLES="${VORN_FUZZ_EXAMPLES:-5000}" VORN_FUZZ_RANDOM=1
  echo "[test] deep fuzz run ($VORN_FUZZ_EXAMPLES examples per solver, random seeds)"
  cd "$ROOT/tests/python"
  exec "$PY" -m pytest -q test_fuzz.py "$@"
fi

if [ "$MODE" = sanitize ]; then
  BUILD="$ROOT/build/sanitize"
  echo "[test] sanitizer build ($BUILD)"
  # VORN_SANITIZE brings -O1 and the sanitizers; -g1 (line tables only) puts
  # file and line into the reports at a fraction of the cost of -g. The
  # Python module goes into $BUILD.
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DVORN_SANITIZE=ON \
    -DVORN_BUILD_TESTS=ON -DVORN_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PY" \
    -Dpybind11_DIR="$("$PY" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
  cmake --build "$BUILD" -j 2

  # Every report ends the process with a failure (abort_on_error). Leaks are
  # not looked for: the interpreter keeps its objects until exit.
  export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1"
  export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
  # Tells the Python tests to skip what cannot run instrumented (conftest.py).
  export VORN_SANITIZE=1
  SANITIZE_START=$SECONDS

  echo "[test] C++ tests (sanitizer build)"
  ctest --test-dir "$BUILD" --output-on-failure -j 2

  echo "[test] Python tests (sanitizer build)"
  cd "$ROOT/tests/python"
  # The interpreter is not instrumented: the sanitizer runtimes must be
  # loaded before anything else, and the module comes from $BUILD.
  status=0
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
    PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}" "$PY" -m pytest -q "$@" || status=$?
  echo "[test] sanitizer suites took $((SECONDS - SANITIZE_START)) s"
  exit $status
fi

echo "[test] C++ tests"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVORN_BUILD_TESTS=ON -DVORN_BUILD_PYTHON=OFF >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure -j 2

echo "[test] Python tests"
cd "$ROOT/tests/python"
"$PY" -m pytest -q "$@"
