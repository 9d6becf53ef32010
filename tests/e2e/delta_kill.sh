#!/usr/bin/env bash
# Delta updates are safe to kill: the update helper is killed at random moments
# while it builds new versions of large files from their old versions and the
# changed blocks it fetches (nginx serves the block indexes). After every kill
# each file under its final name holds its old or its new version, never a
# half-built one; enough kills land while a new version is being assembled (its
# temporary file exists); and a run after the last kill completes, again by
# delta for what is left.
source "$(dirname "$0")/lib/common.bash"
source "$(dirname "$0")/lib/content.bash"
content_enter_netns "$@"
isolate_launcher
cd "$E2E_TMP"

TRIALS=${KEST_KILL_TRIALS:-20}
ASSEMBLY_KILLS=${KEST_ASSEMBLY_KILLS:-3}
old=$E2E_TMP/old
new=$E2E_TMP/new
root=$E2E_TMP/root
game=$E2E_TMP/game
mkdir -p "$E2E_TMP/tmp"
export TMPDIR=$E2E_TMP/tmp
bash "$KEST_SOURCE/tools/kest-publish/make-demo-client.sh" "$old" 12 3 12
cp -a "$old" "$new"
# The new version: each large file gets 1 KiB inserted near its start and one
# block in ten changed, scattered; everything else stays.
python3 - "$new"/RustClient_Data/sharedassets*.assets <<'PY'
import os, random, sys
rng = random.Random(5)
for path in sys.argv[1:]:
    data = bytearray(open(path, "rb").read())
    data[3000:3000] = os.urandom(1024)
    blocks = len(data) // 4096
    for b in rng.sample(range(1, blocks), blocks // 10):
        at = b * 4096 + rng.randrange(0, 4096 - 16)
        data[at:at + 16] = os.urandom(16)
    open(path, "wb").write(data)
PY
publish_client "$new" "$root" --copy >/dev/null || fail "kest-publish failed"
for f in "$new"/RustClient_Data/sharedassets*.assets; do
  [ -f "$root/blocks/RustClient_Data/$(basename "$f")" ] || fail "no block index for $(basename "$f")"
done
# A slower server, so that building a file takes long enough to be interrupted.
sed -i 's/^    sendfile on;$/    sendfile on;\n    limit_rate 128k;/' "$root/nginx-server.conf"
grep -q 'limit_rate' "$root/nginx-server.conf" || fail "could not slow the server down"
start_nginx "$root"

# Old and new digest of every path that either version has.
allow_old_and_new "$old" "$new"

start_helper() { start_update_helper "$(target_path "$game")"; }

# The launcher's temporary download folder (Wine keeps its own temporary folder
# inside the prefix).
temp_folders() {
  if [ "$KEST_TARGET" = windows ]; then
    find "$KEST_WINE_PREFIX/drive_c" -type d -name KestLauncher 2>/dev/null
  else
    echo "$TMPDIR/KestLauncher"
  fi
}
# New versions being assembled: their temporary files.
assembling() {
  local folder
  for folder in $(temp_folders); do
    [ -d "$folder" ] && find "$folder" -name '*.kestpart' -size +0 2>/dev/null
  done | wc -l
}
clear_temporaries() {
  local folder
  for folder in $(temp_folders); do rm -rf "$folder"; done
}

reset_game() {
  rm -rf "$game"
  cp -a "$old" "$game"
}

check_files() { expect_old_or_new "trial $1" "$game"; }

now_ms() { date +%s%3N; }

# Calibration: one full run (it also starts Wine's server), then a timed one,
# which must take the changed blocks only.
reset_game
start_helper
wait "$HELPER" || fail "calibration run failed: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"
reset_game
: >"$E2E_TMP/nginx/access.log"
t0=$(now_ms)
start_helper
wait "$HELPER" || fail "timed run failed: $(cat "$E2E_TMP/err")"
duration=$(( $(now_ms) - t0 ))
expect_published_state "$root" "$game"
# Asked for by the digest blocks.json gives it.
grep -q 'GET /blocks/RustClient_Data/sharedassets1.assets?sha256=[0-9a-f]\{64\} ' "$E2E_TMP/nginx/access.log" ||
  fail "no block index was asked for: $(head -5 "$E2E_TMP/nginx/access.log")"
# Every answer for a large file was a range (206): none was fetched whole.
! grep -q '"GET /files/RustClient_Data/sharedassets[^"]*" 200 ' "$E2E_TMP/nginx/access.log" ||
  fail "a large file was fetched whole: $(grep '" 200 ' "$E2E_TMP/nginx/access.log" | head -3)"
grep -q '"GET /files/RustClient_Data/sharedassets[^"]*" 206 ' "$E2E_TMP/nginx/access.log" ||
  fail "no changed block was fetched"
echo "delta_kill: a full run takes ${duration} ms"
[ "$duration" -ge 300 ] || echo "delta_kill: warning: the run is short; kills land in few phases"

killed_running=0
killed_assembling=0
trial=0
while { [ "$killed_running" -lt "$TRIALS" ] || [ "$killed_assembling" -lt "$ASSEMBLY_KILLS" ]; } &&
      [ "$trial" -lt $((TRIALS * 4)) ]; do
  trial=$((trial + 1))
  reset_game
  clear_temporaries
  range=$duration
  if [ $((trial % 2)) = 0 ] && [ -d "$E2E_TMP/kept" ]; then
    rm -rf "$game" && cp -a "$E2E_TMP/kept" "$game"
    range=$((duration / 2))
  fi
  delay=$(( (RANDOM * 32768 + RANDOM) % (range + 1) ))
  start_helper
  if [ $((trial % 3)) = 0 ]; then
    # Every third trial waits for a new version to be under way and kills the
    # helper a moment later: random moments alone seldom land there under Wine,
    # where starting the program takes most of a run.
    for _ in $(seq 500); do
      [ "$(assembling)" -gt 0 ] && break
      kill -0 "$HELPER" 2>/dev/null || break
      sleep 0.02
    done
    delay=$((RANDOM % 150))
  fi
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  kill_helper
  code=$HELPER_STATUS
  case $code in
    137)
      killed_running=$((killed_running + 1))
      [ "$(assembling)" -gt 0 ] && killed_assembling=$((killed_assembling + 1))
      ;;
    0) ;;
    *) fail "trial $trial: the helper exited $code before the kill: $(cat "$E2E_TMP/err")" ;;
  esac
  check_files "$trial"
  rm -rf "$E2E_TMP/kept" && cp -a "$game" "$E2E_TMP/kept"
done
echo "delta_kill: $trial trials, $killed_running killed while running, $killed_assembling while assembling"
[ "$killed_running" -ge "$TRIALS" ] || fail "only $killed_running kills landed while the helper ran"
[ "$killed_assembling" -ge "$ASSEMBLY_KILLS" ] ||
  fail "only $killed_assembling kills landed while a new version was being assembled"

# After the last kill, a run completes.
start_helper
wait "$HELPER" || fail "the run after the kills failed: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"
echo "delta_kill: ok"
