#!/usr/bin/env bash
# Builds and runs a benchmark (default: the database one) against a private Firebird server.
# PIN=CPUS pins Firebird and the benchmark (with the servers it starts) to those cores.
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
# PIN=CPUS (e.g. PIN=2,3): Firebird and the benchmark, with the servers it starts, on
# those cores only.
prefix=()
if [ -n "${PIN:-}" ]; then
  taskset -a -p -c "$PIN" "$DUNA_FB_PID" >/dev/null
  prefix=(taskset -c "$PIN")
fi
echo "cores: ${PIN:-all}; load: $(cut -d' ' -f1-3 /proc/loadavg)"
"${prefix[@]}" "build/bench/$target"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
