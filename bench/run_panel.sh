#!/usr/bin/env bash
# Builds and runs the manager's page benchmark (bench/panel.cpp) against a private
# Firebird server.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
cmake --build build --target bench_panel >/dev/null
. "$ROOT/bench/private_firebird.sh"
uptime
"build/bench/bench_panel" "$@"
uptime
