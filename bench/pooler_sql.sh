#!/usr/bin/env bash
# SQL over HTTP: the pooler's ExecuteCommandJSON with a SELECT of 1, 100 and 1,000 rows
# of a catalogue-like table, 4 and 32 connections, one request per connection, in the
# same run against:
#   node  Express + node-firebird with its pool (bench/node_rest, npm lock file), the rows as JSON
#   fb    a direct client running the same query on kept attachments, one thread each,
#         on 1, 2, 4, 8, 16 and 32 attachments (ATTS): the limit at c connections is the
#         best it reaches on at most c attachments (Firebird 3 contends on more)
#   nginx a static body of the same size as the server's reply
# Medians of ROUNDS alternating rounds of SECS seconds (defaults 3 and 3). Then the
# server's memory for a query of BIG_ROWS rows (below). MEMORY_ONLY=1: only that;
# MEMORY=0: without it. ROW_COUNTS (default "1 100 1000") and CONNS (default "4 32")
# choose the rows. Then the p50 latency of a 1-row query at one connection against the
# direct client's own query time (LATENCY=0: without it). PROFILE=1: per 1-row request
# at one connection, both processes' CPU time (from /proc) and the server's sends to
# Firebird (strace -c, a second run: its tracing slows the server). PIN=CPUS (e.g. PIN=2,3) runs Firebird, this server, the node peer and
# the direct client on those cores only (taskset); wrk and nginx run on the others.
# Usage: bench/pooler_sql.sh [SECS]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-3}
ROUNDS=${ROUNDS:-3}
cmake --build build --target srvdunapedido bench_direct_query >/dev/null
if [ ! -d bench/node_rest/node_modules ]; then (cd bench/node_rest && npm ci --no-audit --no-fund >/dev/null); fi

bench_stop() {
  [ -n "${SRV_PID:-}" ] && kill "$SRV_PID" 2>/dev/null || true
  [ -n "${NODE_PID:-}" ] && kill "$NODE_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
}
. bench/private_firebird.sh
# node-firebird has no wire encryption, which Firebird 3 requires by default: every
# client of this run talks to the server unencrypted, ours included.
bash scripts/services/firebird pause "$ENV_FILE"
echo "WireCrypt = Disabled" >> "$DUNA_FB_RUN_DIR/root/firebird.conf"
bash scripts/services/firebird resume "$ENV_FILE"
set -a; . "$ENV_FILE"; set +a
PINNED=()  # the command prefix of the processes under test
LOADGEN=()  # and of the load generator
if [ -n "${PIN:-}" ]; then
  taskset -a -p -c "$PIN" "$DUNA_FB_PID" >/dev/null
  PINNED=(taskset -c "$PIN")
  others=$(python3 -c "import os,sys; pin=set();
for part in sys.argv[1].split(','):
    a,_,b=part.partition('-'); pin.update(range(int(a),int(b or a)+1))
print(','.join(str(c) for c in sorted(os.sched_getaffinity(0)-pin)))" "$PIN")
  LOADGEN=(taskset -c "$others")
fi
LOC="localhost/$DUNA_FB_PORT:$DUNA_FB_DATA/catalogo.fdb"

isql-fb -q >/dev/null <<SQL
CREATE DATABASE '$LOC' USER '$DUNA_FB_USER' PASSWORD '$DUNA_FB_PASSWORD' DEFAULT CHARACTER SET UTF8;
CREATE TABLE PRODUTOS (CODIGO INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(100), UNIDADE VARCHAR(6),
  PRECO NUMERIC(15,2), GRUPO INTEGER, ATUALIZADO TIMESTAMP);
COMMIT;
SET TERM ^ ;
EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN
  WHILE (I <= 1000) DO BEGIN
    INSERT INTO PRODUTOS VALUES (:I, 'Produto de catálogo número ' || :I, 'UN', :I * 1.25, MOD(:I, 20),
      TIMESTAMP '2025-01-01 08:00:00');
    I = I + 1;
  END
END^
SET TERM ; ^
COMMIT;
SQL

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
P_SRV=$(free_port); P_NODE=$(free_port); P_NGX=$(free_port)

cp build/srvdunapedido "$WORK/"
printf '[SERVER]\r\nPorta=%s\r\n[DUNA1]\r\nDatabase=%s\r\nUsuario=%s\r\nSenha=%s\r\n%s' "$P_SRV" "$LOC" \
  "$DUNA_FB_USER" "$DUNA_FB_PASSWORD" "${POOL_LINE:-}" > "$WORK/srvdunapedido.ini"
QT_QPA_PLATFORM=offscreen "${PINNED[@]}" "$WORK/srvdunapedido" </dev/null >"$WORK/srv.log" 2>&1 &
SRV_PID=$!
"${PINNED[@]}" node bench/node_rest/server.js "$P_NODE" localhost "$DUNA_FB_PORT" "$DUNA_FB_DATA/catalogo.fdb" \
  "$DUNA_FB_USER" "$DUNA_FB_PASSWORD" 8 >"$WORK/node.log" 2>&1 &
NODE_PID=$!

urlenc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
sql_for() { echo "SELECT FIRST $1 CODIGO, NOME, UNIDADE, PRECO, GRUPO, ATUALIZADO FROM PRODUTOS ORDER BY CODIGO"; }
body_for() { echo "Pooler=TdtmSrvRDW.dbRDW&SQL=$(urlenc "$(sql_for "$1")")&Execute=false&Error=false&Result="; }

mkdir -p "$WORK/www"
for n in 1 100 1000; do
  curl -s --retry 30 --retry-connrefused --retry-delay 0 -o "$WORK/www/rows$n" \
    -H "Content-Type: application/x-www-form-urlencoded" --data "$(body_for "$n")" "http://127.0.0.1:$P_SRV/ExecuteCommandJSON"
  grep -q '"RESULT":\[{"MESSAGE":"OK"' "$WORK/www/rows$n" || { echo "server reply for $n rows:"; head -c 400 "$WORK/www/rows$n"; exit 1; }
  curl -s -m 20 --retry 30 --retry-connrefused --retry-delay 0 -o "$WORK/node$n" "http://127.0.0.1:$P_NODE/rows?n=$n"
  head -c 1 "$WORK/node$n" | grep -q '\[' || { echo "node reply for $n rows:"; head -c 400 "$WORK/node$n"; exit 1; }
done
cat > "$WORK/nginx.conf" <<NGX
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type application/json;
  server { listen 127.0.0.1:$P_NGX; root $WORK/www; }
}
NGX
"${LOADGEN[@]}" nginx -c "$WORK/nginx.conf" -p "$WORK"
sleep 0.3

wrk_rps() {  # connections url [lua]
  local c=$1 url=$2 script=${3:-}
  if [ -n "$script" ]; then
    "${LOADGEN[@]}" wrk -t2 -c"$c" -d"${SECS}s" -s "$script" "$url" 2>&1
  else
    "${LOADGEN[@]}" wrk -t2 -c"$c" -d"${SECS}s" -H "Connection: close" "$url" 2>&1
  fi | awk -v url="$url" '/Requests\/sec/ {print $2} /Non-2xx/ {print "NON2XX " url ": " $0 > "/dev/stderr"}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }

if [ -n "${MEMORY_ONLY:-}" ]; then :; else
ATTS=${ATTS:-1 2 4 8 16 32}
echo "wrk -t2, one request per connection; direct client on $ATTS attachments, the limit at c connections"
echo "the best on at most c; medians of $ROUNDS alternating rounds of ${SECS}s; server [DUNA1] ${POOL_LINE:-Pool default (8)}"
cores="all"
[ -n "${PIN:-}" ] && cores="Firebird, server, node and direct client on $PIN, wrk and nginx on the others"
echo "cores: $cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%5s %4s %9s %9s %9s %9s %8s %9s %8s %9s\n' rows conn server node limit nginx srv/node srv/limit srv/ngx reply_B
for n in ${ROW_COUNTS:-1 100 1000}; do
  declare -A s=() nd=() ng=() fb=()
  for ((i = 0; i < ROUNDS; i++)); do
    for c in ${CONNS:-4 32}; do
      s[$c]+=" $(BODY="$(body_for "$n")" wrk_rps "$c" "http://127.0.0.1:$P_SRV/ExecuteCommandJSON" bench/pooler_sql.lua)"
      nd[$c]+=" $(wrk_rps "$c" "http://127.0.0.1:$P_NODE/rows?n=$n")"
      ng[$c]+=" $(wrk_rps "$c" "http://127.0.0.1:$P_NGX/rows$n")"
    done
    for a in $ATTS; do
      fb[$a]+=" $("${PINNED[@]}" build/bench/bench_direct_query "$LOC" "$DUNA_FB_USER" "$DUNA_FB_PASSWORD" "$n" "$a" "$SECS")"
    done
  done
  direct=""
  for a in $ATTS; do direct+=" $a:$(median ${fb[$a]})"; done
  for c in ${CONNS:-4 32}; do
    S=$(median ${s[$c]}); N=$(median ${nd[$c]}); G=$(median ${ng[$c]})
    F=$(python3 -c "import sys; print(max(float(v) for a, v in (p.split(':') for p in sys.argv[2:]) if int(a) <= int(sys.argv[1])))" "$c" $direct)
    printf '%5s %4s %9s %9s %9.0f %9s %8s %9s %8s %9s\n' "$n" "$c" "$S" "$N" "$F" "$G" "$(ratio "$S" "$N")" \
      "$(ratio "$S" "$F")" "$(ratio "$S" "$G")" "$(stat -c %s "$WORK/www/rows$n")"
  done
  echo "      direct client by attachments:$direct"
  unset s nd ng fb
done
echo "node reply bytes: 1 row $(stat -c %s "$WORK/node1"), 100 rows $(stat -c %s "$WORK/node100"), 1000 rows $(stat -c %s "$WORK/node1000")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
if [ -z "${MEMORY_ONLY:-}" ] && [ "${LATENCY:-1}" != 0 ]; then
  # wrk prints "50%  812.00us" (or ms, s): in microseconds.
  wrk_p50() {
    BODY="$(body_for 1)" "${LOADGEN[@]}" wrk -t1 -c1 -d"${SECS}s" --latency -s bench/pooler_sql.lua \
      "http://127.0.0.1:$P_SRV/ExecuteCommandJSON" 2>&1 | awk '$1 == "50%" {v = $2 + 0;
        if ($2 ~ /ms$/) v *= 1000; else if ($2 ~ /[0-9]s$/) v *= 1000000; print v}'
  }
  sl=""; dl=""
  for ((i = 0; i < ROUNDS; i++)); do
    sl+=" $(wrk_p50)"
    dl+=" $("${PINNED[@]}" build/bench/bench_direct_query "$LOC" "$DUNA_FB_USER" "$DUNA_FB_PASSWORD" 1 1 "$SECS" p50)"
  done
  SL=$(median $sl); DL=$(median $dl)
  echo "p50 latency, 1 row, 1 connection: server ${SL} us, direct client ${DL} us: server/direct $(ratio "$SL" "$DL") (load $(cut -d' ' -f1-3 /proc/loadavg))"
fi
if [ -n "${PROFILE:-}" ]; then
  hz=$(getconf CLK_TCK)
  wrk_count() { BODY="$(body_for 1)" "${LOADGEN[@]}" wrk -t1 -c1 -d"${SECS}s" -s bench/pooler_sql.lua \
    "http://127.0.0.1:$P_SRV/ExecuteCommandJSON" 2>&1 | awk '/requests in/ {print $1}'; }
  s0=$(cpu_ticks "$SRV_PID"); f0=$(cpu_ticks "$DUNA_FB_PID")
  n=$(wrk_count)
  s1=$(cpu_ticks "$SRV_PID"); f1=$(cpu_ticks "$DUNA_FB_PID")
  strace -f -c -e trace=sendto,recvfrom -o "$WORK/strace.txt" -p "$SRV_PID" 2>/dev/null & ST_PID=$!
  sleep 0.5
  m=$(wrk_count)
  kill -INT "$ST_PID"; wait "$ST_PID" 2>/dev/null || true
  sends=$(awk '$NF == "sendto" {print $4}' "$WORK/strace.txt")
  python3 -c "import sys; n,m,s,f,sends,hz=map(float,sys.argv[1:]);
print(f'per 1-row request at 1 connection ({int(n)} requests): server CPU {(s)/hz/n*1e6:.0f} us, Firebird CPU {f/hz/n*1e6:.0f} us;'
      f' server sends to Firebird {sends/m:.2f} ({int(m)} requests traced)')" "$n" "$m" "$((s1 - s0))" "$((f1 - f0))" "${sends:-0}" "$hz"
fi

[ "${MEMORY:-1}" = 0 ] && exit 0

# Memory: a query of BIG_ROWS rows (default 1,000,000) through the server, alone and
# four at once: peak resident memory during the replies (the high-water mark is reset
# before each) above the idle figure, against the reply's size; and the resident memory
# 30 s after the last reply.
BIG_ROWS=${BIG_ROWS:-1000000}
isql-fb -q >/dev/null <<SQL
CONNECT '$LOC' USER '$DUNA_FB_USER' PASSWORD '$DUNA_FB_PASSWORD';
CREATE TABLE GRANDE (CODIGO INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(100), PRECO NUMERIC(15,2));
COMMIT;
SET TERM ^ ;
EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN
  WHILE (I <= $BIG_ROWS) DO BEGIN
    INSERT INTO GRANDE VALUES (:I, 'Produto de catálogo número ' || :I, :I * 1.25);
    I = I + 1;
  END
END^
SET TERM ; ^
COMMIT;
SQL
status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$SRV_PID/status"; }
big_query() {  # output file
  curl -s -o "$1" -w '%{size_download}' -H "Content-Type: application/x-www-form-urlencoded" \
    --data "Pooler=TdtmSrvRDW.dbRDW&SQL=$(urlenc 'SELECT CODIGO, NOME, PRECO FROM GRANDE')&Execute=false&Error=false&Result=" \
    "http://127.0.0.1:$P_SRV/ExecuteCommandJSON"
}
sleep 1
idle=$(status_kb VmRSS)
for n in 1 4; do
  echo 5 > "/proc/$SRV_PID/clear_refs"  # resets VmHWM
  base=$(status_kb VmRSS)
  t0=$(date +%s.%N)
  pids=()
  for ((k = 0; k < n; k++)); do big_query "$WORK/big$k" > "$WORK/big$k.size" & pids+=($!); done
  wait "${pids[@]}"
  t1=$(date +%s.%N)
  for ((k = 0; k < n; k++)); do
    grep -q '"RESULT":\[{"MESSAGE":"OK"' "$WORK/big$k" || { echo "$BIG_ROWS rows failed:"; head -c 300 "$WORK/big$k"; exit 1; }
  done
  bytes=$(cat "$WORK/big0.size")
  peak=$(status_kb VmHWM)
  echo "$n x $BIG_ROWS rows: reply $bytes bytes each in $(python3 -c "print(f'{$t1-$t0:.2f}')") s; RSS idle $idle kB," \
    "before $base kB, peak $peak kB: peak above idle = $(python3 -c "print(f'{($peak-$idle)*1024/($n*$bytes):.2f}')") x" \
    "the replies' size ($n x $bytes B)"
  rm -f "$WORK"/big*
done
sleep 30
echo "RSS 30 s after the last reply: $(status_kb VmRSS) kB (idle $idle kB)"
