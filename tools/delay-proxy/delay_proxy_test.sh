#!/usr/bin/env bash
# delay-proxy end to end, inside a network namespace of its own: what passes
# through it arrives whole and in order, on fresh and kept-alive connections,
# in parallel and in byte ranges, and a server that refuses connections is seen
# by the client as a broken connection, never as an answer.
# Env: DELAY_PROXY (the tool).
set -euo pipefail
: "${DELAY_PROXY:?}"
if [ -z "${KEST_IN_NETNS:-}" ]; then
  exec env KEST_IN_NETNS=1 unshare --net bash ${KEST_TRACE:+-x} "$0" "$@"
fi
ip link set lo up
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kest-delay-proxy-test.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_status() {  # expected-status command...
  local want=$1; shift
  set +e; "$@" >"$tmp/out" 2>"$tmp/err"; local got=$?; set -e
  [ "$got" = "$want" ] || fail "$* exited $got, wanted $want: $(cat "$tmp/err")"
}

# ---- usage
expect_status 0 "$DELAY_PROXY" --help
grep -q '^Usage: delay-proxy' "$tmp/out" || fail "--help printed no usage"
expect_status 2 "$DELAY_PROXY" --listen 127.0.0.1:1
expect_status 2 "$DELAY_PROXY" --listen 127.0.0.1:1 --upstream 127.0.0.1:2 --delay-ms x
expect_status 1 "$DELAY_PROXY" --listen localhost:1 --upstream 127.0.0.1:2

# ---- nginx behind the proxy
mkdir -p "$tmp/www" "$tmp/nginx"
head -c 9000001 /dev/urandom >"$tmp/www/big"
for i in $(seq 1 24); do head -c $((i * 1777)) /dev/urandom >"$tmp/www/f$i"; done
cat >"$tmp/nginx/nginx.conf" <<CONF
$([ "$(id -u)" = 0 ] && echo "user root;")
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body; proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi; uwsgi_temp_path $tmp/nginx/uwsgi; scgi_temp_path $tmp/nginx/scgi;
  server { listen 127.0.0.3:9081; root $tmp/www; }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
start_proxy() {  # listen upstream delay
  "$DELAY_PROXY" --listen "$1" --upstream "$2" --delay-ms "$3" >"$tmp/proxy-$3.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do grep -q '^delay-proxy ready' "$tmp/proxy-$3.log" && return 0; sleep 0.02; done
  fail "proxy did not start: $(cat "$tmp/proxy-$3.log")"
}
start_proxy 127.0.0.1:9080 127.0.0.3:9081 15
start_proxy 127.0.0.1:9082 127.0.0.3:9999 15  # nothing listens upstream
for _ in $(seq 100); do curl -fs -o /dev/null http://127.0.0.3:9081/f1 && break; sleep 0.05; done
base=http://127.0.0.1:9080

# A large body, whole and in order.
curl -fsS -o "$tmp/big" "$base/big" || fail "large download failed"
cmp -s "$tmp/big" "$tmp/www/big" || fail "large body differs"

# Many requests on one kept-alive connection, then many connections at once.
args=()
for i in $(seq 1 24); do args+=(-o "$tmp/seq$i" "$base/f$i"); done
curl -fsS "${args[@]}" 2>"$tmp/err" || fail "kept-alive downloads failed: $(cat "$tmp/err")"
args=()
for i in $(seq 1 24); do args+=(-o "$tmp/par$i" "$base/f$i"); done
curl -fsS --no-progress-meter --parallel --parallel-max 24 "${args[@]}" || fail "parallel downloads failed"
for i in $(seq 1 24); do
  cmp -s "$tmp/seq$i" "$tmp/www/f$i" || fail "f$i differs on the kept-alive connection"
  cmp -s "$tmp/par$i" "$tmp/www/f$i" || fail "f$i differs on its own connection"
done

# Byte ranges at the edges of the file.
for range in 0-0 1-65536 8999000-9000000; do
  curl -fsS -r "$range" -o "$tmp/range" "$base/big" || fail "range $range failed"
  first=${range%-*} last=${range#*-}
  head -c $((last + 1)) "$tmp/www/big" | tail -c $((last - first + 1)) >"$tmp/want"
  cmp -s "$tmp/range" "$tmp/want" || fail "range $range differs"
done

# A refused upstream: the client gets no answer, only a broken connection.
set +e
curl -sS -o "$tmp/refused" http://127.0.0.1:9082/f1 2>"$tmp/err"
status=$?
set -e
[ "$status" = 52 ] || [ "$status" = 56 ] || fail "refused upstream: curl exited $status ($(cat "$tmp/err"))"
[ ! -s "$tmp/refused" ] || fail "refused upstream produced a body"

# The proxy is still serving after all of that.
curl -fsS -o "$tmp/again" "$base/f3" && cmp -s "$tmp/again" "$tmp/www/f3" || fail "proxy stopped serving"
echo "delay-proxy: all checks passed"
