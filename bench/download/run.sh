#!/usr/bin/env bash
# Download benchmark: the launcher's engine against curl (one stream per file,
# same order) and aria2c -x4 -s4 (large files), all fetching the same data set
# from nginx on loopback in the same run. Prints wall time and CPU time per GiB
# and the ratios against the peers.
#
#   bench/download/run.sh            # builds build/bench-release, data in build/bench-data
#   KEST_BENCH_REPEAT=3 bench/download/run.sh
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${KEST_BENCH_BUILD:-$src/build/bench-release}
data=${KEST_BENCH_DATA:-$src/build/bench-data}
repeat=${KEST_BENCH_REPEAT:-3}

for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/bootstrap)" >&2; exit 1; }
done
if ! command -v aria2c >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q aria2 >/dev/null
fi

if [ ! -f "$build/build.ninja" ]; then
  mkdir -p "$build/imgui-patched"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target download_bench -j2 >/dev/null
bench_bin=$(find "$build" -name download_bench -type f -perm -u+x | head -n 1)

# Data set (reused between runs): five files of 200 MiB and a thousand small ones.
if [ ! -f "$data/.complete" ]; then
  rm -rf "$data" && mkdir -p "$data/www/files/large" "$data/www/files/small" "$data/www/api"
  for i in 1 2 3 4 5; do head -c $((200 * 1024 * 1024)) /dev/urandom > "$data/www/files/large/part$i.bin"; done
  python3 - "$data/www/files/small" <<'PY'
import os, random, sys
random.seed(7)
for i in range(1000):
    with open(os.path.join(sys.argv[1], "f%04d.dat" % i), "wb") as f:
        f.write(os.urandom(random.randint(1024, 64 * 1024)))
PY
  echo ok > "$data/www/api/health"
  touch "$data/.complete"
fi
(cd "$data/www/files" && ls large/*.bin > "$data/large.list" && ls small/*.dat > "$data/small.list")

work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy; fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $data/www; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
cleanup() { kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.1; done

python3 "$src/bench/download/measure.py" --base "http://127.0.0.1:$port" --data "$data" --bench "$bench_bin" \
  --out "$work/out" --repeat "$repeat"
