# What bench/http_bench.sh and bench/https_bench.sh share: stopping the two contenders
# (the server, SRV_PID, and nginx, $WORK/nginx.pid), free ports, and the CPU time and
# figures of a run. Sourced; WORK is the run's folder.

stop_contenders() {
  if [ -n "$SRV_PID" ]; then
    kill "$SRV_PID" 2>/dev/null || true
    wait "$SRV_PID" 2>/dev/null || true
    SRV_PID=
  fi
  if [ -f "$WORK/nginx.pid" ]; then
    local npid
    npid=$(cat "$WORK/nginx.pid")
    kill "$npid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$npid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$WORK/nginx.pid"
  fi
}
cleanup() {
  stop_contenders
  rm -rf "$WORK"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
threads_of() { ls "/proc/$1/task" | wc -l; }
nginx_workers() { pgrep -c -P "$(cat "$WORK/nginx.pid")" || true; }

TICK=$(getconf CLK_TCK)
ticks() { awk '{s = $14 + $15} END {print s + 0}' "/proc/$1/stat"; }
cpu_of() {  # pids...: their CPU time so far, in clock ticks (all threads)
  local s=0 p
  for p in "$@"; do s=$((s + $(ticks "$p" 2>/dev/null || echo 0))); done
  echo "$s"
}
mean() { printf '%s\n' "$@" | awk '{s += $1} END {printf "%.0f", s / NR}'; }
field() { local i=$1; shift; for r in "$@"; do echo "$r" | cut -d' ' -f"$i"; done; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
