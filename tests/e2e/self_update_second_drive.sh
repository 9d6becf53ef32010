#!/usr/bin/env bash
# A launcher that lives on another drive than its data folder, as players keep
# it ("D:\Лаунчер KEST\kestlauncher.exe", the data folder on C:):
# 1. offered a newer build, it puts the build in place on D:, restarts into it,
#    and the next start leaves nothing of the replacement in either place;
# 2. offered a version that the served executable does not carry (the server's
#    configuration says 1.2.6, the build reports 1.2.5: the next version and
#    this one, from the build), it updates itself once, then opens its window
#    instead of updating again at every start.
source "$(dirname "$0")/lib/common.bash" || exit 1
source "$(dirname "$0")/lib/content.bash" || exit 1
content_enter_netns "$@"
source "$(dirname "$0")/lib/self_update.bash" || exit 1
add_second_drive 512m
isolate_launcher
# Under Wine the data folder is the prefix's own: on C:.
use_target_data_dir
cd "$E2E_TMP"

app_rel="Лаунчер KEST"
APP=$(d_host_path "$app_rel")
T="$APP/$exe_name"
LAUNCHER_PGREP=$exe_name
mkdir -p "$APP" "$DATA_DIR"
[ "$(stat -c %d "$APP")" != "$(stat -c %d "$DATA_DIR")" ] || fail "the launcher and its data folder share a file system"

# ---- the two builds and the content server --------------------------------------------
make_builds
offer_build "$E2E_TMP/build-$KEST_NEXT_VERSION"
start_nginx "$ROOT"
start_xvfb

# The launcher at T as the player starts it, by its path on D:.
T_TARGET=$(d_path "$app_rel/$exe_name")

launcher_gets() { grep -c "GET /launcher/kestlauncher.exe HTTP" "$E2E_TMP/nginx/access.log" || true; }

# Nothing of a replacement beside the executable on D: or in the data folder on C:.
expect_no_leftovers() {
  local left
  for left in "$APP/$exe_name.new" "$APP/kestlauncher.exe.new" "$APP/kestlauncher.exe.swap" \
              "$APP/kestlauncher.exe.old" "$APP/$exe_name.old" "$DATA_DIR/kestlauncher.exe.old"; do
    [ ! -e "$left" ] || fail "$1: left behind: $left"
  done
}

# ---- 1. the newer build replaces the launcher on D: and runs ------------------------
put_build "$E2E_TMP/build-$KEST_VERSION" "$T"
set +e
run_program "$T_TARGET" >"$E2E_TMP/first.out" 2>"$E2E_TMP/first.err"
status=$?
set -e
[ "$status" = 0 ] || fail "the $KEST_VERSION launcher exited $status: $(cat "$E2E_TMP/first.err")"
new_pid=$(window_pid "KEST RUST — Launcher $KEST_NEXT_VERSION" 180) ||
  fail "the new build opened no window: $(cat "$E2E_TMP/first.err"; ls -la "$APP" "$DATA_DIR")"
E2E_PIDS+=("$new_pid")
cmp -s "$T" "$E2E_TMP/build-$KEST_NEXT_VERSION" || fail "the executable on D: was not replaced"
grep -q "self-update skipped" "$E2E_TMP/first.err" && fail "unexpected: $(cat "$E2E_TMP/first.err")"
[ "$(launcher_gets)" = 1 ] || fail "$(launcher_gets) downloads of the launcher"
end_launcher "$new_pid" "KEST RUST — Launcher $KEST_NEXT_VERSION"

# The next start cleans up whatever the running image kept alive, in both places.
exec_program "$T_TARGET" >"$E2E_TMP/second.out" 2>"$E2E_TMP/second.err" &
E2E_PIDS+=($!)
second_pid=$(window_pid "KEST RUST — Launcher $KEST_NEXT_VERSION" 180) || fail "the second start opened no window: $(cat "$E2E_TMP/second.err")"
E2E_PIDS+=("$second_pid")
expect_no_leftovers "the next start"
[ "$(launcher_gets)" = 1 ] || fail "the $KEST_NEXT_VERSION build downloaded itself again"
end_launcher "$second_pid" "KEST RUST — Launcher $KEST_NEXT_VERSION"
echo "self_update_second_drive: the launcher on D: updated itself"

# ---- 2. an offer the served build does not carry: one update, then the window --------
# The configuration still offers the next version, but the file served is this
# version's build.
# Published (and signed) as an operator would do it by mistake.
offer_build "$E2E_TMP/build-$KEST_VERSION"
sum=$(md5sum < "$E2E_TMP/build-$KEST_VERSION" | cut -d' ' -f1)
grep -q "\"$sum\"" "$ROOT/config.json" || fail "config: $(cat "$ROOT/config.json")"
cmp -s "$ROOT/launcher/kestlauncher.exe" "$E2E_TMP/build-$KEST_VERSION" || fail "the $KEST_VERSION build is not served"
put_build "$E2E_TMP/build-$KEST_VERSION" "$T"
rm -f "$DATA_DIR/self-update.json"
before=$(launcher_gets)
exec_program "$T_TARGET" >"$E2E_TMP/loop.out" 2>"$E2E_TMP/loop.err" &
E2E_PIDS+=($!)
loop_pid=$(window_pid "$WINDOW_TITLE" 180) ||
  fail "no window after the repeated offer: $(cat "$E2E_TMP/loop.err"; ls -la "$APP" "$DATA_DIR")"
E2E_PIDS+=("$loop_pid")
# A launcher caught in the loop would go on downloading and restarting; give it
# the time for a few more rounds.
sleep 5
after=$(launcher_gets)
[ $((after - before)) = 1 ] || fail "$((after - before)) downloads of the launcher, expected one"
xwininfo -name "$WINDOW_TITLE" >/dev/null 2>&1 || fail "the window closed"
cmp -s "$T" "$E2E_TMP/build-$KEST_VERSION" || fail "the executable is not the served build"
[ -s "$DATA_DIR/self-update.json" ] || fail "the installed offer was not kept"
grep -q "\"$KEST_NEXT_VERSION\"" "$DATA_DIR/self-update.json" || fail "self-update.json: $(cat "$DATA_DIR/self-update.json")"
reason="self-update skipped: Лаунчер $KEST_NEXT_VERSION уже установлен, но сообщает версию $KEST_VERSION: повторное обновление пропущено"
# The start after the one update says why in the debug log, once: no start after
# it updated again.
[ "$(grep -cxF "$reason" "$DATA_DIR/kest-debug.log" || true)" = 1 ] ||
  fail "debug log: $(cat "$DATA_DIR/kest-debug.log" 2>/dev/null)"
if [ "$KEST_TARGET" = posix ]; then
  # The restarted process writes to the standard error it was given.
  grep -qxF "$reason" "$E2E_TMP/loop.err" || fail "standard error: $(cat "$E2E_TMP/loop.err")"
fi
end_launcher "$loop_pid" "$WINDOW_TITLE"
echo "self_update_second_drive: ok"
