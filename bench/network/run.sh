#!/usr/bin/env bash
# run.sh LAUNCHER KEST_PUBLISH DELAY_PROXY SOURCE DATA_DIR [SIGN_KEY]
# Installs into an empty folder, through the launcher's real --update-game mode,
# over a link with latency and a rate limit (bench/lib/network.bash):
#   (a) the demo client of scripts/run (about 300 files, about 20 MiB),
#   (b) a set of large files,
# and times in the same run, on the same link and the same files: curl fetching
# them one after another on one kept-alive connection, aria2c -j8 -x4 fetching
# them in parallel, and the physical limit (bytes ÷ rate + one round trip).
# Prints the best of KEST_BENCH_REPEAT runs of each and the ratios.
# Environment: KEST_NET_DELAY_MS (one-way, 20), KEST_NET_RATE_MBIT (100),
# KEST_BENCH_REPEAT (3), KEST_NET_LARGE_FILES (4), KEST_NET_LARGE_MIB (40).
# With the build's publisher key the content is signed, as the launcher then
# requires.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/network.bash"
kest_net_enter "$0" "$@"

launcher=$(realpath "$1") publisher=$(realpath "$2") proxy=$(realpath "$3") source=$(realpath "$4")
mkdir -p "$5" && data=$(realpath "$5")
sign_key=${6:-}
repeat=${KEST_BENCH_REPEAT:-3}
large_files=${KEST_NET_LARGE_FILES:-4}
large_mib=${KEST_NET_LARGE_MIB:-40}
for tool in nginx curl aria2c python3 tc; do
  command -v "$tool" >/dev/null || { echo "bench-network: $tool is missing (run scripts/bootstrap)" >&2; exit 1; }
done

# ---- data (kept between runs) --------------------------------------------------
stamp="demo=300x4x3 large=${large_files}x${large_mib}"
if [ "$(cat "$data/ready" 2>/dev/null)" != "$stamp" ]; then
  echo "bench-network: writing the data sets to $data (kept for later runs)"
  rm -rf "$data" && mkdir -p "$data/large"
  bash "$source/tools/kest-publish/make-demo-client.sh" "$data/demo" 300 4 3
  echo "client" >"$data/large/RustClient.exe"
  for i in $(seq 1 "$large_files"); do
    head -c $((large_mib * 1048576 + i * 4099)) /dev/urandom >"$data/large/sharedassets$i.assets"
  done
  echo "$stamp" >"$data/ready"
fi
# Published (again) when the data are new or signed by another build's key (the
# data sets are kept between runs and builds).
publish() {
  local set=$1 listen=$2 root="$data/root-$1"
  if [ ! -f "$root/manifest.json" ] ||
    { [ -n "$sign_key" ] && ! minisign -V -q -p "${sign_key%.key}.pub" -m "$root/manifest.json" 2>/dev/null; }; then
    "$publisher" --game-dir "$data/$set" --out "$root" --listen "$listen" --no-clear --quiet \
      ${sign_key:+--sign-key "$sign_key" --rotate-key} >/dev/null
  fi
}
publish demo 127.0.0.3:9081
publish large 127.0.0.4:9081

# ---- the server: nginx for both content roots, behind the rate limit ----------
work=$(mktemp -d "${TMPDIR:-/tmp}/kest-bench-network.XXXXXX")
nginx_pid=""
cleanup() {
  kest_net_proxy_stop
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
$([ "$(id -u)" = 0 ] && echo "user root;")
worker_processes 2;
pid "$work/nginx/nginx.pid";
error_log "$work/nginx/error.log" warn;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 100000;
    client_body_temp_path "$work/nginx/tmp/body";
    proxy_temp_path "$work/nginx/tmp/proxy";
    fastcgi_temp_path "$work/nginx/tmp/fastcgi";
    uwsgi_temp_path "$work/nginx/tmp/uwsgi";
    scgi_temp_path "$work/nginx/tmp/scgi";
    include "$data/root-demo/nginx-server.conf";
    include "$data/root-large/nginx-server.conf";
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 200); do
  curl -fs -o /dev/null http://127.0.0.3:9081/api/health && curl -fs -o /dev/null http://127.0.0.4:9081/api/health && break
  sleep 0.05
done
curl -fs -o /dev/null http://127.0.0.4:9081/api/health || { echo "bench-network: nginx did not start" >&2; exit 1; }
kest_net_limit "$KEST_NET_RATE_MBIT" 9081

echo "bench-network: link: ${KEST_NET_DELAY_MS} ms one way ($((2 * KEST_NET_DELAY_MS)) ms round trip), ${KEST_NET_RATE_MBIT} Mbit/s; best of $repeat; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for set in demo large; do
  upstream=127.0.0.3:9081
  [ "$set" = large ] && upstream=127.0.0.4:9081
  kest_net_proxy_start "$proxy" 127.0.0.1:9080 "$upstream" "$KEST_NET_DELAY_MS" "$work/proxy-$set.log"
  python3 "$here/measure.py" --set "$set" --root "$data/root-$set" --launcher "$launcher" \
    --base http://127.0.0.1:9080 --work "$work/$set" --repeat "$repeat" \
    --rate-mbit "$KEST_NET_RATE_MBIT" --delay-ms "$KEST_NET_DELAY_MS"
done
