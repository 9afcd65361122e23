#!/usr/bin/env bash
# What the operator's probes cost: /ready/ and /health/ under 50 clients against the
# status page (no database) and a one-row pooler query (what a probe cost when every
# probe read the database), in the same run, on a private Firebird server; with the
# Firebird server's CPU seconds for each.
#   bench/probes.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-4}
cmake --build build --target srvdunapedido >/dev/null

bench_stop() {
  [ -n "${SRV_PID:-}" ] && kill "$SRV_PID" 2>/dev/null || true
}
. bench/private_firebird.sh
LOC="localhost/$DUNA_FB_PORT:$DUNA_FB_DATA/probes.fdb"
{
  echo "CREATE DATABASE '$LOC' USER '$DUNA_FB_USER' PASSWORD '$DUNA_FB_PASSWORD' DEFAULT CHARACTER SET WIN1252;"
  cat tests/fixtures/schema.sql
  echo "COMMIT;"
} | isql-fb -q -b >/dev/null

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cp build/srvdunapedido "$WORK/"
printf '[SERVER]\r\nPorta=%s\r\n[DUNA1]\r\nDatabase=%s\r\nUsuario=%s\r\nSenha=%s\r\n' "$PORT" "$LOC" \
  "$DUNA_FB_USER" "$DUNA_FB_PASSWORD" > "$WORK/srvdunapedido.ini"
QT_QPA_PLATFORM=offscreen "$WORK/srvdunapedido" </dev/null >"$WORK/srv.log" 2>&1 &
SRV_PID=$!
for _ in $(seq 1 200); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.05; done

cpu_s() {  # utime + stime of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}
cat > "$WORK/query.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Connection"] = "close"
wrk.body = "Pooler=TdtmSrvRDW.dbRDW&SQL=SELECT%201%20FROM%20RDB%24DATABASE&Execute=false&Error=false&Result="
LUA
run() {  # name url [lua]
  local name=$1 url=$2 script=${3:-} before after rps
  before=$(cpu_s "$DUNA_FB_PID")
  if [ -n "$script" ]; then
    rps=$(wrk -t2 -c50 -d"${SECS}s" -s "$script" "$url" 2>&1 | awk '/Requests\/sec/ {print $2}')
  else
    rps=$(wrk -t2 -c50 -d"${SECS}s" -H "Connection: close" "$url" 2>&1 | awk '/Requests\/sec/ {print $2}')
  fi
  after=$(cpu_s "$DUNA_FB_PID")
  printf '%-34s %10s req/s   Firebird %6.2f CPU-s in %s s\n' "$name" "$rps" "$(python3 -c "print($after - $before)")" "$SECS"
  LAST=$rps
}
echo "wrk -t2 -c50, one request per connection, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
run "status page (no database)" "http://127.0.0.1:$PORT/"; PAGE=$LAST
run "pooler: SELECT 1 (pooled)" "http://127.0.0.1:$PORT/ExecuteCommandJSON" "$WORK/query.lua"; QUERY=$LAST
run "/ready/" "http://127.0.0.1:$PORT/ready/"; READY=$LAST
run "/health/" "http://127.0.0.1:$PORT/health/"; HEALTH=$LAST
python3 - "$PAGE" "$QUERY" "$READY" "$HEALTH" <<'PY'
import sys
page, query, ready, health = map(float, sys.argv[1:])
print(f"/ready/ : {ready / page:.2f} x the status page, {ready / query:.2f} x the pooled query")
print(f"/health/: {health / page:.2f} x the status page, {health / query:.2f} x the pooled query")
PY
