# Shared by the whole-program tests. Sourced, not run.
# Env from ctest: KEST_TARGET (posix|windows), KEST_BIN, KEST_BUILD, KEST_SOURCE.
set -euo pipefail

: "${KEST_TARGET:?}" "${KEST_BIN:?}" "${KEST_BUILD:?}" "${KEST_SOURCE:?}"
E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/kest-e2e.XXXXXX")
E2E_PIDS=()
# KEST_VERSION (the launcher's), KEST_NEXT_VERSION and KEST_AFTER_NEXT_VERSION
# (newer, of the same length), made from project(VERSION) by cmake/version.cmake.
source "$KEST_BUILD/generated/version.env"
WINDOW_TITLE="KEST RUST — Launcher $KEST_VERSION"

e2e_cleanup() {
  local p
  for p in "${E2E_PIDS[@]:-}"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$E2E_TMP"
}
trap e2e_cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# A private X server; sets DISPLAY.
start_xvfb() {
  local n
  for _ in 1 2 3 4 5; do
    n=$((100 + RANDOM % 800))
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -noreset >"$E2E_TMP/xvfb.log" 2>&1 &
    E2E_PIDS+=($!)
    export DISPLAY=":$n"
    for _ in $(seq 100); do
      xdpyinfo >/dev/null 2>&1 && return 0
      sleep 0.05
    done
  done
  fail "Xvfb did not start"
}

# Per-test data, lock and temporary folders. On Windows, Wine maps / to Z:.
isolate_launcher() {
  mkdir -p "$E2E_TMP/appdata" "$E2E_TMP/runtime" "$E2E_TMP/home"
  chmod 700 "$E2E_TMP/runtime"
  export LOCALAPPDATA="$E2E_TMP/appdata"
  export XDG_RUNTIME_DIR="$E2E_TMP/runtime"
  export HOME="$E2E_TMP/home"
  unset APPDATA XDG_DATA_HOME || true
  if [ "$KEST_TARGET" = windows ]; then
    export LOCALAPPDATA="Z:${E2E_TMP//\//\\}\\appdata"
  else
    # The launcher's temporaries too (Wine gives its programs the prefix's own).
    mkdir -p "$E2E_TMP/tmp"
    export TMPDIR="$E2E_TMP/tmp"
  fi
  DATA_DIR="$E2E_TMP/appdata/KestLauncher"
}

# The Wine prefix of the whole-program tests: one of their own, so a window test never
# meets a Wine session that the headless unit tests started without a display.
# A script that brings its own prefix sets KEST_WINE_PREFIX.
E2E_WINEPREFIX="${KEST_WINE_PREFIX:-$KEST_BUILD/wineprefix-e2e}"
if [ "$KEST_TARGET" = windows ] && [ -z "${KEST_WINE_PREFIX:-}" ]; then
  WINEPREFIX="$E2E_WINEPREFIX" wineserver -k 2>/dev/null || true
fi

# A program of the target under test (PATH as the target takes it), natively or
# under Wine in the tests' prefix, in place of the calling shell: started as
# `exec_program PATH [ARGS...] &`, the background job's process id is the
# program's own, the one a test ends or kills.
exec_program() {
  if [ "$KEST_TARGET" = windows ]; then
    exec "$KEST_SOURCE/scripts/wine-run" "$E2E_WINEPREFIX" "$@"
  else
    exec "$@"
  fi
}
# The same in the foreground: run_program PATH [ARGS...]
run_program() { (exec_program "$@"); }

# Runs the launcher (natively or under Wine) in the foreground with the given arguments.
launcher() { run_program "$KEST_BIN" "$@"; }

# Wine gives its programs LOCALAPPDATA and TEMP from the user profile of their
# prefix, whatever the caller's environment says: wine_profile_dir PREFIX, and the
# launcher's data folder there, wine_data_dir PREFIX.
wine_profile_dir() { printf '%s/drive_c/users/%s\n' "$1" "$(id -un)"; }
wine_data_dir() { printf '%s/AppData/Local/KestLauncher\n' "$(wine_profile_dir "$1")"; }

# Waits until a top-level window with the launcher's title exists (bounded); with
# a process id, gives up as soon as that process has ended.
wait_for_window() {
  local seconds=${1:-60} pid=${2:-}
  for _ in $(seq $((seconds * 10))); do
    xwininfo -name "$WINDOW_TITLE" >/dev/null 2>&1 && return 0
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}
