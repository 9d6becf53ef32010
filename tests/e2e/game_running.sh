#!/usr/bin/env bash
# The game runs (a launch helper started it and waits for it) when the window
# opens: the window starts no update. The published release differs from the game
# folder in one file, which stays as it is, and the manifest is not asked for;
# the debug log tells why. A second launch helper meanwhile starts no second
# client. Once the game ends, the update check starts by itself and brings the
# file up to date, with the window left open all along; the helper's copy of the
# launcher in the folder is neither published nor touched by that update.
source "$(dirname "$0")/lib/common.bash" || exit 1
source "$(dirname "$0")/lib/content.bash" || exit 1
# A loopback of its own: the window's update check asks 127.0.0.1:9080.
content_enter_netns "$@"
isolate_launcher
use_target_data_dir
cd "$E2E_TMP"

if [ "$KEST_TARGET" = windows ]; then
  FAKE="$KEST_BUILD/tools/fake-game-client/fake-game-client.exe"
else
  FAKE="$KEST_BUILD/tools/fake-game-client/fake-game-client"
fi
win() { target_path "$1"; }
json() { win "$1" | sed 's/\\/\\\\/g'; }
[ -f "$FAKE" ] || fail "fake game client not built: $FAKE"

# ---- the game folder, the release and the settings ----------------------------------
GAME="$E2E_TMP/Rust Game"
RELEASE="$E2E_TMP/release"
mkdir -p "$GAME/RustClient_Data" "$DATA_DIR"
cp "$FAKE" "$GAME/RustClient.exe"
echo "level of the old release" >"$GAME/RustClient_Data/level0"
cp -a "$GAME" "$RELEASE"
echo "level of the new release" >"$RELEASE/RustClient_Data/level0"
# The helper's copy of the launcher at the folder's root is the player's own:
# never published, never replaced or deleted by an update.
echo "not the launcher" >"$RELEASE/kestlauncher.exe"
old_level=$(md5sum <"$GAME/RustClient_Data/level0")
new_level=$(md5sum <"$RELEASE/RustClient_Data/level0")

# The client runs until this file appears.
GAME_ENDS="$E2E_TMP/game-ends"
export KEST_FAKE_CLIENT_LOG="$(win "$E2E_TMP/client.log")"
cat >"$DATA_DIR/config.json" <<EOF
{
  "mirror": "ru",
  "serverIp": "127.0.0.1",
  "serverPort": "9080",
  "scheme": "http",
  "gameExe": "RustClient.exe",
  "gameDir": "$(json "$GAME")",
  "launchArgs": "-until=$(json "$GAME_ENDS")",
  "language": "en",
  "discord": "",
  "telegram": "",
  "vk": "",
  "shop": ""
}
EOF

ROOT="$E2E_TMP/content"
publish_client "$RELEASE" "$ROOT" --copy >/dev/null || fail "kest-publish failed"
grep -qi kestlauncher "$ROOT/manifest.json" && fail "the helper's copy was published: $(cat "$ROOT/manifest.json")"
start_nginx "$ROOT"
access_log="$E2E_TMP/nginx/access.log"
# The start-up check of the launcher's own build reads the manifest too; the
# update check is the one that comes after it.
manifest_asked() { grep -c 'GET /api/manifest ' "$access_log" 2>/dev/null || true; }
files_asked() { grep -c 'GET /files/' "$access_log" 2>/dev/null || true; }

# ---- the game, started by its launch helper ------------------------------------------
# The display first: under Wine the helper, a windows program, starts the
# session's desktop, which the window needs with a display.
start_xvfb
cp "$KEST_BIN" "$GAME/kestlauncher.exe"
exec_program "$GAME/kestlauncher.exe" --launch-game --game-dir "$(win "$GAME")" \
  >"$E2E_TMP/helper.out" 2>"$E2E_TMP/helper.err" &
helper=$!
E2E_PIDS+=($helper)
for _ in $(seq 600); do
  grep -qx begin "$E2E_TMP/client.log" 2>/dev/null && break
  sleep 0.1
done
grep -qx begin "$E2E_TMP/client.log" 2>/dev/null || fail "the client did not start: $(cat "$E2E_TMP/helper.err")"

# A second helper starts no second client. (Under Wine it would also show its
# message box, which nobody here closes; the unit tests cover that build.)
if [ "$KEST_TARGET" != windows ]; then
  set +e
  run_program "$GAME/kestlauncher.exe" --launch-game --game-dir "$(win "$GAME")" >/dev/null 2>"$E2E_TMP/second.err"
  status=$?
  set -e
  [ "$status" = 1 ] || fail "a second helper exited $status: $(cat "$E2E_TMP/second.err")"
  grep -q "Игра уже запущена" "$E2E_TMP/second.err" || fail "second helper: $(cat "$E2E_TMP/second.err")"
  [ "$(grep -cx begin "$E2E_TMP/client.log")" = 1 ] || fail "a second client started: $(cat "$E2E_TMP/client.log")"
fi

# ---- the window while the game runs --------------------------------------------------
exec_program "$KEST_BIN" >"$E2E_TMP/window.out" 2>"$E2E_TMP/window.err" &
window=$!
E2E_PIDS+=($window)
wait_for_window 180 "$window" || fail "no window: $(cat "$E2E_TMP/window.err")"
for _ in $(seq 300); do
  grep -q "^the game runs from .*: no update until it ends$" "$DATA_DIR/kest-debug.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "^the game runs from .*: no update until it ends$" "$DATA_DIR/kest-debug.log" 2>/dev/null ||
  fail "the window did not see the game: $(cat "$DATA_DIR/kest-debug.log" 2>/dev/null)"
# A few probes of the lock later, still nothing more has been asked or changed.
asked=$(manifest_asked)
sleep 5
kill -0 "$window" 2>/dev/null || fail "the window ended: $(cat "$E2E_TMP/window.err")"
[ "$(manifest_asked)" = "$asked" ] || fail "an update check ran while the game ran: $(cat "$access_log")"
[ "$(files_asked)" = 0 ] || fail "files were downloaded while the game ran: $(cat "$access_log")"
[ "$(md5sum <"$GAME/RustClient_Data/level0")" = "$old_level" ] || fail "a game file changed while the game ran"
! grep -q "the game has ended" "$DATA_DIR/kest-debug.log" || fail "the game was seen ending before it did"

# ---- the game ends: the check starts by itself ------------------------------------------
touch "$GAME_ENDS"
for _ in $(seq 300); do
  kill -0 "$helper" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$helper" 2>/dev/null && fail "the helper outlived the client"
set +e
wait "$helper"
status=$?
set -e
[ "$status" = 0 ] || fail "the helper exited $status: $(cat "$E2E_TMP/helper.err")"
grep -qx end "$E2E_TMP/client.log" || fail "the client did not end: $(cat "$E2E_TMP/client.log")"

for _ in $(seq 1200); do
  [ "$(md5sum <"$GAME/RustClient_Data/level0")" = "$new_level" ] && break
  sleep 0.1
done
[ "$(md5sum <"$GAME/RustClient_Data/level0")" = "$new_level" ] ||
  fail "the update did not run after the game: $(cat "$DATA_DIR/kest-debug.log" "$E2E_TMP/window.err" 2>/dev/null)"
grep -q "^the game has ended$" "$DATA_DIR/kest-debug.log" || fail "debug log: $(cat "$DATA_DIR/kest-debug.log")"
[ "$(manifest_asked)" -gt "$asked" ] || fail "no update check after the game: $(cat "$access_log")"
cmp -s "$GAME/kestlauncher.exe" "$KEST_BIN" || fail "the update touched the helper's copy of the launcher"
kill -0 "$window" 2>/dev/null || fail "the window ended: $(cat "$E2E_TMP/window.err")"
echo "game_running: ok"
