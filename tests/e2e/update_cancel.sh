#!/usr/bin/env bash
# Cancel in the real window while the start-up update check downloads from a slow
# nginx: the footer's Cancel stops the run; every file holds its old or its new
# version, the file in flight and those after it stay old, only what came of the
# files in flight stays in the temporary folder, under the names a later run of
# the same version looks for, nothing more is asked of the server, and the
# window stays open. Then closing the window during a run ends the launcher at
# once (status 0) in the same state.
# The pictures (downloading with Cancel, cancelled) stay in $KEST_BUILD/screenshots.
source "$(dirname "$0")/lib/common.bash" || exit 1
source "$(dirname "$0")/lib/content.bash" || exit 1
content_enter_netns "$@"
isolate_launcher
use_target_data_dir
use_target_temp_dir
cd "$E2E_TMP"
start_xvfb
SHOTS="$KEST_BUILD/screenshots"
mkdir -p "$SHOTS"

old=$E2E_TMP/old
new=$E2E_TMP/new
root=$E2E_TMP/root
game=$E2E_TMP/game
bash "$KEST_SOURCE/tools/kest-publish/make-demo-client.sh" "$old" 12 3 4
cp -a "$old" "$new"
for f in "$new"/RustClient_Data/sharedassets*.assets; do head -c "$(stat -c %s "$f")" /dev/urandom >"$f"; done
head -c 7000 /dev/urandom >"$new/BepInEx/plugins/KestCore.dll"
publish_client "$new" "$root" --copy >/dev/null || fail "kest-publish failed"
# Slow enough that each large file takes seconds (four ranged parts of 256 KiB/s).
sed -i 's/^    sendfile on;$/    sendfile on;\n    limit_rate 256k;/' "$root/nginx-server.conf"
grep -q 'limit_rate' "$root/nginx-server.conf" || fail "could not slow the server down"
# nginx logs a request when it ends: a cut one as late as its next paced send
# finds the connection gone. A second log gives each request's end and length
# in seconds, and so when it began.
access_log="$E2E_TMP/nginx/access.log"
timed_log="$E2E_TMP/nginx/timed.log"
sed -i "1i log_format timed '\$msec \$request_time \"\$request\" \$status \$body_bytes_sent';" "$root/nginx-server.conf"
sed -i "s|^    limit_rate 256k;\$|&\n    access_log \"$access_log\";\n    access_log \"$timed_log\" timed;|" "$root/nginx-server.conf"
grep -q 'timed;' "$root/nginx-server.conf" || fail "could not add the timed log"
start_nginx "$root"

allow_old_and_new "$old" "$new"

# Every file holds its old or its new version; the last large file is still old.
check_files() {
  local what=$1
  expect_old_or_new "$what" "$game"
  cmp -s "$old/RustClient_Data/sharedassets3.assets" "$game/RustClient_Data/sharedassets3.assets" ||
    fail "$what: the last large file was downloaded after all"
}
temporaries() { find "$TEMP_DIR" -type f 2>/dev/null | wc -l; }
# Temporaries that are not bytes kept for the next run: "{32 hex}.{0-3}.part"
# (ranges) and "{file}_{32 hex}.kestpart" (one stream), named by file and version.
not_kept() { find "$TEMP_DIR" -type f 2>/dev/null | grep -vE '/([0-9a-f]{32}\.[0-3]\.part|[^/]*_[0-9a-f]{32}\.kestpart)$' || true; }
# Waits until the temporary folder stops changing, then checks it holds only
# kept bytes, some of them.
expect_only_kept() {
  local what=$1 before=x now
  for _ in $(seq 50); do
    now=$(find "$TEMP_DIR" -type f -printf '%f %s\n' 2>/dev/null | sort)
    [ "$now" = "$before" ] && break
    before=$now
    sleep 0.2
  done
  [ -z "$(not_kept)" ] || fail "$what: temporaries that are not kept bytes are left: $(not_kept)"
  [ "$(temporaries)" -gt 0 ] || fail "$what: nothing of the files in flight was kept"
}

json_game=$(target_path "$game" | sed 's/\\/\\\\/g')
mapped() { xwininfo -name "$WINDOW_TITLE" 2>/dev/null | grep -q "Map State: IsViewable"; }
# Starts the launcher on the old game folder and waits until a large file is being
# downloaded (its ranged parts exist); sets app, win_x, win_y.
start_and_wait_for_download() {
  local what=$1 info
  rm -rf "$game" "$DATA_DIR" "$TEMP_DIR" && cp -a "$old" "$game" && mkdir -p "$DATA_DIR"
  printf '{\n  "language": "ru",\n  "gameDir": "%s"\n}' "$json_game" >"$DATA_DIR/config.json"
  : >"$access_log"
  exec_program "$KEST_BIN" >"$E2E_TMP/launcher.out" 2>"$E2E_TMP/launcher.err" </dev/null &
  app=$!
  E2E_PIDS+=($app)
  for _ in $(seq 1200); do mapped && break; kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  mapped || fail "$what: no window: $(cat "$E2E_TMP/launcher.err")"
  info=$(xwininfo -name "$WINDOW_TITLE")
  win_x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
  win_y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
  for _ in $(seq 600); do
    find "$TEMP_DIR" -name '*.part' 2>/dev/null | grep -q . && break
    kill -0 "$app" 2>/dev/null || fail "$what: the launcher ended: $(cat "$E2E_TMP/launcher.err")"
    sleep 0.1
  done
  find "$TEMP_DIR" -name '*.part' 2>/dev/null | grep -q . ||
    fail "$what: no large file was being downloaded: $(cat "$access_log")"
  sleep 0.5
}
click() {
  xdotool mousemove $((win_x + $1)) $((win_y + $2))
  sleep 0.3
  xdotool click 1
}
shoot() {
  local file=$1
  import -window root -crop "1020x580+$win_x+$win_y" +repage "$file" 2>/dev/null || fail "cannot take $file"
}
# The requests nginx logged that the launcher began more than a second after
# one moment and before another (seconds since the epoch, as date +%s.%N prints
# them; the second may be "end"): begun_between FROM TO. The launcher sees a
# click in its next frame: a request begun a second after the click was asked
# after it.
begun_between() { awk -v from="$1" -v to="$2" '$1 - $2 > from + 1 && (to == "end" || $1 - $2 < to)' "$timed_log"; }

# Cancel. The button sits at the right end of the status line (the footer row
# above the bar), at 636..691 x 492..511 points in Russian.
start_and_wait_for_download "cancel"
xdotool mousemove $((win_x + 900)) $((win_y + 300))
sleep 0.5
shoot "$SHOTS/update-downloading-ru-$KEST_TARGET.png"
click 664 501
cancelled_at=$(date +%s.%N)
expect_only_kept "Cancel"
xdotool mousemove $((win_x + 900)) $((win_y + 300))
sleep 3  # time for a run that went on to ask for more
kill -0 "$app" 2>/dev/null || fail "the launcher ended on Cancel: $(cat "$E2E_TMP/launcher.err")"
check_files "cancel"
cancelled="$SHOTS/update-cancelled-ru-$KEST_TARGET.png"
shoot "$cancelled"
# The footer changed: the bar, the status line and the button.
footer() { convert "$1" -crop 700x60+100+470 +repage "$2"; }
footer "$SHOTS/update-downloading-ru-$KEST_TARGET.png" "$E2E_TMP/footer-before.png"
footer "$cancelled" "$E2E_TMP/footer-after.png"
differing=$(compare -metric AE "$E2E_TMP/footer-before.png" "$E2E_TMP/footer-after.png" null: 2>&1 || true)
[ "${differing%% *}" -gt 100 ] 2>/dev/null || fail "the footer did not change on Cancel ($differing pixels differ)"
echo "update_cancel: Cancel ok"

# Closing the window during a run: the process ends at once, in the same state.
click 995 18
closed_at=$(date +%s.%N)
for _ in $(seq 150); do kill -0 "$app" 2>/dev/null || break; sleep 0.2; done
kill -0 "$app" 2>/dev/null && fail "the launcher did not end on close"
wait "$app" || fail "the launcher exited $? on close"
# Between the Cancel and the close, the launcher asked nothing more: every
# request it began has ended and was logged, if not at once, within a few
# seconds (nginx paces its sends).
sleep 3
asked=$(begun_between "$cancelled_at" "$closed_at")
[ -z "$asked" ] || fail "the run asked the server for more after Cancel: $(head -n 3 <<<"$asked")"
start_and_wait_for_download "close"
click 995 18
closed_at=$(date +%s.%N)
for _ in $(seq 150); do kill -0 "$app" 2>/dev/null || break; sleep 0.2; done
kill -0 "$app" 2>/dev/null && fail "the launcher did not end when closed during a run"
set +e
wait "$app"
status=$?
set -e
[ "$status" = 0 ] || fail "closed during a run, the launcher exited $status: $(cat "$E2E_TMP/launcher.err")"
expect_only_kept "closed during a run"
sleep 3
asked=$(begun_between "$closed_at" end)
[ -z "$asked" ] || fail "the server was asked for more after the launcher was closed: $(head -n 3 <<<"$asked")"
check_files "close"
echo "update_cancel: ok"
