#!/usr/bin/env bash
# The agent's LAN HTTP services against nginx, in the same run, in turn.
#
#   bench/lan_http.sh [agent-binary]       (default: build/bench/halvard-counter)
#
# Runs inside a fresh loopback-only network namespace (scripts/in-netns), with
# devcloud standing in for the cloud so that the cloud-desktop service opens
# (the agent needs test hooks for its short start-up delay; without them, or
# without a desk module, that part is skipped). Each round measures, with wrk
# (64 keep-alive connections, 2 threads):
#   1. nginx serving a static file as large as the relay's "/status" body,
#   2. the relay: GET /status and POST /beat,
#   3. nginx serving a file as large as the cloud-desktop "/lan/status" body,
#   4. the cloud-desktop service: GET /lan/status,
# and prints requests/s, p99 and each rate as a share of the nginx run just
# before it; the last lines give the median share over the rounds. Then
# 100,000 heartbeats with distinct seat numbers within 10 s, and the agent's
# resident memory before and after. Needs wrk and nginx (scripts/bootstrap
# --bench).
#
#   HV_BENCH_SECONDS  length of each wrk run (10)
#   HV_BENCH_ROUNDS   rounds (3)
#   HV_BENCH_SEATS=0  skips the many-seats memory part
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
rounds=${HV_BENCH_ROUNDS:-3}
wrkrun() { wrk -t2 -c64 -d"${duration}s" --latency "$@"; }
# "requests/s p99-ms non-2xx" from wrk's report.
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
wait_http() { for _ in $(seq "${2:-100}"); do curl -sf "$1" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

# --- the cloud stand-in ------------------------------------------------------
python3 "$root/tools/devcloud/devcloud.py" --port 0 --port-file "$work/cloud.port" > "$work/cloud.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do [[ -s "$work/cloud.port" ]] && break; sleep 0.1; done
cloud_port=$(cat "$work/cloud.port" 2>/dev/null || true)

# --- the agent -------------------------------------------------------------
export LOCALAPPDATA=$work/lad XDG_RUNTIME_DIR=$work/rt XDG_CONFIG_HOME=$work/cfg HOME=$work/home
mkdir -p "$LOCALAPPDATA/HalvardCounter" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
head -c 2000000 /dev/urandom > "$LOCALAPPDATA/HalvardCounter/client-cache.exe"
printf 'BENCH-CAFE-01' > "$LOCALAPPDATA/HalvardCounter/cafe-code.txt"
if [[ -n "$cloud_port" ]]; then export ORBIX_CLOUD_URL=http://127.0.0.1:$cloud_port; fi
export HV_TEST_DESK_START_MS=200
"$agent" --headless > "$work/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
wait_http http://127.0.0.1:17654/status || { echo "the relay did not start" >&2; cat "$work/agent.log" >&2; exit 1; }
status_body=$(curl -sf http://127.0.0.1:17654/status)
desk_body=""
if wait_http http://127.0.0.1:18900/lan/status 100; then desk_body=$(curl -sf http://127.0.0.1:18900/lan/status); fi

# --- nginx with files of the same sizes --------------------------------------
mkdir -p "$work/www" "$work/tmp"
printf '%s' "$status_body" > "$work/www/status.json"
printf '%s' "$desk_body" > "$work/www/lan-status.json"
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
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=("$!")
wait_http http://127.0.0.1:18080/status.json || { echo "nginx did not start" >&2; exit 1; }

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
echo "body of /status: ${#status_body} bytes; of /lan/status: ${#desk_body} bytes; wrk: 64 connections, 2 threads, ${duration} s each, ${rounds} rounds"
[[ -n "$desk_body" ]] || echo "cloud-desktop service not serving on 18900 (no desk module, no test hooks or no login): skipped"
printf '%-6s %-22s %10s %10s %8s %10s\n' round target "req/s" "p99 ms" "non-2xx" "vs nginx"
row() {  # round label file reference-rps; an agent's row is kept for the medians
  local rps p99 err ratio
  read -r rps p99 err < <(summary "$3")
  ratio=$(echo "$rps / $4" | bc -l)
  printf '%-6s %-22s %10s %10s %8s %10.2f\n' "$1" "$2" "$rps" "$p99" "$err" "$ratio"
  [[ "$2" == nginx* ]] || echo "$2 $ratio $p99" >> "$work/ratios.txt"
}
for round in $(seq "$rounds"); do
  wrkrun http://127.0.0.1:18080/status.json > "$work/nginx.txt"
  wrkrun http://127.0.0.1:17654/status > "$work/status.txt"
  wrkrun -s "$work/beat.lua" http://127.0.0.1:17654/beat > "$work/beat.txt"
  read -r n_rps _ _ < <(summary "$work/nginx.txt")
  row "$round" "nginx (relay size)" "$work/nginx.txt" "$n_rps"
  row "$round" "relay GET /status" "$work/status.txt" "$n_rps"
  row "$round" "relay POST /beat" "$work/beat.txt" "$n_rps"
  if [[ -n "$desk_body" ]]; then
    wrkrun http://127.0.0.1:18080/lan-status.json > "$work/nginx2.txt"
    wrkrun http://127.0.0.1:18900/lan/status > "$work/desk.txt"
    read -r n2_rps _ _ < <(summary "$work/nginx2.txt")
    row "$round" "nginx (desk size)" "$work/nginx2.txt" "$n2_rps"
    row "$round" "desk GET /lan/status" "$work/desk.txt" "$n2_rps"
  fi
done
python3 - "$work/ratios.txt" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    *name, ratio, p99 = line.split()
    rows.setdefault(" ".join(name), []).append((float(ratio), float(p99)))
print("median over the rounds (share of nginx's req/s; worst p99):")
for name, vals in rows.items():
    print(f"  {name:<22} {statistics.median(r for r, _ in vals):6.2f}   p99 {max(p for _, p in vals):.3f} ms")
PY

# Many seats: two rounds of 10 s, each seat number sent once. The table keeps
# at most 4,096 seats, so memory must level off.
[[ "${HV_BENCH_SEATS:-1}" == 0 ]] && exit 0
before=$(rss)
total=0
for round in 1 2; do
  wrk -t2 -c64 -d10s -s "$work/distinct.lua" http://127.0.0.1:17654/beat > "$work/distinct.txt"
  sent=$(python3 -c "import re,sys; print(re.search(r'(\d+) requests in', open(sys.argv[1]).read()).group(1))" "$work/distinct.txt")
  total=$((total + sent))
  echo "distinct seats, round $round: $sent heartbeats in 10 s ($total in all); resident memory $(rss) KiB (${before} KiB before)"
done
