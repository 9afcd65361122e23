#!/usr/bin/env bash
# Requests per second of the server against nginx on the same machine, in the same run,
# keep-alive off ("Connection: close"), for the status page and for
# GET /gourmet/imprimiitens?codmesa=0. Then: with 2,000 idle connections held open,
# the time a new request takes and the server's resident memory.
# Usage: bench/http_bench.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-10}
[ -x build/srvdunapedido ] || bash scripts/build >/dev/null

WORK=$(mktemp -d /tmp/duna-bench.XXXXXX)
cleanup() {
  [ -n "${SRV_PID:-}" ] && kill "$SRV_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  sleep 0.3
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
P_SRV=$(free_port)
P_NGX=$(free_port)

cp build/srvdunapedido "$WORK/"
printf '[SERVER]\r\nPorta=%s\r\n' "$P_SRV" > "$WORK/srvdunapedido.ini"
QT_QPA_PLATFORM=offscreen "$WORK/srvdunapedido" </dev/null >"$WORK/srv.log" 2>&1 &
SRV_PID=$!

# nginx serves the same bytes: the status page and the OK text.
mkdir -p "$WORK/www/gourmet"
curl -s --retry 20 --retry-connrefused --retry-delay 0 -o "$WORK/www/index.html" "http://127.0.0.1:$P_SRV/"
curl -s -o "$WORK/www/gourmet/imprimiitens" "http://127.0.0.1:$P_SRV/gourmet/imprimiitens?codmesa=0"
cat > "$WORK/nginx.conf" <<NGX
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type application/json;
  server {
    listen 127.0.0.1:$P_NGX;
    root $WORK/www;
    location = / { default_type text/html; try_files /index.html =404; }
  }
}
NGX
nginx -c "$WORK/nginx.conf" -p "$WORK"
sleep 0.3

rps() {  # url
  wrk -t2 -c32 -d"${SECS}s" -H "Connection: close" "$1" 2>&1 | awk '/Requests\/sec/ {print $2}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

ROUNDS=${ROUNDS:-3}
echo "wrk: 2 threads, 32 connections, ${SECS}s per run, Connection: close; median of $ROUNDS alternating rounds"
for path in "/" "/gourmet/imprimiitens?codmesa=0"; do
  ours=(); theirs=()
  for ((i = 0; i < ROUNDS; i++)); do
    ours+=("$(rps "http://127.0.0.1:$P_SRV$path")")
    theirs+=("$(rps "http://127.0.0.1:$P_NGX$path")")
  done
  o=$(median "${ours[@]}"); t=$(median "${theirs[@]}")
  ratio=$(python3 -c "print(f'{$o/$t:.2f}')")
  printf '%-36s server %10s req/s   nginx %10s req/s   ratio %s\n' "$path" "$o" "$t" "$ratio"
done

python3 - "$P_SRV" "$SRV_PID" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
def rss_kb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
idle = []
for _ in range(2000):
    s = socket.create_connection(("127.0.0.1", port))
    idle.append(s)
time.sleep(0.5)
times = []
for _ in range(20):
    t0 = time.perf_counter()
    c = socket.create_connection(("127.0.0.1", port))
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
