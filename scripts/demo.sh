#!/usr/bin/env bash
# Sets everything up (see setup.sh), then runs the demo: one kernel sum with
# every solver, with its time and its error against "exact".
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
exec "$ROOT/.venv/bin/python" "$ROOT/examples/demo.py" "$@"
