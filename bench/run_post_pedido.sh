#!/usr/bin/env bash
# Builds and runs the order posting benchmark against a private Firebird server.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target bench_post_pedido >/dev/null
run=$(mktemp -d /tmp/duna-bench.XXXXXX)
env_file="$run/env"
: > "$env_file"
trap 'bash scripts/services/firebird stop "$env_file"; rm -rf "$run"' EXIT
bash scripts/services/firebird start "$env_file" >/dev/null
set -a; . "$env_file"; set +a
build/bench/bench_post_pedido
