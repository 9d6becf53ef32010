#!/usr/bin/env bash
# Play from the window: the settings are saved, a launch helper "kestlauncher.exe"
# is placed in the game folder and started, the window process ends; the helper
# starts the game client (our fake client, named as gameExe) with the trimmed
# launch options in the game folder and waits for it to end.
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
[ -x "$FAKE" ] || [ -f "$FAKE" ] || fail "fake game client not built: $FAKE"

# ---- the game folder and the settings --------------------------------------------
GAME="$E2E_TMP/Rust Game"
mkdir -p "$GAME/RustClient_Data" "$GAME/cfg" "$DATA_DIR"
cp "$FAKE" "$GAME/RustClient.exe"
export KEST_FAKE_CLIENT_LOG="$(win "$E2E_TMP/client.log")"
game_json=$(win "$GAME" | sed 's/\\/\\\\/g')
cat > "$DATA_DIR/config.json" <<EOF
{
  "mirror": "ru",
  "serverIp": "127.0.0.1",
  "serverPort": "9080",
  "scheme": "http",
  "gameExe": "RustClient.exe",
  "gameDir": "$game_json",
  "launchArgs": "   -nolog -sleep-ms=4000   ",
  "language": "en",
  "discord": "",
  "telegram": "",
  "vk": "",
  "shop": ""
}
EOF

# ---- the content server: the folder is up to date, so Play becomes enabled ----------
ROOT="$E2E_TMP/content"
publish_client "$GAME" "$ROOT" --copy >/dev/null || fail "kest-publish failed"
grep -q '"RustClient.exe"' "$ROOT/manifest.json" || fail "manifest: $(cat "$ROOT/manifest.json")"
start_nginx "$ROOT"

# ---- the window -----------------------------------------------------------------------
start_xvfb
# The player's launcher, downloaded under another name.
mkdir -p "$E2E_TMP/Downloads"
if [ "$KEST_TARGET" = windows ]; then L="$E2E_TMP/Downloads/KestLauncher (1).exe"; else L="$E2E_TMP/Downloads/kestlauncher (1)"; fi
cp "$KEST_BIN" "$L"
exec_program "$L" >"$E2E_TMP/window.out" 2>"$E2E_TMP/window.err" &
window=$!
E2E_PIDS+=($window)
wait_for_window 180 || fail "no window: $(cat "$E2E_TMP/window.err")"
wid=$(xdotool search --name "^${WINDOW_TITLE}\$" | head -n 1)
[ -n "$wid" ] || fail "window id not found"

# Play is enabled once the first update check has finished without an error. The
# button sits at the left of the main row; click it until the window goes away
# (a click on the still disabled button does nothing).
eval "$(xdotool getwindowgeometry --shell "$wid")"
play_x=$((X + ${PLAY_X:-184}))
play_y=$((Y + ${PLAY_Y:-214}))
for _ in $(seq 120); do
  xwininfo -id "$wid" >/dev/null 2>&1 || break
  xdotool mousemove "$play_x" "$play_y" click 1 2>/dev/null || true
  sleep 0.5
done
xwininfo -id "$wid" >/dev/null 2>&1 && {
  import -window root "$E2E_TMP/screen.png" 2>/dev/null || true
  fail "the window stayed open after Play (screenshot: $E2E_TMP/screen.png): $(cat "$E2E_TMP/window.err")"
}

# The window process ends right after starting the helper.
for _ in $(seq 200); do
  kill -0 "$window" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$window" 2>/dev/null && fail "the window process is still running"
set +e
wait "$window"
status=$?
set -e
[ "$status" = 0 ] || fail "the window process exited $status: $(cat "$E2E_TMP/window.err")"

# The settings were saved with the trimmed options.
grep -qF '"launchArgs": "-nolog -sleep-ms=4000"' "$DATA_DIR/config.json" || fail "settings: $(cat "$DATA_DIR/config.json")"
# The helper is a copy of the launcher under the canonical name in the game folder.
cmp -s "$GAME/kestlauncher.exe" "$KEST_BIN" || fail "no launch helper in the game folder"
[ ! -e "$GAME/kestlauncher.exe.tmp" ] || fail "the helper's temporary copy was left"

# The helper started the client in the game folder with the options, and waits.
for _ in $(seq 300); do
  grep -qx begin "$E2E_TMP/client.log" 2>/dev/null && break
  sleep 0.1
done
grep -qx begin "$E2E_TMP/client.log" 2>/dev/null || fail "the client did not start"
if [ "$KEST_TARGET" = windows ]; then
  grep -qx 'arg=-nolog' "$E2E_TMP/client.log" || fail "client log: $(cat "$E2E_TMP/client.log")"
  grep -qx 'arg=-sleep-ms=4000' "$E2E_TMP/client.log" || fail "client log: $(cat "$E2E_TMP/client.log")"
  helper_pattern='kestlauncher.exe'
else
  grep -qx 'arg=-nolog -sleep-ms=4000' "$E2E_TMP/client.log" || fail "client log: $(cat "$E2E_TMP/client.log")"
  helper_pattern="$GAME/kestlauncher.exe"
fi
cwd=$(sed -n 's/^cwd=//p' "$E2E_TMP/client.log")
[ "$cwd" = "$(win "$GAME")" ] || fail "client working folder: $cwd"

# While the client runs, the helper waits for it; it ends after the client.
helper=$(pgrep -n -f -- "$helper_pattern.*--launch-game" || true)
[ -n "$helper" ] || fail "no helper process while the client runs"
E2E_PIDS+=("$helper")
grep -qx end "$E2E_TMP/client.log" && fail "the client ended too early for this check"
for _ in $(seq 300); do
  kill -0 "$helper" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$helper" 2>/dev/null && fail "the helper outlived the client"
grep -qx end "$E2E_TMP/client.log" || fail "the helper ended before the client"
echo "play: ok"
