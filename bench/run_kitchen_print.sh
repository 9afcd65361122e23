#!/usr/bin/env bash
# Builds and runs the kitchen printing benchmark against a private Firebird server and
# a private CUPS scheduler.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target bench_kitchen_print >/dev/null
run=$(mktemp -d /tmp/duna-bench.XXXXXX)
env_file="$run/env"
: > "$env_file"
trap 'bash scripts/services/cups stop "$env_file"; bash scripts/services/firebird stop "$env_file"; rm -rf "$run"' EXIT
bash scripts/services/firebird start "$env_file" >/dev/null
bash scripts/services/cups start "$env_file" >/dev/null
set -a; . "$env_file"; set +a
build/bench/bench_kitchen_print
