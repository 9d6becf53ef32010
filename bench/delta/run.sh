#!/usr/bin/env bash
# run.sh DELTA_BENCH KEST_PUBLISH DELAY_PROXY DATA_DIR
# Delta updates over a link with latency and a rate limit (bench/lib/network.bash):
# a 512 MiB file changed in 1 % of its 4 KiB blocks at scattered places plus
# 1 KiB inserted near the start. In the same run, on the same link:
#   - the launcher's download of the new version over the old one (delta),
#   - the same change through zsyncmake + zsync,
#   - the launcher's download of the whole file into an empty folder,
#   - a 256 MiB download whose first try loses the link at 90 %: what the next
#     try fetches,
#   - the delta download again through a Varnish edge (fresh cache each run)
#     in front of nginx: what the edge sent the launcher.
# Bytes fetched are what nginx sent (headers included) for the requests of each
# program; wall times are the best of KEST_BENCH_REPEAT runs (the whole download
# once). Prints the figures and the ratios against their targets.
# Environment: KEST_NET_DELAY_MS (one-way, 20), KEST_NET_RATE_MBIT (100),
# KEST_BENCH_REPEAT (3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/network.bash"
kest_net_enter "$0" "$@"

bench=$(realpath "$1") publisher=$(realpath "$2") proxy=$(realpath "$3")
mkdir -p "$4" && data=$(realpath "$4")
repeat=${KEST_BENCH_REPEAT:-3}
if ! command -v zsync >/dev/null || ! command -v zsyncmake >/dev/null; then
  echo "bench-delta: zsync is missing: run scripts/bootstrap" >&2; exit 1
fi
for tool in nginx python3 tc zsync zsyncmake; do
  command -v "$tool" >/dev/null || { echo "bench-delta: $tool is missing" >&2; exit 1; }
done

# ---- data (kept between runs) --------------------------------------------------
stamp="delta=512MiB:1%:1KiB resume=256MiB v1"
if [ "$(cat "$data/ready" 2>/dev/null)" != "$stamp" ]; then
  echo "bench-delta: writing the data set to $data (kept for later runs)"
  rm -rf "$data" && mkdir -p "$data/old" "$data/new"
  python3 - "$data" <<'PY'
import os, random, sys
data = sys.argv[1]
rng = random.Random(17)
size = 512 * 1024 * 1024
block = 4096
with open(os.path.join(data, "old", "big.assets"), "wb") as f:
    for _ in range(size // (64 << 20)):
        f.write(os.urandom(64 << 20))
new = bytearray(open(os.path.join(data, "old", "big.assets"), "rb").read())
new[5000:5000] = os.urandom(1024)             # 1 KiB inserted near the start
blocks = len(new) // block
for b in rng.sample(range(2, blocks), blocks // 100):   # 1 % of the blocks, scattered
    at = b * block + rng.randrange(0, block - 64)
    new[at:at + 64] = os.urandom(64)
with open(os.path.join(data, "new", "big.assets"), "wb") as f:
    f.write(new)
with open(os.path.join(data, "new", "resume.assets"), "wb") as f:
    for _ in range(4):
        f.write(os.urandom(64 << 20))
PY
  "$publisher" --game-dir "$data/new" --out "$data/root" --no-clear --quiet >/dev/null
  mkdir -p "$data/root/zsync"
  (cd "$data/root/zsync" && zsyncmake -u ../files/big.assets -o big.assets.zsync "$data/root/files/big.assets")
  echo "$stamp" >"$data/ready"
fi

# ---- the server: nginx behind the rate limit, the proxy in front ---------------
work=$(mktemp -d "${TMPDIR:-/tmp}/kest-bench-delta.XXXXXX")
nginx_pid=""
cleanup() {
  kest_net_proxy_stop
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/nginx/tmp"
# One plain server for both clients, nginx's defaults: both ask for several
# ranges in one request.
cat >"$work/nginx/nginx.conf" <<CONF
$([ "$(id -u)" = 0 ] && echo "user root;")
worker_processes 2;
pid "$work/nginx/nginx.pid";
error_log "$work/nginx/error.log" warn;
events { worker_connections 1024; }
http {
    log_format sent '\$bytes_sent \$status \$request_method \$uri';
    access_log "$work/nginx/access.log" sent;
    keepalive_requests 100000;
    sendfile on;
    client_body_temp_path "$work/nginx/tmp/body";
    proxy_temp_path "$work/nginx/tmp/proxy";
    fastcgi_temp_path "$work/nginx/tmp/fastcgi";
    uwsgi_temp_path "$work/nginx/tmp/uwsgi";
    scgi_temp_path "$work/nginx/tmp/scgi";
    server {
        listen 127.0.0.3:9081;
        root "$data/root";
        gzip off;
        types { } default_type application/octet-stream;
        location = /health { return 200 "ok"; }
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 200); do
  python3 -c 'import urllib.request; urllib.request.urlopen("http://127.0.0.3:9081/health")' 2>/dev/null && break
  sleep 0.05
done
kest_net_limit "$KEST_NET_RATE_MBIT" 9081
kest_net_proxy_start "$proxy" 127.0.0.1:9080 127.0.0.3:9081 "$KEST_NET_DELAY_MS" "$work/proxy.log"

echo "bench-delta: link: ${KEST_NET_DELAY_MS} ms one way ($((2 * KEST_NET_DELAY_MS)) ms round trip), ${KEST_NET_RATE_MBIT} Mbit/s; best of $repeat; load: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$here/measure.py" --bench "$bench" --data "$data" --work "$work/run" --log "$work/nginx/access.log" \
  --base http://127.0.0.1:9080 --repeat "$repeat"

# ---- the same delta through a cache edge ----------------------------------------
# Varnish in front of nginx, as a CDN edge stands in front of the origin: the
# player's link (delay and rate) is the one to the edge; the edge reaches the
# origin unlimited. Varnish answers a request for several ranges with 416.
if command -v varnishd >/dev/null && command -v varnishncsa >/dev/null; then
  kest_net_limit "$KEST_NET_RATE_MBIT" 9082
  kest_net_proxy_start "$proxy" 127.0.0.1:9083 127.0.0.3:9082 "$KEST_NET_DELAY_MS" "$work/proxy-edge.log"
  python3 "$here/measure.py" --bench "$bench" --data "$data" --work "$work/edge" --base http://127.0.0.1:9083 \
    --edge-listen 127.0.0.3:9082 --edge-origin 127.0.0.3:9081 --repeat "$repeat"
else
  echo "bench-delta: varnish is missing (scripts/bootstrap installs it): no edge figures" >&2
fi
