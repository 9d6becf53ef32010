#!/usr/bin/env bash
# The launcher replaces its own executable: a build of this version (KEST_VERSION
# from the build, 1.2.5 say) started in the window mode against a content server
# (nginx on the Russia mirror's loopback address) that offers the next one (1.2.6)
# puts the new build in place, starts it and ends; the new build opens its window; the next start deletes the backup. An offer whose MD5 is
# wrong leaves the executable alone and the window opens with the reason on
# standard error. The content is signed with the build's publisher key; an
# offered build whose own signature does not verify is refused the same way.
source "$(dirname "$0")/lib/common.bash" || exit 1
source "$(dirname "$0")/lib/content.bash" || exit 1
# A loopback of its own: the launcher asks 127.0.0.1:9080, the local deployment's
# Russia mirror, and other tests serve there too.
content_enter_netns "$@"
source "$(dirname "$0")/lib/self_update.bash" || exit 1
isolate_launcher
use_target_data_dir
cd "$E2E_TMP"

APP="$E2E_TMP/app"
LAUNCHER_PGREP="$APP/"
T="$APP/$exe_name"
B="$DATA_DIR/kestlauncher.exe.old"
mkdir -p "$APP" "$DATA_DIR"

# ---- the two builds ------------------------------------------------------------------
make_builds
grep -q -a -P "(?<![0-9.])\Q$KEST_VERSION\E\x00" "$E2E_TMP/build-$KEST_NEXT_VERSION" && fail "version text still in the $KEST_NEXT_VERSION build"

# ---- the content server: kest-publish offers the next version's build -----------
offer_build "$E2E_TMP/build-$KEST_NEXT_VERSION"
cmp -s "$ROOT/launcher/kestlauncher.exe" "$E2E_TMP/build-$KEST_NEXT_VERSION" || fail "kest-publish did not place the build"
grep -q "\"version\": *\"$KEST_NEXT_VERSION\"" "$ROOT/config.json" || fail "config: $(cat "$ROOT/config.json")"
start_nginx "$ROOT"

start_xvfb

# ---- 1. the newer build replaces the running one --------------------------------------
put_build "$E2E_TMP/build-$KEST_VERSION" "$T"
# The digest in upper case: the launcher compares it lower-cased.
sum=$(md5sum < "$E2E_TMP/build-$KEST_NEXT_VERSION" | cut -d' ' -f1)
grep -q "\"$sum\"" "$ROOT/config.json" || fail "config: $(cat "$ROOT/config.json")"
sed -i "s/\"$sum\"/\"$(echo "$sum" | tr a-f A-F)\"/" "$ROOT/config.json"
sign_by_hand "$ROOT/config.json"   # an edited configuration is signed again, as an operator would
set +e
run_program "$T" >"$E2E_TMP/first.out" 2>"$E2E_TMP/first.err"
status=$?
set -e
[ "$status" = 0 ] || fail "the $KEST_VERSION launcher exited $status: $(cat "$E2E_TMP/first.err")"
# It opened no window of its own: the restarted newer build opens one.
new_pid=$(window_pid "KEST RUST — Launcher $KEST_NEXT_VERSION" 180) ||
  fail "the new build opened no window: $(cat "$E2E_TMP/first.err"; ls -la "$APP" "$DATA_DIR"; cmp "$T" "$E2E_TMP/build-$KEST_NEXT_VERSION"; xwininfo -root -tree | grep -i kest)"
E2E_PIDS+=("$new_pid")
xwininfo -name "$WINDOW_TITLE" >/dev/null 2>&1 && fail "a $KEST_VERSION window is open"
cmp -s "$T" "$E2E_TMP/build-$KEST_NEXT_VERSION" || fail "the executable was not replaced"
for left in "$APP/$exe_name.new" "$APP/kestlauncher.exe.new" "$APP/kestlauncher.exe.swap" "$APP/kestlauncher.exe.old"; do
  [ ! -e "$left" ] || fail "left behind: $left"
done
grep -q "GET /launcher/kestlauncher.exe" "$E2E_TMP/nginx/access.log" || fail "no download in the access log"
grep -q "KestLauncher/$KEST_VERSION" "$E2E_TMP/nginx/access.log" || fail "the old build's user agent is not in the access log"
grep -q "self-update skipped" "$E2E_TMP/first.err" && fail "unexpected: $(cat "$E2E_TMP/first.err")"

# The backup B holds the previous build while it runs. Windows keeps a running
# image from being deleted, so there B survives the clean-up after the swap;
# Linux, and Wine on it, let the clean-up delete it at once. Either way the next
# start must leave none: make sure there is one to find.
if [ -e "$B" ]; then
  cmp -s "$B" "$E2E_TMP/build-$KEST_VERSION" || fail "the backup is not the previous build"
  planted=no
else
  cp "$E2E_TMP/build-$KEST_VERSION" "$B"
  planted=yes
fi
echo leftover > "$DATA_DIR/update.exe.old"
end_launcher "$new_pid" "KEST RUST — Launcher $KEST_NEXT_VERSION"

# ---- 2. the next start deletes the backup ------------------------------------------
exec_program "$T" >"$E2E_TMP/second.out" 2>"$E2E_TMP/second.err" &
second=$!
E2E_PIDS+=($second)
second_pid=$(window_pid "KEST RUST — Launcher $KEST_NEXT_VERSION" 180) || fail "the second start opened no window: $(cat "$E2E_TMP/second.err")"
E2E_PIDS+=("$second_pid")
[ ! -e "$B" ] || fail "the backup survived the next start (planted: $planted): $(ls -la "$DATA_DIR"; cat "$E2E_TMP/second.err")"
[ ! -e "$DATA_DIR/update.exe.old" ] || fail "update.exe.old survived the next start"
[ ! -s "$E2E_TMP/second.err" ] || ! grep -q "self-update skipped" "$E2E_TMP/second.err" ||
  fail "the second start said: $(cat "$E2E_TMP/second.err")"
end_launcher "$second_pid" "KEST RUST — Launcher $KEST_NEXT_VERSION"
wait "$second" 2>/dev/null || true

# ---- 3. a wrong MD5 leaves the executable alone ---------------------------------------
put_build "$E2E_TMP/build-$KEST_VERSION" "$T"
sed -i 's/"md5": *"[0-9A-Fa-f]*"/"md5": "00000000000000000000000000000000"/' "$ROOT/config.json"
grep -q '"md5": "00000000000000000000000000000000"' "$ROOT/config.json" || fail "config: $(cat "$ROOT/config.json")"
sign_by_hand "$ROOT/config.json"
exec_program "$T" >"$E2E_TMP/third.out" 2>"$E2E_TMP/third.err" &
third=$!
E2E_PIDS+=($third)
third_pid=$(window_pid "$WINDOW_TITLE" 180) || fail "no window after the refused offer: $(cat "$E2E_TMP/third.err")"
E2E_PIDS+=("$third_pid")
grep -qxF "self-update skipped: Ошибка загрузки лаунчера: md5 не совпал" "$E2E_TMP/third.err" ||
  fail "standard error: $(cat "$E2E_TMP/third.err")"
cmp -s "$T" "$E2E_TMP/build-$KEST_VERSION" || fail "the executable changed"
[ ! -e "$APP/$exe_name.new" ] && [ ! -e "$APP/kestlauncher.exe.new" ] || fail "a staged file was left"
end_launcher "$third_pid" "$WINDOW_TITLE"
wait "$third" 2>/dev/null || true

# ---- 4. a build that is not the one the publisher signed is not installed -------------
# The configuration (signed again) carries the digest of a changed build, but the
# build's own signature is the publisher's one of the genuine build.
put_build "$E2E_TMP/build-$KEST_VERSION" "$T"
cp "$E2E_TMP/build-$KEST_NEXT_VERSION" "$E2E_TMP/build-$KEST_NEXT_VERSION-changed"
printf 'changed' >>"$E2E_TMP/build-$KEST_NEXT_VERSION-changed"
cp "$E2E_TMP/build-$KEST_NEXT_VERSION-changed" "$ROOT/launcher/kestlauncher.exe"
sum=$(md5sum <"$E2E_TMP/build-$KEST_NEXT_VERSION-changed" | cut -d' ' -f1)
sed -i 's/"md5": *"[0-9A-Fa-f]*"/"md5": "'"$sum"'"/' "$ROOT/config.json"
sign_by_hand "$ROOT/config.json"
exec_program "$T" >"$E2E_TMP/fourth.out" 2>"$E2E_TMP/fourth.err" &
fourth=$!
E2E_PIDS+=($fourth)
fourth_pid=$(window_pid "$WINDOW_TITLE" 180) || fail "no window after the refused build: $(cat "$E2E_TMP/fourth.err")"
E2E_PIDS+=("$fourth_pid")
grep -qxF "self-update skipped: Ошибка загрузки лаунчера: подпись не прошла проверку (документ не совпадает с подписью)" \
  "$E2E_TMP/fourth.err" || fail "standard error: $(cat "$E2E_TMP/fourth.err")"
cmp -s "$T" "$E2E_TMP/build-$KEST_VERSION" || fail "the executable changed"
[ ! -e "$APP/$exe_name.new" ] && [ ! -e "$APP/kestlauncher.exe.new" ] || fail "a staged file was left"
end_launcher "$fourth_pid" "$WINDOW_TITLE"
echo "self_update: ok"
