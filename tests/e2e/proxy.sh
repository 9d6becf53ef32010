#!/usr/bin/env bash
# The player's proxy end to end, through Debian's tinyproxy. The content server
# listens where the launcher never looks (127.0.0.1:19080); the only way to it
# is tinyproxy on 10.77.0.1:3128 (an address of the test's own namespace),
# which hands every request, whatever server it names, on to the content server
# (its upstream: nginx takes a request in the proxy's absolute form as well).
# The headless update of an empty folder:
#   - without a proxy setting fails: nothing answers on the launcher's mirrors,
#     and the proxy sees no request;
#   - with the proxy set as the player sets it brings the folder into the
#     published state, and the proxy's log holds the run's requests. Windows:
#     Internet Options' record in the registry (the binary
#     DefaultConnectionSettings value: the proxy server, and "<-loopback>" among
#     the exceptions, since Windows sends loopback addresses direct otherwise).
#     Linux: http_proxy.
#   - with a proxy that asks for a sign-in (tinyproxy's BasicAuth: 407) fails
#     with the proxy's text.
source "$(dirname "$0")/lib/common.bash"
source "$(dirname "$0")/lib/content.bash"
content_enter_netns "$@"
isolate_launcher
use_target_data_dir
use_target_temp_dir
cd "$E2E_TMP"

command -v tinyproxy >/dev/null || fail "tinyproxy is missing (run scripts/bootstrap)"
PROXY_ADDRESS=10.77.0.1
ip addr add "$PROXY_ADDRESS/32" dev lo || fail "cannot give the namespace the proxy's address"

client=$E2E_TMP/client
root=$E2E_TMP/root
mkdir -p "$client/RustClient_Data/Managed"
echo "client" >"$client/RustClient.exe"
head -c 300000 /dev/urandom >"$client/RustClient_Data/Managed/Assembly-CSharp.dll"
echo "readme" >"$client/RustClient_Data/readme.txt"
publish_client "$client" "$root" --listen 127.0.0.1:19080 >/dev/null || fail "kest-publish failed"
grep -q '127.0.0.1:19080' "$root/nginx-server.conf" || fail "nginx does not listen on 19080: $(cat "$root/nginx-server.conf")"
"$KEST_SOURCE/tools/kest-publish/nginx-serve.sh" "$root" "$E2E_TMP/nginx" >"$E2E_TMP/nginx.out" 2>&1 &
E2E_PIDS+=($!)
for _ in $(seq 200); do
  curl -fs --noproxy '*' http://127.0.0.1:19080/api/health >/dev/null 2>&1 && break
  sleep 0.05
done
curl -fs --noproxy '*' http://127.0.0.1:19080/api/health >/dev/null || fail "nginx did not start: $(cat "$E2E_TMP/nginx.out")"
curl -s --noproxy '*' -o /dev/null http://127.0.0.1:9080/api/health && fail "something answers on the launcher's own address"

# Starts tinyproxy (in the background) with its log in $E2E_TMP/proxy.log:
# start_proxy [--credentials]
PROXY_PID=
start_proxy() {
  stop_proxy
  : >"$E2E_TMP/proxy.log"
  {
    echo "Port 3128"
    echo "Listen $PROXY_ADDRESS"
    echo "Timeout 120"
    echo "MaxClients 64"
    echo "LogFile \"$E2E_TMP/proxy.log\""
    echo "LogLevel Connect"
    echo "Upstream http 127.0.0.1:19080"
    [ "${1:-}" = --credentials ] && echo "BasicAuth player secret"
  } >"$E2E_TMP/tinyproxy.conf"
  tinyproxy -d -c "$E2E_TMP/tinyproxy.conf" >"$E2E_TMP/proxy.out" 2>&1 &
  PROXY_PID=$!
  E2E_PIDS+=("$PROXY_PID")
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/$PROXY_ADDRESS/3128") 2>/dev/null && return 0
    kill -0 "$PROXY_PID" 2>/dev/null || break
    sleep 0.05
  done
  fail "tinyproxy did not start: $(cat "$E2E_TMP/proxy.out" "$E2E_TMP/proxy.log")"
}
stop_proxy() {
  if [ -n "$PROXY_PID" ]; then
    kill "$PROXY_PID" 2>/dev/null || true
    wait "$PROXY_PID" 2>/dev/null || true
    PROXY_PID=
  fi
}

# The Internet Options record of a proxy server and its exceptions, as a hex
# string: a 0x46 header, a change counter, the flags (direct | proxy), then the
# proxy, the exceptions and the setup script address, each a length and its bytes.
connection_settings() {
  local proxy=$1 bypass=$2 out
  le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
  out=$(le32 70)$(le32 1)$(le32 3)
  out+=$(le32 ${#proxy})$(printf '%s' "$proxy" | od -An -v -tx1 | tr -d ' \n')
  out+=$(le32 ${#bypass})$(printf '%s' "$bypass" | od -An -v -tx1 | tr -d ' \n')
  out+=$(le32 0)$(printf '%064d' 0)
  printf '%s' "$out"
}
CONNECTIONS='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'

# The player's proxy setting: set_player_proxy on|off.
set_player_proxy() {
  if [ "$KEST_TARGET" = windows ]; then
    if [ "$1" = on ]; then
      run_program reg add "$CONNECTIONS" /v DefaultConnectionSettings /t REG_BINARY \
        /d "$(connection_settings "$PROXY_ADDRESS:3128" '<-loopback>')" /f >"$E2E_TMP/reg.out" 2>&1 ||
        fail "reg add: $(cat "$E2E_TMP/reg.out")"
    else
      run_program reg delete "$CONNECTIONS" /v DefaultConnectionSettings /f >/dev/null 2>&1 || true
    fi
  else
    if [ "$1" = on ]; then export http_proxy=http://$PROXY_ADDRESS:3128; else unset http_proxy; fi
  fi
}

unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY || true

# Runs the headless update of an empty folder; STATUS, standard error in $E2E_TMP/err.
GAME=$E2E_TMP/game
update() {
  rm -rf "$GAME" && mkdir -p "$GAME"
  set +e
  launcher --update-game --game-dir "$(target_path "$GAME")" 2>"$E2E_TMP/err" >/dev/null
  STATUS=$?
  set -e
}

# ---- no proxy setting: the launcher's mirrors do not answer
start_proxy
set_player_proxy off
update
echo "without the proxy setting: exit $STATUS: $(head -c 600 "$E2E_TMP/err")"
[ "$STATUS" = 1 ] || fail "without the proxy setting: exit $STATUS: $(cat "$E2E_TMP/err")"
grep -q 'Нет связи с сервером обновлений' "$E2E_TMP/err" || fail "without the proxy setting: $(cat "$E2E_TMP/err")"
! grep -q 'Request (file descriptor' "$E2E_TMP/proxy.log" ||
  fail "the proxy saw requests without being set: $(cat "$E2E_TMP/proxy.log")"
[ -z "$(ls -A "$GAME")" ] || fail "without the proxy setting the folder got files: $(list_files "$GAME")"

# ---- the proxy set: the update goes through it
set_player_proxy on
update
[ "$STATUS" = 0 ] || fail "through the proxy: exit $STATUS: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$GAME"
echo "through the proxy, its requests:"
sed -n 's/^.*Request (file descriptor [0-9]*): //p' "$E2E_TMP/proxy.log" | tr -d '\r' >"$E2E_TMP/requests"
sed 's/^/  /' "$E2E_TMP/requests"
for path in /api/health /api/manifest /files/RustClient.exe /files/RustClient_Data/Managed/Assembly-CSharp.dll \
  /files/RustClient_Data/readme.txt; do
  # Files go by their digest address (kest-publish lists every file's digest).
  grep -Eq "^GET (http://127\.0\.0\.1:9080)?$path(\?sha256=[0-9a-f]{64})? " "$E2E_TMP/requests" ||
    fail "the proxy did not see GET $path: $(cat "$E2E_TMP/requests")"
done
grep -Eq 'GET (http://[^/ ]*)?/files/' "$E2E_TMP/nginx/access.log" || fail "the content server saw no file request"

# ---- the proxy asks for a sign-in
start_proxy --credentials
update
echo "a proxy that asks for a sign-in: exit $STATUS: $(head -c 600 "$E2E_TMP/err")"
[ "$STATUS" = 1 ] || fail "proxy with sign-in: exit $STATUS: $(cat "$E2E_TMP/err")"
grep -q 'Прокси-сервер требует входа (HTTP 407)' "$E2E_TMP/err" || fail "proxy with sign-in: $(cat "$E2E_TMP/err")"
grep -q 'Request (file descriptor [0-9]*): GET ' "$E2E_TMP/proxy.log" ||
  fail "the proxy that asks for a sign-in saw no request: $(cat "$E2E_TMP/proxy.log")"
[ -z "$(ls -A "$GAME")" ] || fail "with the sign-in proxy the folder got files: $(list_files "$GAME")"
stop_proxy
echo "PASS"
