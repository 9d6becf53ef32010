#!/usr/bin/env bash
# Reliability of the update helper: it is killed at random moments while it
# updates a few large files served by nginx. After every kill each file under its
# final name holds its old or its new version (or is absent while being
# replaced), and a run after the last kill completes with exit status 0.
source "$(dirname "$0")/lib/common.bash"
source "$(dirname "$0")/lib/content.bash"
content_enter_netns "$@"
isolate_launcher
cd "$E2E_TMP"

TRIALS=${KEST_KILL_TRIALS:-20}
old=$E2E_TMP/old
new=$E2E_TMP/new
root=$E2E_TMP/root
game=$E2E_TMP/game
bash "$KEST_SOURCE/tools/kest-publish/make-demo-client.sh" "$old" 12 3 6
cp -a "$old" "$new"
# The new version: every large file and a few small ones change, one plugin goes, one file comes.
for f in "$new"/RustClient_Data/sharedassets*.assets; do
  head -c "$(( $(stat -c %s "$f") + 777 ))" /dev/urandom >"$f"
done
head -c 5000 /dev/urandom >"$new/RustClient.exe"
head -c 7000 /dev/urandom >"$new/BepInEx/plugins/KestCore.dll"
rm "$new/BepInEx/plugins/KestShop.dll"
head -c 9000 /dev/urandom >"$new/BepInEx/plugins/KestShop2.dll"
publish_client "$new" "$root" --copy >/dev/null || fail "kest-publish failed"
# A slower server, so that a run lasts long enough to be interrupted in every phase.
sed -i 's/^    sendfile on;$/    sendfile on;\n    limit_rate 2m;/' "$root/nginx-server.conf"
grep -q 'limit_rate' "$root/nginx-server.conf" || fail "could not slow the server down"
start_nginx "$root"

# Old and new digest of every path that either version has.
allow_old_and_new "$old" "$new"

start_helper() { start_update_helper "$(target_path "$game")"; }

reset_game() {
  rm -rf "$game"
  cp -a "$old" "$game"
}

check_files() { expect_old_or_new "trial $1" "$game"; }

now_ms() { date +%s%3N; }

# Calibration: one full run (it also starts Wine's server), then a timed one.
reset_game
start_helper
wait "$HELPER" || fail "calibration run failed: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"
reset_game
t0=$(now_ms)
start_helper
wait "$HELPER" || fail "timed run failed: $(cat "$E2E_TMP/err")"
duration=$(( $(now_ms) - t0 ))
echo "update_kill: a full run takes ${duration} ms"
[ "$duration" -ge 300 ] || echo "update_kill: warning: the run is short; kills land in few phases"

# Trials go on until TRIALS kills have landed while the helper ran (at most
# three times as many trials): a helper that had already finished proves nothing.
killed_running=0
trial=0
while [ "$killed_running" -lt "$TRIALS" ] && [ "$trial" -lt $((TRIALS * 3)) ]; do
  trial=$((trial + 1))
  reset_game
  range=$duration
  # Every other trial kills an already interrupted folder again; it has less left to do.
  if [ $((trial % 2)) = 0 ] && [ -d "$E2E_TMP/kept" ]; then
    rm -rf "$game" && cp -a "$E2E_TMP/kept" "$game"
    range=$((duration / 2))
  fi
  delay=$(( (RANDOM * 32768 + RANDOM) % (range + 1) ))
  start_helper
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  kill_helper
  code=$HELPER_STATUS
  # 137: the kill ended it; 0: it had finished before the kill came.
  case $code in
    137) killed_running=$((killed_running + 1)) ;;
    0) ;;
    *) fail "trial $trial: the helper exited $code before the kill: $(cat "$E2E_TMP/err")" ;;
  esac
  check_files "$trial"
  rm -rf "$E2E_TMP/kept" && cp -a "$game" "$E2E_TMP/kept"
done
echo "update_kill: $trial trials, $killed_running killed while running"
[ "$killed_running" -ge "$TRIALS" ] || fail "only $killed_running kills landed while the helper ran"

# After the last kill, a run completes.
start_helper
wait "$HELPER" || fail "the run after the kills failed: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"
[ ! -e "$game/BepInEx/plugins/KestShop.dll" ] || fail "the retired plugin stayed"
for f in cfg/keys.cfg BepInEx/config/BepInEx.cfg RustClient_Data/.version; do
  cmp -s "$old/$f" "$game/$f" || fail "the player's $f changed"
done
echo "update_kill: ok"
