#!/usr/bin/env bash
# HTTPS requests per second of the server against nginx on the same machine, in the
# same run, one request per connection ("Connection: close"), both with the server's own
# certificate (ECDSA P-256), TLS 1.2 and 1.3, the same TLS 1.2 ciphers and key-exchange
# groups, and session tickets:
#   - with resumption: wrk (which keeps each connection's session for its next one; the
#     share of resumed handshakes the server counted is printed), for the status page and
#     for GET /gourmet/imprimiitens?codmesa=0;
#   - full handshakes: parallel `openssl s_time -new` clients (no session kept), status page.
# Each contender twice, interleaved; on all cores, then with the server and nginx both
# pinned to cores 0 and 1 and the clients on the others (wrk then with a thread per core).
# nginx has a worker per core it may use, as the server has an I/O thread per core (with
# more workers than cores, nginx would take a larger share of cores that other programs
# use too). Beside each rate: the CPU time
# the contender spent per request (all its threads and processes) and how busy the
# clients were. OpenSSL's system-wide settings are left out for every process (an empty
# OPENSSL_CONF), so that both contenders and the clients run OpenSSL's own defaults.
# Usage: bench/https_bench.sh [seconds per run, default 10]; SERVER=path runs another build.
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
STIME_N=${STIME_N:-48}  # s_time clients at once (each waits for its connection: enough to keep both busy)

WORK=$(mktemp -d /tmp/duna-https-bench.XXXXXX)
chmod 0755 "$WORK"  # nginx's workers read its www/
: > "$WORK/openssl.cnf"
export OPENSSL_CONF=$WORK/openssl.cnf
SRV_PID=
. bench/contenders.sh
trap cleanup EXIT

cp "$SERVER" "$WORK/srvdunapedido"

# The TLS 1.2 ciphers and groups the server uses, for nginx as well.
TLS12_CIPHERS=ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305
TLS_GROUPS=X25519:prime256v1:secp384r1

# Starts both contenders, each under the command prefix given (a taskset or nothing).
start_contenders() {
  NGX_WORKERS=$("$@" nproc)
  P_SRV=$(free_port)
  P_TLS=$(free_port)
  P_NGX=$(free_port)
  printf '[SERVER]\r\nPorta=%s\r\nPortaHttps=%s\r\nEndereco=127.0.0.1\r\n' "$P_SRV" "$P_TLS" >"$WORK/srvdunapedido.ini"
  QT_QPA_PLATFORM=offscreen "$@" "$WORK/srvdunapedido" </dev/null >"$WORK/srv.log" 2>&1 &
  SRV_PID=$!
  # nginx serves the same bytes with the certificate the server made for itself.
  mkdir -p "$WORK/www/gourmet"
  curl -s --max-time 5 --retry 50 --retry-connrefused --retry-delay 0 -o "$WORK/www/index.html" "http://127.0.0.1:$P_SRV/"
  curl -s --max-time 5 -o "$WORK/www/gourmet/imprimiitens" "http://127.0.0.1:$P_SRV/gourmet/imprimiitens?codmesa=0"
  cat >"$WORK/nginx.conf" <<NGX
worker_processes $NGX_WORKERS;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type application/json;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_ciphers $TLS12_CIPHERS;
  ssl_prefer_server_ciphers on;
  ssl_ecdh_curve $TLS_GROUPS;
  ssl_session_tickets on;
  server {
    listen 127.0.0.1:$P_NGX ssl backlog=4096;
    ssl_certificate $WORK/srvdunapedido.crt;
    ssl_certificate_key $WORK/srvdunapedido.key;
    root $WORK/www;
    location = / { default_type text/html; try_files /index.html =404; }
  }
}
NGX
  "$@" nginx -c "$WORK/nginx.conf" -p "$WORK"
  for _ in $(seq 50); do curl -sk --max-time 1 -o /dev/null "https://127.0.0.1:$P_NGX/" && break; sleep 0.1; done
  # The server's start (its checks of the database and the printers) done: idle for a second.
  local before after
  for _ in $(seq 30); do
    before=$(cpu_of "$SRV_PID"); sleep 1; after=$(cpu_of "$SRV_PID")
    ((after - before <= 2)) && break
  done
  cmp -s <(curl -sk "https://127.0.0.1:$P_TLS/") <(curl -sk "https://127.0.0.1:$P_NGX/") ||
    { echo "the contenders do not serve the same page:" >&2; curl -skS "https://127.0.0.1:$P_NGX/" >&2; cat "$WORK/nginx-error.log" >&2; exit 1; }
}


CLIENT_PIN=()
metric() { curl -s "http://127.0.0.1:$P_SRV/metrics/" | awk -v m="$1" '$1 == m {print $2}'; }

# One wrk run (sessions resumed): "req/s  CPU-us-per-request  clients-busy-%".
run_wrk() {  # url pids...
  local url=$1 out c0 c1 t
  shift
  c0=$(cpu_of "$@")
  out=$( { TIMEFORMAT='%R %U %S'; time "${CLIENT_PIN[@]}" wrk -t"$WRK_T" -c"$CONNS" -d"${SECS}s" -H "Connection: close" "$url"; } 2>&1)
  c1=$(cpu_of "$@")
  t=$(tail -1 <<<"$out")
  awk -v c="$((c1 - c0))" -v tick="$TICK" -v threads="$WRK_T" -v t="$t" '
    /Requests\/sec/ {rps = $2} / requests in / {n = $1}
    END {split(t, a, " "); printf "%.0f %.1f %.0f", rps, c / tick * 1e6 / n, (a[2] + a[3]) / a[1] / threads * 100}' <<<"$out"
}

# STIME_N s_time clients at once, each a new session per connection: the same three figures.
run_stime() {  # port pids...
  local port=$1 c0 c1 t0 t1 i clients=()
  shift
  c0=$(cpu_of "$@")
  t0=$(date +%s.%N)
  for ((i = 0; i < STIME_N; i++)); do
    "${CLIENT_PIN[@]}" openssl s_time -connect "127.0.0.1:$port" -new -time "$SECS" -www / >"$WORK/stime.$i" 2>&1 &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  t1=$(date +%s.%N)
  c1=$(cpu_of "$@")
  # "N connections in Us; R connections/user sec": U is the client's own CPU time.
  cat "$WORK"/stime.* | awk -v c="$((c1 - c0))" -v tick="$TICK" -v t0="$t0" -v t1="$t1" -v n="$STIME_N" '
    / connections in .* real seconds/ {conns += $1}
    / connections\/user sec/ {sub(/s;$/, "", $4); user += $4}
    END {printf "%.0f %.1f %.0f", conns / (t1 - t0), c / tick * 1e6 / conns, user / (t1 - t0) / n * 100}'
  rm -f "$WORK"/stime.*
}


compare() {  # title kind(wrk|stime) path
  local title=$1 kind=$2 path=$3 ours=() theirs=() i o t h0 r0
  h0=$(metric srvdunapedido_tls_handshakes_total)
  r0=$(metric srvdunapedido_tls_resumed_total)
  for ((i = 0; i < ROUNDS; i++)); do
    if [ "$kind" = wrk ]; then
      ours+=("$(run_wrk "https://127.0.0.1:$P_TLS$path" "$SRV_PID")")
      theirs+=("$(run_wrk "https://127.0.0.1:$P_NGX$path" "${NGX_PIDS[@]}")")
    else
      ours+=("$(run_stime "$P_TLS" "$SRV_PID")")
      theirs+=("$(run_stime "$P_NGX" "${NGX_PIDS[@]}")")
    fi
  done
  local resumed
  resumed=$(python3 -c "h = $(metric srvdunapedido_tls_handshakes_total) - $h0; r = $(metric srvdunapedido_tls_resumed_total) - $r0; print(f'{100 * r / h:.0f}% of {h}' if h else 'none')")
  o=$(mean $(field 1 "${ours[@]}")); t=$(mean $(field 1 "${theirs[@]}"))
  printf '  %-44s server %7s req/s (%s)   nginx %7s req/s (%s)   ratio %s\n' "$title" "$o" "$(field 1 "${ours[@]}" | xargs)" \
    "$t" "$(field 1 "${theirs[@]}" | xargs)" "$(python3 -c "print(f'{$o/$t:.2f}')")"
  printf '  %-44s CPU per request: server %s us, nginx %s us; clients busy %s%% / %s%%; server resumed %s\n' "" \
    "$(field 2 "${ours[@]}" | xargs)" "$(field 2 "${theirs[@]}" | xargs)" "$(field 3 "${ours[@]}" | xargs)" \
    "$(field 3 "${theirs[@]}" | xargs)" "$resumed"
}

measure() {  # title
  NGX_PIDS=("$(cat "$WORK/nginx.pid")" $(pgrep -P "$(cat "$WORK/nginx.pid")"))
  echo "$1: ${SECS}s per run, $ROUNDS runs each, interleaved; wrk -t$WRK_T -c$CONNS, $STIME_N s_time clients;" \
    "server $(threads_of "$SRV_PID") threads, nginx $(nginx_workers) workers; load average $(loadavg)"
  compare "/ resumed (wrk)" wrk "/"
  compare "/gourmet/imprimiitens resumed (wrk)" wrk "/gourmet/imprimiitens?codmesa=0"
  compare "/ full handshakes (s_time -new)" stime "/"
  echo "  load average after: $(loadavg)"
}

echo "$CORES cores; $(openssl version)"
start_contenders
measure "all cores"
stop_contenders

if ((CORES > 2)); then
  start_contenders taskset -c 0,1
  CLIENT_PIN=(taskset -c "2-$((CORES - 1))")
  WRK_T=$((CORES - 2))  # TLS costs the client about what it costs the server: all the other cores
  measure "server and nginx on cores 0,1, clients on 2-$((CORES - 1))"
  CLIENT_PIN=()
  stop_contenders
fi
