#!/usr/bin/env bash
# A content server that takes the connection and never answers: the start-up check
# waits for it (until the health probe times out), and meanwhile a splash shows:
# within two seconds of the start under Wine, the logo, the name, the status line
# and a moving bar in a small borderless window. A second start meanwhile exits 0.
# The splash is gone before the main window opens, which then shows why the
# launcher did not update itself (also on standard error and in the debug log).
# The pictures stay in $KEST_BUILD/screenshots.
source "$(dirname "$0")/lib/common.bash" || exit 1
source "$(dirname "$0")/lib/content.bash" || exit 1
# A loopback of its own: the launcher asks 127.0.0.1:9080, the local deployment's
# Russia mirror, and other tests serve there too.
content_enter_netns "$@"
isolate_launcher
use_target_data_dir
cd "$E2E_TMP"
start_xvfb
SHOTS="$KEST_BUILD/screenshots"
mkdir -p "$SHOTS" "$DATA_DIR"
SPLASH_TITLE="KEST RUST"

if [ "$KEST_TARGET" = windows ]; then ext=.exe; else ext=; fi

# The hung mirror. Under Wine it is the first program of the session, so the
# launcher's start below is not Wine's own.
exec_program "$KEST_BUILD/tools/stall-listener/stall-listener$ext" 9080 >"$E2E_TMP/listener.out" 2>&1 </dev/null &
E2E_PIDS+=($!)
for _ in $(seq 300); do grep -q "ready" "$E2E_TMP/listener.out" 2>/dev/null && break; sleep 0.1; done
grep -q "ready" "$E2E_TMP/listener.out" || fail "stall-listener did not start: $(cat "$E2E_TMP/listener.out")"

# mapped TITLE: the window with exactly this title is on screen.
mapped() { xwininfo -name "$1" 2>/dev/null | grep -q "Map State: IsViewable"; }
# shoot TITLE FILE: the window's part of the screen once it shows a picture.
shoot() {
  local title=$1 file=$2 info x y w h stats
  for _ in $(seq 50); do
    info=$(xwininfo -name "$title" 2>/dev/null) || { sleep 0.1; continue; }
    x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
    y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
    w=$(awk '/Width:/ {print $2}' <<<"$info")
    h=$(awk '/Height:/ {print $2}' <<<"$info")
    if import -window root -crop "${w}x${h}+${x}+${y}" +repage "$file" 2>/dev/null; then
      stats=$(convert "$file" -format '%[fx:standard_deviation] %k' info:)
      awk -v s="$stats" 'BEGIN { split(s, v, " "); exit !(v[1] > 0.03 && v[2] > 100) }' && { echo "$w"x"$h"; return 0; }
    fi
    sleep 0.1
  done
  fail "$file stayed blank"
}

# Two times are taken: from the start of the process (which under Wine includes
# Wine's own start of a program, a second or more on a busy machine), and from the
# moment the launcher's check reaches the hung mirror (its first connection), when
# the player is demonstrably left waiting on the network. The second is held to
# two seconds under Wine.
start_ns=$(date +%s%N)
connected_ns=
exec_program "$KEST_BIN" >"$E2E_TMP/launcher.out" 2>"$E2E_TMP/launcher.err" </dev/null &
app=$!
E2E_PIDS+=($app)
for _ in $(seq 1500); do
  if [ -z "$connected_ns" ] && grep -q "connection 1" "$E2E_TMP/listener.out"; then connected_ns=$(date +%s%N); fi
  mapped "$SPLASH_TITLE" && break
  kill -0 "$app" 2>/dev/null || fail "the launcher ended without a splash: $(cat "$E2E_TMP/launcher.err")"
  sleep 0.02
done
mapped "$SPLASH_TITLE" || fail "no splash: $(cat "$E2E_TMP/launcher.err")"
shown_ns=$(date +%s%N)
[ -n "$connected_ns" ] || connected_ns=$shown_ns
echo "splash: on screen $(( (shown_ns - start_ns) / 1000000 )) ms after the start," \
  "$(( (shown_ns - connected_ns) / 1000000 )) ms after the check reached the hung mirror"
grep -q "connection 1" "$E2E_TMP/listener.out" || fail "the launcher never reached the mirror"
mapped "$WINDOW_TITLE" && fail "the main window is open while the splash shows"
if [ "$KEST_TARGET" = windows ]; then
  waited_ms=$(( (shown_ns - connected_ns) / 1000000 ))
  [ "$waited_ms" -le 2000 ] || fail "the splash came $waited_ms ms after the check reached the mirror, not within 2000 ms"
fi
sleep 0.8  # a few frames with the bar moving
size=$(shoot "$SPLASH_TITLE" "$SHOTS/splash-ru-$KEST_TARGET.png")
[ "$size" = 420x236 ] || fail "the splash is $size, not 420x236"

# A second start while the splash shows: exit 0 and the line, the splash stays.
set +e
run_program "$KEST_BIN" >"$E2E_TMP/second.out" 2>"$E2E_TMP/second.err" </dev/null
status=$?
set -e
[ "$status" = 0 ] || fail "the second start exited $status: $(cat "$E2E_TMP/second.err")"
grep -qxF "KestLauncher already running" <(tr -d '\r' <"$E2E_TMP/second.err") ||
  fail "the second start said: $(cat "$E2E_TMP/second.err")"

# The check gives up; the splash goes before the main window comes.
for _ in $(seq 1200); do
  if mapped "$WINDOW_TITLE"; then
    mapped "$SPLASH_TITLE" && fail "the splash is still open beside the main window"
    break
  fi
  kill -0 "$app" 2>/dev/null || fail "the launcher ended: $(cat "$E2E_TMP/launcher.err")"
  sleep 0.1
done
mapped "$WINDOW_TITLE" || fail "no main window after the check: $(cat "$E2E_TMP/launcher.err")"
xwininfo -name "$SPLASH_TITLE" >/dev/null 2>&1 && fail "the splash window still exists"
grep -q "^self-update skipped: .*127.0.0.1:9080" <(tr -d '\r' <"$E2E_TMP/launcher.err") ||
  fail "standard error: $(cat "$E2E_TMP/launcher.err")"
grep -q "^self-update skipped: .*127.0.0.1:9080" "$DATA_DIR/kest-debug.log" ||
  fail "debug log: $(cat "$DATA_DIR/kest-debug.log" 2>/dev/null)"
# The dim line under the main row: the main screen with it.
xdotool mousemove 5 5
sleep 1
shoot "$WINDOW_TITLE" "$SHOTS/main-self-update-skipped-ru-$KEST_TARGET.png" >/dev/null
kill "$app" 2>/dev/null || true
echo "splash: ok"
