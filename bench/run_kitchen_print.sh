#!/usr/bin/env bash
# Builds and runs the kitchen printing benchmark against a private Firebird server and
# a private CUPS scheduler; "status" as the first argument runs the printer status
# benchmark (bench/kitchen_status.cpp) instead, "screens" the kitchen screens one
# (bench/kitchen_screens.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=bench_kitchen_print
if [ "${1:-}" = status ]; then bench=bench_kitchen_status; shift; fi
if [ "${1:-}" = screens ]; then bench=bench_kitchen_screens; shift; fi
cmake --build build --target "$bench" >/dev/null
run=$(mktemp -d /tmp/duna-bench.XXXXXX)
env_file="$run/env"
: > "$env_file"
trap 'bash scripts/services/cups stop "$env_file"; bash scripts/services/firebird stop "$env_file"; rm -rf "$run"' EXIT
bash scripts/services/firebird start "$env_file" >/dev/null
bash scripts/services/cups start "$env_file" >/dev/null
set -a; . "$env_file"; set +a
"build/bench/$bench" "$@"
