# Sourced by the benchmarks that run on a Firebird server of their own (ROOT: the
# repository): makes $WORK (gone at exit), starts the server with its settings in
# $ENV_FILE and exported, and at exit runs bench_stop (where the script defines one, to
# stop its own processes) and then stops the server.
WORK=$(mktemp -d /tmp/duna-bench.XXXXXX)
chmod 755 "$WORK"
ENV_FILE="$WORK/env"
: > "$ENV_FILE"
cleanup() {
  if declare -F bench_stop >/dev/null; then bench_stop; fi
  sleep 0.3
  bash "$ROOT/scripts/services/firebird" stop "$ENV_FILE" || true
  rm -rf "$WORK"
}
trap cleanup EXIT
bash "$ROOT/scripts/services/firebird" start "$ENV_FILE" >/dev/null
set -a; . "$ENV_FILE"; set +a
