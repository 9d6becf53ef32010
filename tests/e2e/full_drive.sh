#!/usr/bin/env bash
# The game's drive fills up while an update runs: the game in "D:\Игры\KEST Rust"
# on a small file system of its own, the temporaries on C:. The space check
# passes at the start; then another program takes nearly all of D: while the
# large files are still arriving. The run ends with the space text at once (no
# eight tries of a file that cannot fit), every file holds its old or its new
# content, every file of the old version is still there, and no temporary is
# left on either drive. Once there is room again, the next run completes.
source "$(dirname "$0")/lib/common.bash"
source "$(dirname "$0")/lib/content.bash"
content_enter_netns "$@"
add_second_drive 24m
isolate_launcher
use_target_temp_dir
cd "$E2E_TMP"

old=$E2E_TMP/old
new=$E2E_TMP/new
root=$E2E_TMP/root
game_rel="Игры/KEST Rust"
game=$(d_host_path "$game_rel")

# Two 3 MiB files change; the server sends them slowly enough to fill the drive
# in between.
bash "$KEST_SOURCE/tools/kest-publish/make-demo-client.sh" "$old" 10 2 3
cp -a "$old" "$new"
for f in "$new"/RustClient_Data/sharedassets*.assets; do
  head -c "$(($(stat -c %s "$f") + 333))" /dev/urandom >"$f"
done
head -c 7000 /dev/urandom >"$new/BepInEx/plugins/Kest Chat+.dll"
publish_client "$new" "$root" --copy >/dev/null || fail "kest-publish failed"
sed -i 's/^    sendfile on;$/    sendfile on;\n    limit_rate 256k;/' "$root/nginx-server.conf"
grep -q 'limit_rate' "$root/nginx-server.conf" || fail "could not slow the server down"
start_nginx "$root"
allow_old_and_new "$old" "$new"

mkdir -p "$(dirname "$game")"
cp -a "$old" "$game"
rm -rf "$TEMP_DIR"

# Where the run's files are being written: its temporaries, and the siblings a
# move across drives writes beside the destination.
temporaries() {
  { find "$TEMP_DIR" -type f 2>/dev/null; find "$game" -name '*.kest*' -type f 2>/dev/null; } | sort
}

start_update_helper "$(d_path "$game_rel")"
for _ in $(seq 600); do
  find "$TEMP_DIR" -type f -size +200k 2>/dev/null | grep -q . && break
  kill -0 "$HELPER" 2>/dev/null || fail "the run ended before a large file arrived: $(cat "$E2E_TMP/err")"
  sleep 0.05
done
find "$TEMP_DIR" -type f -size +200k 2>/dev/null | grep -q . || fail "no large file was being downloaded"
# Another program takes D: to its last 256 KiB.
free=$(df --output=avail -B1 "$DRIVE_D" | tail -n 1)
[ "$free" -gt $((1024 * 1024)) ] || fail "D: was full before the filler: $free bytes free"
head -c $((free - 256 * 1024)) /dev/zero >"$DRIVE_D/filler" || fail "could not fill D:"

set +e
wait "$HELPER"
code=$?
set -e
[ "$code" != 0 ] || fail "the run succeeded on a full drive"
grep -q "Недостаточно места на диске" "$E2E_TMP/err" || fail "no space text: $(cat "$E2E_TMP/err")"
expect_old_or_new "after the full drive" "$game"
while read -r _ path; do
  [ -f "$game/$path" ] || fail "the old $path is gone"
done <"$E2E_TMP/old.sums"
left=$(temporaries)
[ -z "$left" ] || fail "temporaries left: $left"
gets=$(grep -c 'GET /files/RustClient_Data/sharedassets' "$E2E_TMP/nginx/access.log" || true)
echo "full_drive: the run ended with: $(grep -m1 'Недостаточно места на диске' "$E2E_TMP/err"); large-file GETs: $gets"
# One try of each large file is four ranges.
[ "$gets" -le 8 ] || fail "the large files were asked for $gets times: tried again on a full drive"

# Room again: the next run completes.
rm -f "$DRIVE_D/filler"
start_update_helper "$(d_path "$game_rel")"
wait "$HELPER" || fail "the run after the drive was freed failed: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"
left=$(temporaries)
[ -z "$left" ] || fail "temporaries left after the run: $left"
echo "full_drive: ok"
