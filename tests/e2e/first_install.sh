#!/usr/bin/env bash
# A player's first install in the real window: the launcher starts from
# Downloads with no game anywhere and says so; on the settings screen the player
# types a game folder that does not exist yet (its parent neither) and saves:
# the folder is made and the install begins, from a slow server. Cancel stops
# it: Play stays disabled, what came of the files in flight is kept, and the
# footer offers Update; Update finishes the install, asking only for the rest
# of what was kept; Play then starts the game. The pictures of each step stay in
# $KEST_BUILD/screenshots/first-install-*.png.
source "$(dirname "$0")/lib/common.bash" || exit 1
source "$(dirname "$0")/lib/content.bash" || exit 1
content_enter_netns "$@"
# No game anywhere: nothing but this test's own files under /tmp, whatever other
# tests or programs left there.
hide_other_temporaries
isolate_launcher
use_target_data_dir
use_target_temp_dir
cd "$E2E_TMP"
SHOTS="$KEST_BUILD/screenshots"
mkdir -p "$SHOTS"

if [ "$KEST_TARGET" = windows ]; then
  FAKE="$KEST_BUILD/tools/fake-game-client/fake-game-client.exe"
else
  FAKE="$KEST_BUILD/tools/fake-game-client/fake-game-client"
fi
[ -f "$FAKE" ] || fail "fake game client not built: $FAKE"
rm -rf "$DATA_DIR" "$TEMP_DIR"
mkdir -p "$DATA_DIR"

# The client on the server: many small files and three large ones, the client
# executable our fake one. Slow enough that the large files take seconds.
# Deeper than detection searches from the launcher's folder and its parents
# (three levels), so that the player has no game anywhere.
client=$E2E_TMP/srv/a/b/client
root=$E2E_TMP/srv/a/b/root
bash "$KEST_SOURCE/tools/kest-publish/make-demo-client.sh" "$client" 40 3 4
cp "$FAKE" "$client/RustClient.exe"
publish_client "$client" "$root" --copy >/dev/null || fail "kest-publish failed"
sed -i 's/^    sendfile on;$/    sendfile on;\n    limit_rate 160k;/' "$root/nginx-server.conf"
grep -q 'limit_rate' "$root/nginx-server.conf" || fail "could not slow the server down"
start_nginx "$root"
access_log="$E2E_TMP/nginx/access.log"
export KEST_FAKE_CLIENT_LOG="$(target_path "$E2E_TMP/client.log")"

# No game anywhere; the settings say only the language.
printf '{\n  "language": "ru"\n}' >"$DATA_DIR/config.json"
game="$E2E_TMP/Games/KEST RUST"
[ ! -e "$E2E_TMP/Games" ] || fail "the parent of the new folder exists already"

start_xvfb
mkdir -p "$E2E_TMP/Downloads"
if [ "$KEST_TARGET" = windows ]; then L="$E2E_TMP/Downloads/KestLauncher.exe"; else L="$E2E_TMP/Downloads/kestlauncher"; fi
cp "$KEST_BIN" "$L"
(cd "$E2E_TMP/Downloads" && exec_program "$L" >"$E2E_TMP/launcher.out" 2>"$E2E_TMP/launcher.err" </dev/null) &
app=$!
E2E_PIDS+=($app)
wait_for_window 180 "$app" || fail "no window: $(cat "$E2E_TMP/launcher.err")"
info=$(xwininfo -name "$WINDOW_TITLE")
win_x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
win_y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
wid=$(xdotool search --name "^${WINDOW_TITLE}\$" | head -n 1)

click() {
  xdotool mousemove $((win_x + $1)) $((win_y + $2))
  sleep 0.3
  xdotool click 1
  sleep 0.3
}
shoot() {
  xdotool mousemove $((win_x + 900)) $((win_y + 300))
  sleep 0.6
  import -window root -crop "1020x580+$win_x+$win_y" +repage "$SHOTS/first-install-$1-$KEST_TARGET.png" 2>/dev/null ||
    fail "cannot take $1"
}
alive() { kill -0 "$app" 2>/dev/null || fail "$1: the launcher ended: $(cat "$E2E_TMP/launcher.err")"; }
# Play (168 x 52 at 100, 188): a click on the disabled button does nothing.
PLAY_X=184 PLAY_Y=214
# The small text button at the right end of the status line: Cancel, then Update.
BUTTON_X=668 BUTTON_Y=501

# The first frames: under Wine the window is there a while before it draws, and
# takes no click before it does.
drawn=no
for _ in $(seq 120); do
  if import -window root -crop "1020x580+$win_x+$win_y" +repage "$E2E_TMP/first.png" 2>/dev/null; then
    stats=$(convert "$E2E_TMP/first.png" -format '%[fx:mean] %[fx:standard_deviation]' info:)
    awk -v s="$stats" 'BEGIN { split(s, v, " "); exit !(v[1] > 0.02 && v[2] > 0.05) }' && { drawn=yes; break; }
  fi
  sleep 0.5
done
[ "$drawn" = yes ] || fail "the window drew nothing: $(cat "$E2E_TMP/launcher.err")"
sleep 1
shoot no-game
alive "start"

# Settings (the gear at the bottom of the sidebar), the folder field, Save.
click 36 545
click 360 291
xdotool type --delay 20 "$(target_path "$game")"
sleep 1.5  # Wine hands the typed keys over a little later
shoot new-folder
click 172 519
for _ in $(seq 100); do [ -d "$game" ] && break; sleep 0.1; done
[ -d "$game" ] || fail "Save did not make the new folder: $(cat "$DATA_DIR/config.json")"
grep -q '"gameDir": ".*KEST RUST"' "$DATA_DIR/config.json" || fail "settings: $(cat "$DATA_DIR/config.json")"

# The install: wait for a large file's ranges, then Cancel.
for _ in $(seq 600); do
  find "$TEMP_DIR" -name '*.part' -size +100k 2>/dev/null | grep -q . && break
  alive "install"
  sleep 0.1
done
find "$TEMP_DIR" -name '*.part' -size +100k 2>/dev/null | grep -q . || fail "no large file was being downloaded"
shoot installing
click $BUTTON_X $BUTTON_Y
shoot cancelling
for _ in $(seq 100); do
  n=$(find "$TEMP_DIR" -type f -printf '%f %s\n' 2>/dev/null | sort)
  sleep 0.3
  [ "$n" = "$(find "$TEMP_DIR" -type f -printf '%f %s\n' 2>/dev/null | sort)" ] && break
done
kept=$(find "$TEMP_DIR" -type f -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s + 0}')
[ "$kept" -gt 0 ] || fail "nothing was kept of the files in flight"
shoot cancelled
alive "cancel"
[ -f "$game/RustClient_Data/sharedassets3.assets" ] && fail "the last large file came after all"

# Play stays disabled.
click $PLAY_X $PLAY_Y
sleep 1
xwininfo -id "$wid" >/dev/null 2>&1 || fail "Play started a half-installed game"
[ -e "$E2E_TMP/client.log" ] && fail "the client ran"

# Update finishes the install.
: >"$access_log"
click $BUTTON_X $BUTTON_Y
manifest_sums "$root" >"$E2E_TMP/sums"
[ -s "$E2E_TMP/sums" ] || fail "empty manifest"
installed() { (cd "$game" && md5sum --quiet -c "$E2E_TMP/sums") >/dev/null 2>&1; }
for _ in $(seq 600); do
  installed && break
  alive "update"
  sleep 0.2
done
expect_published_state "$root" "$game"
sleep 1.5
shoot ready
sent_again=$(awk '$0 ~ /sharedassets/ {s += $10} END {print s + 0}' "$access_log")
echo "first_install: kept $kept bytes; the large files' bytes sent by the update: $sent_again"

# Play starts the game; the window goes. (Downloads carry no POSIX mode: on the
# host build the fake client is made executable by hand.)
[ "$KEST_TARGET" = windows ] || chmod +x "$game/RustClient.exe"
for _ in $(seq 60); do
  xwininfo -id "$wid" >/dev/null 2>&1 || break
  click $PLAY_X $PLAY_Y
  sleep 0.5
done
xwininfo -id "$wid" >/dev/null 2>&1 && fail "the window stayed open after Play: $(cat "$E2E_TMP/launcher.err")"
for _ in $(seq 300); do
  grep -qx begin "$E2E_TMP/client.log" 2>/dev/null && break
  sleep 0.1
done
grep -qx begin "$E2E_TMP/client.log" 2>/dev/null || fail "the client did not start"
echo "first_install: ok"
