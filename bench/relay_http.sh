#!/usr/bin/env bash
# Relay HTTP throughput and memory, against nginx in the same run.
#
#   bench/relay_http.sh [agent-binary]       (default: build/bench/halvard-counter)
#
# Runs inside a fresh loopback-only network namespace (scripts/in-netns):
#   1. nginx serving a static file as large as the relay's "/status" body,
#   2. the agent's relay: GET /status and POST /beat,
# each with wrk, 64 connections, 2 threads, 10 s; prints requests/s and p99
# and the relay's rate as a share of nginx's. Then 100,000 heartbeats with
# distinct seat numbers within 10 s, and the agent's resident memory before
# and after. Needs wrk and nginx (scripts/bootstrap --bench).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
if [[ "${HV_IN_NETNS:-}" != 1 ]]; then exec "$root/scripts/in-netns" "$0" "$@"; fi

agent=${1:-$root/build/bench/halvard-counter}
[[ -x "$agent" ]] || { echo "no agent binary at $agent (cmake --preset bench && cmake --build --preset bench)" >&2; exit 2; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx: scripts/bootstrap --bench" >&2; exit 2; }

work=$(mktemp -d /tmp/hv-bench.XXXXXX)
chmod 755 "$work"  # nginx workers run as another user
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

duration=${HV_BENCH_SECONDS:-10}
wrkrun() { wrk -t2 -c64 -d"${duration}s" --latency "$@"; }
# "Requests/sec" and the 99% latency in ms from wrk's report.
summary() {
  python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", text)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
errs = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
print(f"{rps:.0f} {p99:.3f} {errs.group(1) if errs else 0}")
PY
}

# --- the agent -------------------------------------------------------------
export LOCALAPPDATA=$work/lad XDG_RUNTIME_DIR=$work/rt XDG_CONFIG_HOME=$work/cfg HOME=$work/home
mkdir -p "$LOCALAPPDATA/HalvardCounter" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
head -c 2000000 /dev/urandom > "$LOCALAPPDATA/HalvardCounter/client-cache.exe"
"$agent" --headless > "$work/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
for _ in $(seq 100); do curl -sf http://127.0.0.1:17654/status >/dev/null 2>&1 && break; sleep 0.1; done
status_body=$(curl -sf http://127.0.0.1:17654/status)

# --- nginx with a file of the same size ------------------------------------
mkdir -p "$work/www"
printf '%s' "$status_body" > "$work/www/status.json"
cat > "$work/nginx.conf" <<NGX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:18080; root $work/www; }
}
NGX
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=("$!")
for _ in $(seq 100); do curl -sf http://127.0.0.1:18080/status.json >/dev/null 2>&1 && break; sleep 0.1; done

cat > "$work/beat.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, "/beat", nil, "no=" .. (n % 200) .. "&host=PC&ipno=1&ip=10.0.0.1&fixed=1&code=BENCH")
end
LUA
cat > "$work/distinct.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
local counter = 0
local prefix = ""
setup = function(thread) thread:set("prefix", tostring(math.random(1, 1e9))) end
request = function()
  counter = counter + 1
  return wrk.format(nil, "/beat", nil, "no=" .. prefix .. "-" .. counter .. "&host=PC&ip=10.0.0.1")
end
LUA

rss() { awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status"; }
echo "body of /status: ${#status_body} bytes; wrk: 64 connections, 2 threads, ${duration} s each"
wrkrun http://127.0.0.1:18080/status.json > "$work/nginx.txt"
wrkrun http://127.0.0.1:17654/status > "$work/status.txt"
wrkrun -s "$work/beat.lua" http://127.0.0.1:17654/beat > "$work/beat.txt"
read -r n_rps n_p99 n_err < <(summary "$work/nginx.txt")
read -r s_rps s_p99 s_err < <(summary "$work/status.txt")
read -r b_rps b_p99 b_err < <(summary "$work/beat.txt")
printf '%-22s %10s %10s %8s %10s\n' target "req/s" "p99 ms" "non-2xx" "vs nginx"
printf '%-22s %10s %10s %8s %10s\n' "nginx static file" "$n_rps" "$n_p99" "$n_err" "1.00"
printf '%-22s %10s %10s %8s %10.2f\n' "relay GET /status" "$s_rps" "$s_p99" "$s_err" "$(echo "$s_rps / $n_rps" | bc -l)"
printf '%-22s %10s %10s %8s %10.2f\n' "relay POST /beat" "$b_rps" "$b_p99" "$b_err" "$(echo "$b_rps / $n_rps" | bc -l)"

# Many seats: two rounds of 10 s, each seat number sent once. The table keeps
# at most 4,096 seats, so memory must level off.
before=$(rss)
total=0
for round in 1 2; do
  wrk -t2 -c64 -d10s -s "$work/distinct.lua" http://127.0.0.1:17654/beat > "$work/distinct.txt"
  sent=$(python3 -c "import re,sys; print(re.search(r'(\d+) requests in', open(sys.argv[1]).read()).group(1))" "$work/distinct.txt")
  total=$((total + sent))
  echo "distinct seats, round $round: $sent heartbeats in 10 s ($total in all); resident memory $(rss) KiB (${before} KiB before)"
done
