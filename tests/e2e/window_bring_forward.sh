#!/usr/bin/env bash
# A second start brings the running window forward and still exits 0 with the one
# line on standard error. Windows (under Wine): the first window is minimised and
# not in the foreground; after the second start it is restored and in the
# foreground (window-probe asks the desktop), while another program had it before.
# Host: the keyboard focus is taken
# from the window; after the second start the window has it again.
source "$(dirname "$0")/lib/window.bash"
prepare_launch

probe() {
  "$KEST_SOURCE/scripts/wine-run" "$WINDOW_PREFIX" "$KEST_BUILD/tools/window-probe/window-probe.exe" "$@" </dev/null
}
# The state of the first window: "visible=V iconic=I foreground=F" (Wine), the
# focused window's id in decimal (host).
state() {
  if [ "$KEST_TARGET" = windows ]; then probe state "$WINDOW_TITLE" | tr -d '\r'; else xdotool getwindowfocus; fi
}

launch_window
wait_for_mapped_window 150

# Out of the way: minimised and not in the foreground (another program, Wine's
# Notepad, has it), or without the keyboard focus.
if [ "$KEST_TARGET" = windows ]; then
  "$KEST_SOURCE/scripts/wine-run" "$WINDOW_PREFIX" notepad.exe </dev/null >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  for _ in $(seq 100); do [ "$(state)" = "visible=1 iconic=0 foreground=0" ] && break; sleep 0.2; done
  probe minimise "$WINDOW_TITLE" >/dev/null || fail "window-probe found no window"
  away="visible=1 iconic=1 foreground=0"
else
  xdotool windowfocus "$(xwininfo -root | awk '/Window id:/ {print $4}')"
  away=$(xwininfo -root | awk '/Window id:/ {print $4}')
  away=$((away))
fi
for _ in $(seq 50); do [ "$(state)" = "$away" ] && break; sleep 0.2; done
[ "$(state)" = "$away" ] || fail "the first window could not be put out of the way: $(state)"

# The second start.
set +e
if [ "$KEST_TARGET" = windows ]; then
  "$KEST_SOURCE/scripts/wine-run" "$WINDOW_PREFIX" "$KEST_BIN" >"$E2E_TMP/second.out" 2>"$E2E_TMP/second.err" </dev/null
else
  "$KEST_BIN" >"$E2E_TMP/second.out" 2>"$E2E_TMP/second.err" </dev/null
fi
status=$?
set -e
[ "$status" = 0 ] || fail "the second start exited $status: $(cat "$E2E_TMP/second.err")"
grep -qxF "KestLauncher already running" <(tr -d '\r' <"$E2E_TMP/second.err") ||
  fail "the second start said: $(cat "$E2E_TMP/second.err")"

if [ "$KEST_TARGET" = windows ]; then
  forward="visible=1 iconic=0 foreground=1"
else
  forward=$((WIN_ID))
fi
for _ in $(seq 50); do [ "$(state)" = "$forward" ] && break; sleep 0.2; done
[ "$(state)" = "$forward" ] || fail "the first window was not brought forward: $(state), expected $forward"
kill -0 "$WINDOW_LAUNCHER_PID" 2>/dev/null || fail "the first launcher ended"
save_screenshot "bring_forward-$KEST_TARGET"

click_close_button
expect_launcher_exit 30 0
echo "window_bring_forward: ok"
