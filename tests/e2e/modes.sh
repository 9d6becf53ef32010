#!/usr/bin/env bash
# The command-line modes of the whole program: update helper exit statuses and the
# one-window-per-session rule.
source "$(dirname "$0")/lib/common.bash"
source "$(dirname "$0")/lib/content.bash"
# A loopback of its own: the launchers below ask the built-in mirrors, where a demo
# or another test may serve.
content_enter_netns "$@"
isolate_launcher
cd "$E2E_TMP"
# The display comes first: under Wine, the first program of a session fixes whether
# that session has one.
start_xvfb

# --help and --version print on standard output and exit 0, without a window, a
# run or a data folder.
launcher --help >"$E2E_TMP/help.out" 2>"$E2E_TMP/help.err" || fail "--help exited $?: $(cat "$E2E_TMP/help.err")"
grep -q '^Usage:' "$E2E_TMP/help.out" || fail "--help printed: $(cat "$E2E_TMP/help.out")"
grep -q -- '--update-game \[--game-dir DIR\]' "$E2E_TMP/help.out" || fail "--help printed: $(cat "$E2E_TMP/help.out")"
launcher --version >"$E2E_TMP/version.out" 2>"$E2E_TMP/version.err" ||
  fail "--version exited $?: $(cat "$E2E_TMP/version.err")"
grep -qx 'kestlauncher 1.2.5' "$E2E_TMP/version.out" || fail "--version printed: $(cat "$E2E_TMP/version.out")"
grep -qx 'mirror ru: http://127.0.0.1:9080' "$E2E_TMP/version.out" || fail "--version printed: $(cat "$E2E_TMP/version.out")"
grep -q '^publisher key: RW' "$E2E_TMP/version.out" || fail "--version printed: $(cat "$E2E_TMP/version.out")"
[ ! -e "$DATA_DIR" ] || fail "--help or --version made the data folder"

# A folder that does not exist, with no content server: the run reports its error,
# the status is 1 and nothing is created.
missing="$E2E_TMP/missing/game"
set +e
launcher --update-game --game-dir "$(target_path "$missing")" 2>"$E2E_TMP/err1"
status=$?
set -e
[ "$status" = 1 ] || fail "update helper for a missing folder exited $status"
[ -s "$E2E_TMP/err1" ] || fail "update helper for a missing folder wrote no error line"
grep -q "Нет связи с сервером обновлений" "$E2E_TMP/err1" || fail "update helper said: $(cat "$E2E_TMP/err1")"
[ ! -e "$missing" ] || fail "the failed run created the game folder"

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
