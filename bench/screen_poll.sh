#!/usr/bin/env bash
# What the kitchen screens' live feed costs while nothing changes: 64 screens with one
# open page each (a stream read by a client), for SECONDS: the Firebird server's and the
# server program's CPU and the transaction numbers taken (MON$NEXT_TRANSACTION); then
# how long a card put on a screen through a second server process takes to reach the
# first one's page (median of 5). With a BASELINE program (e.g. one built from an older
# commit) both are measured in the same run on the same database, baseline first.
#   bench/screen_poll.sh [SECONDS] [BASELINE_PROGRAM]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-10}
BASELINE=${2:-}
cmake --build build --target srvdunapedido >/dev/null

SRV_PIDS=()
bench_stop() {
  for p in "${SRV_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${SRV_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
}
. bench/private_firebird.sh
LOC="localhost/$DUNA_FB_PORT:$DUNA_FB_DATA/screens.fdb"
{
  echo "CREATE DATABASE '$LOC' USER '$DUNA_FB_USER' PASSWORD '$DUNA_FB_PASSWORD' DEFAULT CHARACTER SET UTF8;"
  cat tests/fixtures/schema.sql
  echo "INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (1, 'Chapa', 'T1');"
  echo "INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (10, 'Produto', 1);"
  echo "COMMIT;"
} | isql-fb -q -b >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
next_tx() {
  echo "SELECT MON\$NEXT_TRANSACTION FROM MON\$DATABASE;" |
    isql-fb -q -b -user "$DUNA_FB_USER" -password "$DUNA_FB_PASSWORD" "$LOC" | awk 'NF && $1 ~ /^[0-9]+$/ {print $1}'
}
screens_ini() {  # port
  printf '[SERVER]\r\nPorta=%s\r\n[DUNA1]\r\nDatabase=%s\r\nUsuario=%s\r\nSenha=%s\r\n[TELAS]\r\n' "$1" "$LOC" \
    "$DUNA_FB_USER" "$DUNA_FB_PASSWORD"
  for i in $(seq 1 64); do printf 'T%s=\r\n' "$i"; done
}
start_server() {  # program dir port
  mkdir -p "$2"
  cp "$1" "$2/srvdunapedido"
  screens_ini "$3" > "$2/srvdunapedido.ini"
  QT_QPA_PLATFORM=offscreen "$2/srvdunapedido" </dev/null >"$2/srv.log" 2>&1 &
  SRV_PIDS+=($!)
  LAST_PID=$!
  for _ in $(seq 1 200); do (exec 3<>"/dev/tcp/127.0.0.1/$3") 2>/dev/null && break; sleep 0.05; done
}

MESA=100
measure() {  # name program
  local name=$1 program=$2 p1 p2 pid1 fb0 fb1 s0 s1 t0 t1 own0 own1
  p1=$(free_port); start_server "$program" "$WORK/$name-1" "$p1"; pid1=$LAST_PID
  p2=$(free_port); start_server "$program" "$WORK/$name-2" "$p2"
  own0=$(next_tx); own1=$(next_tx)  # what the measurement itself takes
  MESA=$((MESA + 10))
  python3 - "$p1" "$p2" "$SECS" "$MESA" "$WORK/$name.fifo" <<'PY' &
import socket, sys, time, select, os, statistics, urllib.request
p1, p2, secs, mesa, fifo = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
streams = []
for i in range(1, 65):
    s = socket.create_connection(("127.0.0.1", p1), timeout=5)
    s.sendall(f"GET /telas/T{i}/eventos/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n".encode())
    s.setblocking(False)
    streams.append(s)
text = [b""] * 64
def pump(limit):
    end = time.monotonic() + limit
    while True:
        left = end - time.monotonic()
        if left <= 0: return
        r, _, _ = select.select(streams, [], [], left)
        for s in r:
            k = streams.index(s)
            try: d = s.recv(65536)
            except BlockingIOError: continue
            text[k] += d
pump(3)  # every page got its state
open(fifo, "w").write("idle\n")  # the shell measures now
pump(secs)
open(fifo + ".done", "w").write("")
lat = []
for n in range(5):
    m = mesa + n
    sql_done = os.popen(f"echo \"INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS, IMPRIMIR) VALUES ({m}, 1, 10, 1, 'b{m}', 'S'); COMMIT;\" | isql-fb -q -b -user {os.environ['DUNA_FB_USER']} -password {os.environ['DUNA_FB_PASSWORD']} localhost/{os.environ['DUNA_FB_PORT']}:{os.environ['DUNA_FB_DATA']}/screens.fdb").read()
    before = len(text[0])
    t0 = time.monotonic()
    urllib.request.urlopen(f"http://127.0.0.1:{p2}/gourmet/imprimiitens?codmesa={m}", timeout=30).read()
    t1 = time.monotonic()
    while b'"mesa":%d' % m not in text[0][before:] and time.monotonic() - t1 < 5:
        pump(0.01)
    lat.append(time.monotonic() - t1)
print("change seen by the other process's page: median %.0f ms, worst %.0f ms" % (statistics.median(lat) * 1000, max(lat) * 1000))
PY
  local py=$!
  while [ ! -f "$WORK/$name.fifo" ]; do sleep 0.05; done
  fb0=$(cpu_s "$DUNA_FB_PID"); s0=$(cpu_s "$pid1"); t0=$(next_tx)
  while [ ! -f "$WORK/$name.fifo.done" ]; do sleep 0.05; done
  fb1=$(cpu_s "$DUNA_FB_PID"); s1=$(cpu_s "$pid1"); t1=$(next_tx)
  python3 -c "
fb, srv, secs = $fb1 - $fb0, $s1 - $s0, $SECS
print('%-9s Firebird %5.1f%% of a core, server %5.1f%%, %d new transaction numbers in %s s (the count itself takes %d)'
      % ('$name', 100 * fb / secs, 100 * srv / secs, $t1 - $t0, secs, $own1 - $own0))
"
  wait "$py"
  bench_stop
  SRV_PIDS=()
}
echo "64 screens, one page each, nothing changing; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
[ -n "$BASELINE" ] && measure baseline "$BASELINE"
measure current build/srvdunapedido
echo "load at the end $(cut -d' ' -f1 /proc/loadavg)"
