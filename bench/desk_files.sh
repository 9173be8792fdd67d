#!/usr/bin/env bash
# The cloud desktop's LAN file serving against nginx (sendfile on), in the
# same run, in turn.
#
#   bench/desk_files.sh [agent-binary]     (default: build/bench/halvard-counter)
#
# Runs inside a fresh loopback-only network namespace (scripts/in-netns). The
# agent boots from a cached configuration (no cloud needed) whose media file,
# 256 MiB, is already in its cache; nginx serves the same file. Each round,
# 6 clients (curl, the number of transfer slots) download the whole file at
# once, first from nginx, then from the agent; the round's figures are the
# wall time of all six, the throughput, the agent's CPU time and its resident
# memory (before, and the highest sample during the transfers). The last line
# gives the median share of nginx's throughput.
#
#   HV_BENCH_ROUNDS   rounds (3)
#   HV_BENCH_MIB      file size in MiB (256)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
if [[ "${HV_IN_NETNS:-}" != 1 ]]; then exec "$root/scripts/in-netns" "$0" "$@"; fi

agent=${1:-$root/build/bench/halvard-counter}
[[ -x "$agent" ]] || { echo "no agent binary at $agent (cmake --preset bench && cmake --build --preset bench)" >&2; exit 2; }
command -v nginx >/dev/null && command -v curl >/dev/null || { echo "needs nginx and curl: scripts/bootstrap --bench" >&2; exit 2; }

work=$(mktemp -d /tmp/hv-bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
rounds=${HV_BENCH_ROUNDS:-3}
mib=${HV_BENCH_MIB:-256}
wait_http() { for _ in $(seq "${2:-100}"); do curl -sf "$1" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

# --- the file, in the agent's cache and in nginx's root -------------------------------------
export LOCALAPPDATA=$work/lad XDG_RUNTIME_DIR=$work/rt XDG_CONFIG_HOME=$work/cfg HOME=$work/home
desk=$LOCALAPPDATA/HalvardCounter/desk
mkdir -p "$desk/cache" "$XDG_RUNTIME_DIR" "$work/www" "$work/tmp" && chmod 700 "$XDG_RUNTIME_DIR"
head -c "$((mib << 20))" /dev/urandom > "$work/www/media.mp4"
sha=$(sha256sum "$work/www/media.mp4" | cut -d' ' -f1)
ln "$work/www/media.mp4" "$desk/cache/$sha.mp4"
cat > "$desk/last_sync.json" <<JSON
{"config_version":1,"cafe":{"id":1,"name":"bench"},"groups":[],"default_group_id":0,"schemes":[],
 "wallpapers":[{"id":1,"name":"bench","type":"video","url":"/media/$sha.mp4","sha256":"$sha","size":$((mib << 20)),"ext":"mp4"}],
 "machines":[]}
JSON
unset ORBIX_CLOUD_URL
"$agent" --headless > "$work/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
wait_http http://127.0.0.1:18900/lan/status 150 || { echo "the cloud-desktop service did not start" >&2; cat "$work/agent.log" >&2; exit 1; }

cat > "$work/nginx.conf" <<NGX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:18080; root $work/www; }
}
NGX
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=("$!")
wait_http http://127.0.0.1:18080/media.mp4 || { echo "nginx did not start" >&2; exit 1; }
# Both read the file from the page cache.
cat "$work/www/media.mp4" > /dev/null

rss() { awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
tck=$(getconf CLK_TCK)
# Six whole downloads at once; prints the wall time in seconds and checks every length.
six() {
  local url=$1 start end
  start=$(date +%s.%N)
  local ps=()
  for i in 1 2 3 4 5 6; do curl -sf -o /dev/null -w '%{size_download}\n' "$url" > "$work/got.$i" & ps+=("$!"); done
  for p in "${ps[@]}"; do wait "$p" || { echo "a download from $url failed" >&2; exit 1; }; done
  end=$(date +%s.%N)
  for i in 1 2 3 4 5 6; do [[ $(cat "$work/got.$i") == $((mib << 20)) ]] || { echo "short download from $url" >&2; exit 1; }; done
  echo "$end - $start" | bc -l
}

echo "file: $mib MiB, 6 concurrent whole downloads per run, $rounds rounds"
printf '%-6s %-8s %9s %10s %10s %12s %12s\n' round server "wall s" "MiB/s" "vs nginx" "agent CPU s" "agent RSS KiB"
for round in $(seq "$rounds"); do
  t_n=$(six http://127.0.0.1:18080/media.mp4)
  r_n=$(echo "6 * $mib / $t_n" | bc -l)
  printf '%-6s %-8s %9.2f %10.0f %10s %12s %12s\n' "$round" nginx "$t_n" "$r_n" "" "" ""
  before=$(rss); c0=$(cpu)
  ( peak=0; while kill -0 "$agent_pid" 2>/dev/null; do v=$(rss); (( v > peak )) && peak=$v && echo "$peak" > "$work/peak"; sleep 0.05; done ) &
  sampler=$!
  t_a=$(six "http://127.0.0.1:18900/lan/files/$sha.mp4")
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
  c1=$(cpu); peak=$(cat "$work/peak")
  r_a=$(echo "6 * $mib / $t_a" | bc -l)
  ratio=$(echo "$r_a / $r_n" | bc -l)
  printf '%-6s %-8s %9.2f %10.0f %10.2f %12.2f %12s\n' "$round" agent "$t_a" "$r_a" "$ratio" "$(echo "($c1 - $c0) / $tck" | bc -l)" "$before -> $peak (+$((peak - before)))"
  echo "$ratio $((peak - before))" >> "$work/ratios.txt"
done
python3 - "$work/ratios.txt" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
print(f"median share of nginx's throughput: {statistics.median(float(r) for r, _ in rows):.2f}; "
      f"largest resident-memory growth during transfers: {max(int(g) for _, g in rows)} KiB")
PY
