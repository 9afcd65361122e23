#!/usr/bin/env bash
# Builds and runs a benchmark (default: the database one) against a private Firebird server.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-bench_db_orders}
cmake --build build --target "$target" >/dev/null
run=$(mktemp -d /tmp/duna-bench.XXXXXX)
env_file="$run/env"
: > "$env_file"
trap 'bash scripts/services/firebird stop "$env_file"; rm -rf "$run"' EXIT
bash scripts/services/firebird start "$env_file" >/dev/null
set -a; . "$env_file"; set +a
"build/bench/$target"
