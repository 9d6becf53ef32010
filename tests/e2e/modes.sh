#!/usr/bin/env bash
# The command-line modes of the whole program: update helper exit statuses and the
# one-window-per-session rule.
source "$(dirname "$0")/lib/common.bash"
isolate_launcher
cd "$E2E_TMP"
# The display comes first: under Wine, the first program of a session fixes whether
# that session has one.
start_xvfb

# A folder that does not exist: the run reports its error and the status is 1.
set +e
launcher --update-game --game-dir /nonexistent 2>"$E2E_TMP/err1"
status=$?
set -e
[ "$status" = 1 ] || fail "update helper for /nonexistent exited $status"
[ -s "$E2E_TMP/err1" ] || fail "update helper for /nonexistent wrote no error line"

# One window per session: a second start exits 0 with the line, the first stays.
launcher >"$E2E_TMP/first.out" 2>&1 &
first=$!
E2E_PIDS+=($first)
wait_for_window 90 || fail "the first launcher opened no window: $(cat "$E2E_TMP/first.out")"
set +e
launcher 2>"$E2E_TMP/second.err"
status=$?
set -e
[ "$status" = 0 ] || fail "second start exited $status"
grep -qxF "KestLauncher already running" "$E2E_TMP/second.err" || fail "second start said: $(cat "$E2E_TMP/second.err")"
kill -0 "$first" 2>/dev/null || fail "the first launcher ended"
xwininfo -name "$WINDOW_TITLE" >/dev/null || fail "the first window is gone"
echo "modes: ok"
