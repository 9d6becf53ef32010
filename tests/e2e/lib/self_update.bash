# Shared by the self-update tests (self_update*.sh): the build under test and the
# next version of it, a content server that offers a build, and the windows of
# the launchers these start. Sourced after content.bash, once the script runs in
# its own namespace (content_enter_netns). Sourced, not run.

if [ "$KEST_TARGET" = windows ]; then exe_name=kestlauncher.exe; else exe_name=kestlauncher; fi
# The content root the tests' nginx serves.
ROOT="$E2E_TMP/content"

# The two builds: $E2E_TMP/build-$KEST_VERSION, a copy of the build under test,
# and $E2E_TMP/build-$KEST_NEXT_VERSION, the same program with its version text
# changed (the text exists once in the program; nothing else holds a copy of it).
make_builds() {
  cp "$KEST_BIN" "$E2E_TMP/build-$KEST_VERSION"
  OLD=$KEST_VERSION NEW=$KEST_NEXT_VERSION perl -0777 -pe 's/(?<![0-9.])\Q$ENV{OLD}\E\x00/$ENV{NEW}\x00/g' "$KEST_BIN" > "$E2E_TMP/build-$KEST_NEXT_VERSION"
  grep -q -a -P "(?<![0-9.])\Q$KEST_NEXT_VERSION\E\x00" "$E2E_TMP/build-$KEST_NEXT_VERSION" || fail "no version text patched"
  chmod +x "$E2E_TMP/build-$KEST_VERSION" "$E2E_TMP/build-$KEST_NEXT_VERSION"
}

# Puts a build at a launcher's path the way an installer replaces a program,
# copied beside it and renamed over it: put_build BUILD PATH. Writing into the
# file in place can meet "Text file busy" for a moment after the launcher that
# ran it was reaped.
put_build() {
  cp "$1" "$2.copy" && mv -f "$2.copy" "$2"
}

# Publishes a one-file client into ROOT with BUILD offered as the launcher of the
# next version: offer_build BUILD.
offer_build() {
  mkdir -p "$E2E_TMP/client/RustClient_Data"
  echo "client" > "$E2E_TMP/client/RustClient_Data/readme.txt"
  publish_client "$E2E_TMP/client" "$ROOT" --launcher "$(target_path "$1")" \
    --launcher-version "$KEST_NEXT_VERSION" --launcher-name kestlauncher.exe >/dev/null || fail "kest-publish failed"
}

# Waits for a window title; prints the pid of the process that owns it:
# window_pid TITLE [SECONDS]. When the window does not tell, the newest process
# whose command line holds LAUNCHER_PGREP (set by the script) is taken.
window_pid() {
  local title=$1 seconds=${2:-120} pid=
  for _ in $(seq $((seconds * 10))); do
    if xwininfo -name "$title" >/dev/null 2>&1; then
      pid=$(xdotool search --name "^${title}\$" getwindowpid 2>/dev/null | head -n 1 || true)
      [ -n "$pid" ] || pid=$(pgrep -n -f -- "$LAUNCHER_PGREP" || true)
      [ -n "$pid" ] && { echo "$pid"; return 0; }
    fi
    sleep 0.1
  done
  return 1
}

# Ends a launcher that this test started (directly or through its restart):
# end_launcher PID TITLE. Its window may go before the process does (a worker
# still ends its request): the process is waited for, up to a minute, before
# the next step puts another build at its path. A child of this shell that ended
# counts as gone (the caller reaps it); a restarted build, whose parent is init,
# once init has reaped it.
end_launcher() {
  local pid=$1 title=$2 state parent
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 600); do
    read -r _ _ state parent _ 2>/dev/null < "/proc/$pid/stat" || break
    [ "$state" = Z ] && [ "$parent" = "$BASHPID" ] && break
    sleep 0.1
  done
  for _ in $(seq 100); do
    xwininfo -name "$title" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  fail "window $title did not go away"
}
