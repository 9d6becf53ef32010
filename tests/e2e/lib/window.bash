# Shared by the window tests (tests/e2e/window_*.sh): a private X server, the launcher
# in the background, and what the X server tells about its window. Sourced, not run.
source "$(dirname "${BASH_SOURCE[0]}")/common.bash"

# The GPU drivers (Mesa's DRI driver, lavapipe) are loaded with dlopen and unloaded
# before the process ends; what they keep in their own globals then shows up as leaks
# of "<unknown module>" that no suppression can name. Leaks are the unit tests' job.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

SCREENSHOTS="$KEST_BUILD/screenshots"
WINDOW_LAUNCHER_PID=
# Under Wine the window tests use a prefix of their own, because they change its
# settings (Direct3D renderer, DPI); they take turns on it.
WINDOW_PREFIX="$KEST_BUILD/wineprefix-window"

window_cleanup() {
  if [ -n "$WINDOW_LAUNCHER_PID" ]; then kill "$WINDOW_LAUNCHER_PID" 2>/dev/null || true; fi
  if [ "$KEST_TARGET" = windows ]; then WINEPREFIX="$WINDOW_PREFIX" wineserver -k 2>/dev/null || true; fi
  e2e_cleanup
}
trap window_cleanup EXIT

if [ "$KEST_TARGET" = windows ]; then
  mkdir -p "$KEST_BUILD"
  exec 8>"$WINDOW_PREFIX.tests.lock"
  flock -w 500 8 || fail "another window test kept the Wine prefix for 500 s"
fi

# A private X server large enough for the window at 150 %, kept alive between clients
# (-noreset) so that root properties set before the launcher starts survive.
start_window_display() {
  local pid
  Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp -noreset 9>"$E2E_TMP/display" >"$E2E_TMP/xvfb.log" 2>&1 &
  pid=$!
  E2E_PIDS+=("$pid")
  for _ in $(seq 100); do
    if [ -s "$E2E_TMP/display" ]; then
      export DISPLAY=":$(head -n 1 "$E2E_TMP/display")"
      xdpyinfo >/dev/null 2>&1 && return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "Xvfb did not start: $(cat "$E2E_TMP/xvfb.log")"
}

# `reg` inside the window tests' prefix (created on first use).
wine_reg() {
  "$KEST_SOURCE/scripts/wine-run" "$WINDOW_PREFIX" reg "$@" >"$E2E_TMP/reg.out" 2>&1 </dev/null
}

# The prefix as Wine makes it: OpenGL for Direct3D, 96 DPI, no launcher data.
reset_wine_prefix() {
  wine_reg delete 'HKCU\Software\Wine\Direct3D' /v renderer /f || true
  wine_reg delete 'HKCU\Control Panel\Desktop' /v LogPixels /f || true
  rm -rf "$(wine_data_dir "$WINDOW_PREFIX")"
}

# Wine sets LOCALAPPDATA itself, from the prefix's user profile.
debug_log() {
  if [ "$KEST_TARGET" = windows ]; then echo "$(wine_data_dir "$WINDOW_PREFIX")/kest-debug.log"; else echo "$DATA_DIR/kest-debug.log"; fi
}

# Starts the window-mode launcher in the background: launch_window [NAME=VALUE...]
launch_window() {
  if [ "$KEST_TARGET" = windows ]; then
    # A fresh Wine session: it reads the settings just written, and its desktop takes
    # the size of this X screen (a session begun without one stays at 1024 × 768 and
    # clips the pointer to that).
    WINEPREFIX="$WINDOW_PREFIX" wineserver -k 2>/dev/null || true
    env "$@" "$KEST_SOURCE/scripts/wine-run" "$WINDOW_PREFIX" "$KEST_BIN" \
      >"$E2E_TMP/launcher.out" 2>"$E2E_TMP/launcher.err" </dev/null &
  else
    env "$@" "$KEST_BIN" >"$E2E_TMP/launcher.out" 2>"$E2E_TMP/launcher.err" </dev/null &
  fi
  WINDOW_LAUNCHER_PID=$!
}

launcher_report() {
  echo "launcher stderr: $(tail -c 2000 "$E2E_TMP/launcher.err" 2>/dev/null)"
  echo "debug log: $(cat "$(debug_log)" 2>/dev/null)"
}

# Waits (bounded) until the window is mapped; sets WIN_ID, WIN_X, WIN_Y, WIN_W, WIN_H.
wait_for_mapped_window() {
  local seconds=$1 info
  for _ in $(seq $((seconds * 5))); do
    if info=$(xwininfo -name "$WINDOW_TITLE" 2>/dev/null) && grep -q "Map State: IsViewable" <<<"$info"; then
      read_window_geometry
      return 0
    fi
    kill -0 "$WINDOW_LAUNCHER_PID" 2>/dev/null || fail "the launcher ended without a window. $(launcher_report)"
    sleep 0.2
  done
  fail "no window \"$WINDOW_TITLE\" after $seconds s. $(launcher_report)"
}

read_window_geometry() {
  local info
  info=$(xwininfo -name "$WINDOW_TITLE")
  WIN_ID=$(awk '/Window id:/ {print $4}' <<<"$info")
  WIN_X=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
  WIN_Y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
  WIN_W=$(awk '/Width:/ {print $2}' <<<"$info")
  WIN_H=$(awk '/Height:/ {print $2}' <<<"$info")
}

# Size, no decorations (Motif hints: the decorations flag set, no decoration asked
# for) and a fixed size for the window manager (minimum = maximum).
check_window_frame() {
  local w=$1 h=$2 props motif
  [ "$WIN_W" = "$w" ] && [ "$WIN_H" = "$h" ] || fail "window is ${WIN_W}x${WIN_H}, expected ${w}x${h}"
  props=$(xprop -id "$WIN_ID")
  motif=$(sed -n 's/^_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = //p' <<<"$props")
  [ -n "$motif" ] || fail "no _MOTIF_WM_HINTS on the window"
  IFS=', ' read -r -a fields <<<"$motif"
  (( fields[0] & 2 )) || fail "Motif hints do not set decorations: $motif"
  (( fields[2] == 0 )) || fail "the window asks for decorations: $motif"
  grep -q "program specified minimum size: $w by $h" <<<"$props" || fail "minimum size is not ${w}x${h}: $props"
  grep -q "program specified maximum size: $w by $h" <<<"$props" || fail "maximum size is not ${w}x${h}: $props"
}

# Saves the window's part of the screen as $SCREENSHOTS/NAME.png once it shows a
# picture (bounded wait): not one flat colour, and many colours.
save_screenshot() {
  local name=$1 file="$SCREENSHOTS/$1.png" stats spread colours
  mkdir -p "$SCREENSHOTS"
  for _ in $(seq 50); do
    import -window root -crop "${WIN_W}x${WIN_H}+${WIN_X}+${WIN_Y}" +repage "$file" 2>/dev/null || true
    if [ -s "$file" ]; then
      stats=$(convert "$file" -format "%[fx:standard_deviation] %k" info:)
      read -r spread colours <<<"$stats"
      if awk -v s="$spread" -v c="$colours" 'BEGIN { exit !(s > 0.03 && c > 500) }'; then
        echo "screenshot $file: spread $spread, $colours colours"
        return 0
      fi
    fi
    sleep 0.2
  done
  fail "the window stays blank (spread ${spread:-?}, ${colours:-?} colours): $file"
}

# Clicks at a point of the window given in logical points.
click_points() {
  local x=$1 y=$2 scale=${3:-1}
  xdotool mousemove "$(awk -v a="$WIN_X" -v p="$x" -v s="$scale" 'BEGIN { printf "%d", a + p * s }')" \
    "$(awk -v a="$WIN_Y" -v p="$y" -v s="$scale" 'BEGIN { printf "%d", a + p * s }')"
  sleep 0.2
  xdotool click 1
}

# The close button of the title strip: 30 × 26 points, 10 points from the right edge.
click_close_button() { click_points $((1020 - 10 - 15)) 18 "${1:-1}"; }

# Waits (bounded) for the launcher to end and checks its exit status.
expect_launcher_exit() {
  local seconds=$1 expected=$2 status
  for _ in $(seq $((seconds * 5))); do
    kill -0 "$WINDOW_LAUNCHER_PID" 2>/dev/null || break
    sleep 0.2
  done
  kill -0 "$WINDOW_LAUNCHER_PID" 2>/dev/null && fail "the launcher is still running $seconds s after the close click"
  set +e
  wait "$WINDOW_LAUNCHER_PID"
  status=$?
  set -e
  WINDOW_LAUNCHER_PID=
  [ "$status" = "$expected" ] || fail "the launcher exited with $status, expected $expected. $(launcher_report)"
}

# The debug log holds exactly these lines, in this order (each a grep -E pattern),
# besides the start-up check's "self-update skipped: ..." line, which depends on
# whether a content server answers here (tests/e2e/splash.sh checks it).
expect_debug_log() {
  local log actual
  log=$(debug_log)
  actual=$(grep -v '^self-update skipped: ' "$log" 2>/dev/null || true)
  [ "$(wc -l <<<"$actual")" = "$#" ] || fail "debug log has other lines than expected: $actual"
  local i=1 pattern
  for pattern in "$@"; do
    sed -n "${i}p" <<<"$actual" | grep -qE "$pattern" || fail "debug log line $i is not /$pattern/: $actual"
    i=$((i + 1))
  done
}

# Prepares a launch: a private X server, a private data folder (host) or a clean
# shared prefix (Wine).
prepare_launch() {
  isolate_launcher
  cd "$E2E_TMP"
  start_window_display
  if [ "$KEST_TARGET" = windows ]; then reset_wine_prefix; fi
}
