#!/usr/bin/env bash
# Requests per second of the server against nginx on the same machine, in the same run,
# keep-alive off ("Connection: close"), for the status page and for
# GET /gourmet/imprimiitens?codmesa=0; each contender twice, interleaved. Two runs:
# on all cores (nginx with one worker per core), and with the server and nginx both
# pinned to cores 0 and 1 (wrk on the others), as on a 2-core machine. wrk has half
# the cores (2 to 8 threads) and 128 connections. Besides the rates: the CPU time each
# contender spent per request (all its threads and processes), and how busy wrk's own
# threads were (near 100%: wrk is the limit and the rates say little). Then: with 2,000 idle connections
# held open, the time a new request takes and the server's resident memory.
# Usage: bench/http_bench.sh [seconds per run, default 10]; SERVER=path runs another build
# of the server (an older one, to compare).
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-10}
ROUNDS=${ROUNDS:-2}
CONNS=${CONNS:-128}
SERVER=${SERVER:-build/srvdunapedido}
[ "$SERVER" != build/srvdunapedido ] || [ -x build/srvdunapedido ] || bash scripts/build >/dev/null

CORES=$(nproc)
WRK_T=$((CORES / 2))
((WRK_T < 2)) && WRK_T=2
((WRK_T > 8)) && WRK_T=8

WORK=$(mktemp -d /tmp/duna-bench.XXXXXX)
SRV_PID=
. bench/contenders.sh
trap cleanup EXIT

cp "$SERVER" "$WORK/srvdunapedido"

# Starts both contenders, each under the command prefix given (a taskset or nothing).
start_contenders() {
  P_SRV=$(free_port)
  P_NGX=$(free_port)
  printf '[SERVER]\r\nPorta=%s\r\n' "$P_SRV" >"$WORK/srvdunapedido.ini"
  QT_QPA_PLATFORM=offscreen "$@" "$WORK/srvdunapedido" </dev/null >"$WORK/srv.log" 2>&1 &
  SRV_PID=$!
  # nginx serves the same bytes: the status page and the OK text.
  mkdir -p "$WORK/www/gourmet"
  curl -s --max-time 5 --retry 50 --retry-connrefused --retry-delay 0 -o "$WORK/www/index.html" "http://127.0.0.1:$P_SRV/"
  curl -s --max-time 5 -o "$WORK/www/gourmet/imprimiitens" "http://127.0.0.1:$P_SRV/gourmet/imprimiitens?codmesa=0"
  cat >"$WORK/nginx.conf" <<NGX
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type application/json;
  server {
    listen 127.0.0.1:$P_NGX backlog=4096;
    root $WORK/www;
    location = / { default_type text/html; try_files /index.html =404; }
  }
}
NGX
  "$@" nginx -c "$WORK/nginx.conf" -p "$WORK"
  for _ in $(seq 50); do curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$P_NGX/" && break; sleep 0.1; done
}


WRK_PIN=()
# One wrk run against a contender: "req/s  CPU-us-per-request  wrk-busy-%".
run() {  # url pids...
  local url=$1 out c0 c1 t
  shift
  c0=$(cpu_of "$@")
  out=$( { TIMEFORMAT='%R %U %S'; time "${WRK_PIN[@]}" wrk -t"$WRK_T" -c"$CONNS" -d"${SECS}s" -H "Connection: close" "$url"; } 2>&1)
  c1=$(cpu_of "$@")
  t=$(tail -1 <<<"$out")
  awk -v c="$((c1 - c0))" -v tick="$TICK" -v threads="$WRK_T" -v t="$t" '
    /Requests\/sec/ {rps = $2} / requests in / {n = $1}
    END {split(t, a, " "); printf "%.0f %.1f %.0f", rps, c / tick * 1e6 / n, (a[2] + a[3]) / a[1] / threads * 100}' <<<"$out"
}

measure() {  # title
  local ngx_pids
  ngx_pids=("$(cat "$WORK/nginx.pid")" $(pgrep -P "$(cat "$WORK/nginx.pid")"))
  echo "$1: wrk -t$WRK_T -c$CONNS ${SECS}s per run, Connection: close, $ROUNDS runs each, interleaved;" \
    "server $(threads_of "$SRV_PID") threads, nginx $(nginx_workers) workers; load average $(loadavg)"
  for path in "/" "/gourmet/imprimiitens?codmesa=0"; do
    ours=(); theirs=()
    for ((i = 0; i < ROUNDS; i++)); do
      ours+=("$(run "http://127.0.0.1:$P_SRV$path" "$SRV_PID")")
      theirs+=("$(run "http://127.0.0.1:$P_NGX$path" "${ngx_pids[@]}")")
    done
    o=$(mean $(field 1 "${ours[@]}")); t=$(mean $(field 1 "${theirs[@]}"))
    ratio=$(python3 -c "print(f'{$o/$t:.2f}')")
    printf '  %-34s server %8s req/s (%s)   nginx %8s req/s (%s)   ratio %s\n' "$path" "$o" "$(field 1 "${ours[@]}" | xargs)" \
      "$t" "$(field 1 "${theirs[@]}" | xargs)" "$ratio"
    printf '  %-34s CPU per request: server %s us, nginx %s us; wrk threads busy: %s%% / %s%%\n' "" \
      "$(field 2 "${ours[@]}" | xargs)" "$(field 2 "${theirs[@]}" | xargs)" "$(field 3 "${ours[@]}" | xargs)" \
      "$(field 3 "${theirs[@]}" | xargs)"
  done
  echo "  load average after: $(loadavg)"
}

echo "$CORES cores"
start_contenders
measure "all cores"
stop_contenders

if ((CORES > 2)); then
  start_contenders taskset -c 0,1
  WRK_PIN=(taskset -c "2-$((CORES - 1))")
  measure "server and nginx on cores 0,1, wrk on 2-$((CORES - 1))"
  WRK_PIN=()
  stop_contenders
fi

start_contenders
python3 - "$P_SRV" "$SRV_PID" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
def rss_kb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
idle = []
for _ in range(2000):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    idle.append(s)
time.sleep(0.5)
times = []
for _ in range(20):
    t0 = time.perf_counter()
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(b"GET /gourmet/imprimiitens?codmesa=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        b = c.recv(65536)
        if not b:
            break
        data += b
    c.close()
    times.append((time.perf_counter() - t0) * 1000)
    assert data.startswith(b"HTTP/1.1 200"), data[:40]
times.sort()
print(f"2000 idle connections held: new request median {times[len(times)//2]:.2f} ms, worst {times[-1]:.2f} ms; "
      f"server RSS {rss_kb()/1024:.1f} MB")
for s in idle:
    s.close()
PY
