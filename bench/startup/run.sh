#!/usr/bin/env bash
# run.sh LAUNCHER KEST_PUBLISH SOURCE DATA_DIR EVICT FAKE_CLIENT [SIGN_KEY]
# What a start costs when there is nothing to do:
#  - a no-op `--update-game` of a 2 GiB folder and of 40,000 small files, each
#    with the page cache warm and cold (the game files evicted before every run),
#    against one md5sum pass over the same files in the same state, best of three;
#  - the time from starting the window to Play enabled, 2 GiB installed (Xvfb):
#    Play is clicked every 50 ms until the window hands over to the launch helper.
# Targets: no-op 2 GiB at most 0.05 x md5sum (warm and cold), 40,000 files at
# most 0.5 s, window to Play at most 2 s.
set -euo pipefail
launcher=$1 publisher=$2 source=$3 data=$4 evict=$5 fake=$6 sign_key=${7:-}
if [ -z "${KEST_IN_NETNS:-}" ]; then
  # The launcher's mirror is 127.0.0.1:9080: a private network namespace keeps
  # that port ours.
  exec env KEST_IN_NETNS=1 unshare --net bash "$0" "$@"
fi
ip link set lo up

# The data sets are written once and kept for later runs (and builds).
make_sets() {
  local big=$data/big/game small=$data/small/game wrote=0
  if [ ! -f "$data/big/ready" ]; then
    wrote=1
    echo "bench-startup: writing the 2 GiB data set (kept for later runs)"
    rm -rf "$data/big" && mkdir -p "$data/big"
    bash "$source/tools/kest-publish/make-demo-client.sh" "$big" 1000 10 200
    install -m 755 "$fake" "$big/RustClient.exe"  # Play starts it
    touch "$data/big/ready"
  fi
  if [ ! -x "$big/RustClient.exe" ]; then chmod +x "$big/RustClient.exe" && wrote=1; fi
  if [ ! -f "$data/small/ready" ]; then
    wrote=1
    echo "bench-startup: writing the 40,000-file data set (kept for later runs)"
    rm -rf "$data/small" && mkdir -p "$data/small"
    bash "$source/tools/kest-publish/make-demo-client.sh" "$small" 0 0 0
    local d i
    for d in $(seq 0 39); do
      mkdir -p "$small/RustClient_Data/Bundles/b$d"
      for i in $(seq 0 999); do printf 'bundle %d/%d\n' "$d" "$i" >"$small/RustClient_Data/Bundles/b$d/asset$i.bundle"; done
    done
    touch "$data/small/ready"
  fi
  local set
  for set in big small; do
    # Signed by this build's key, as the launcher then requires.
    if [ ! -f "$data/$set/root/manifest.json" ] ||
      { [ -n "$sign_key" ] && ! minisign -V -q -p "${sign_key%.key}.pub" -m "$data/$set/root/manifest.json" 2>/dev/null; }; then
      "$publisher" --game-dir "$data/$set/game" --out "$data/$set/root" --quiet \
        ${sign_key:+--sign-key "$sign_key"} >/dev/null
    fi
  done
  # A file changed a moment ago is read at every start until its change lies a
  # few seconds back: let the fresh sets settle as a real installation has.
  if [ $wrote = 1 ]; then sleep 4; fi
}
make_sets

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kest-bench-startup.XXXXXX")
pids=()
nginx_pid=""
cleanup() {
  for p in ${pids[@]+"${pids[@]}"} $nginx_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

serve() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  "$source/tools/kest-publish/nginx-serve.sh" "$1" "$tmp/nginx" >"$tmp/nginx.out" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 200); do curl -fs http://127.0.0.1:9080/api/health >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "bench-startup: nginx did not start: $(cat "$tmp/nginx.out")" >&2
  exit 1
}

now() { date +%s%N; }
best="" took=""
keep_best() { if [ -z "$best" ] || [ "$1" -lt "$best" ]; then best=$1; fi; }

# One data set: its md5sum pass and the launcher's no-op update, warm and cold.
# Sets m_files, m_bytes, m_md5_warm, m_warm, m_md5_cold, m_cold (nanoseconds).
# It runs in this shell, not a subshell, so that serve() knows the server it
# started before.
md5_pass() { (cd "$game" && xargs -0 md5sum <"$tmp/files" >/dev/null); }
update() {
  "$launcher" --update-game --game-dir "$game" 2>"$tmp/err" || { echo "update failed: $(cat "$tmp/err")" >&2; exit 1; }
}
cold() { sync; "$evict" "$game"; }
timed() {  # the wall time of a command, in nanoseconds, into $took
  local t0
  t0=$(now)
  "$@"
  took=$(( $(now) - t0 ))
}
best_of_three() {  # best_of_three [cold] COMMAND: the best wall time into $best
  local i
  best=""
  for i in 1 2 3; do
    if [ "$1" = cold ]; then cold; fi
    timed "${@: -1}"
    keep_best "$took"
  done
}
measure_set() {
  game=$data/$1/game
  serve "$data/$1/root"
  export LOCALAPPDATA=$tmp/appdata-$1
  mkdir -p "$LOCALAPPDATA"
  (cd "$game" && find . -type f -printf '%P\0' | LC_ALL=C sort -z) >"$tmp/files"
  m_files=$(tr -cd '\0' <"$tmp/files" | wc -c)
  m_bytes=$(cd "$game" && xargs -0 stat -c %s <"$tmp/files" | awk '{ s += $1 } END { printf "%.0f", s }')
  # The first update remembers the digests; the files were written long ago, so
  # from the second on they are trusted.
  update
  md5_pass
  best_of_three md5_pass; m_md5_warm=$best
  best_of_three update; m_warm=$best
  best_of_three cold md5_pass; m_md5_cold=$best
  best_of_three cold update; m_cold=$best
}

measure_set big
big_files=$m_files big_bytes=$m_bytes big_md5_warm=$m_md5_warm big_warm=$m_warm big_md5_cold=$m_md5_cold big_cold=$m_cold
measure_set small
small_files=$m_files small_bytes=$m_bytes small_md5_warm=$m_md5_warm small_warm=$m_warm small_md5_cold=$m_md5_cold
small_cold=$m_cold

# ---- window start to Play enabled ----------------------------------------------
serve "$data/big/root"
export LOCALAPPDATA=$tmp/appdata-big  # the record the updates above left
mkdir -p "$LOCALAPPDATA/KestLauncher"
printf '{\n  "gameDir": "%s",\n  "gameExe": "RustClient.exe",\n  "launchArgs": "-sleep-ms=0",\n  "language": "en"\n}\n' \
  "$data/big/game" >"$LOCALAPPDATA/KestLauncher/config.json"
export KEST_FAKE_CLIENT_LOG=$tmp/client.log
n=$((100 + RANDOM % 800))
Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$n"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
window_to_play() {  # the time from start to the hand-over to the launch helper, into $took
  local t0 pid wid="" X Y
  rm -f "$KEST_FAKE_CLIENT_LOG"
  t0=$(now)
  "$launcher" >"$tmp/window.out" 2>&1 &
  pid=$!
  for _ in $(seq 400); do
    wid=$(xdotool search --pid "$pid" --onlyvisible 2>/dev/null | head -n 1 || true)
    [ -n "$wid" ] && break
    sleep 0.02
  done
  [ -n "$wid" ] || { echo "bench-startup: no window: $(cat "$tmp/window.out")" >&2; exit 1; }
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  # Play sits at the left of the main row; a click on it while disabled does nothing.
  for _ in $(seq 1200); do
    kill -0 "$pid" 2>/dev/null || break
    xdotool mousemove $((X + 184)) $((Y + 214)) click 1 2>/dev/null || true
    sleep 0.05
  done
  wait "$pid" || { echo "bench-startup: the window failed: $(cat "$tmp/window.out")" >&2; exit 1; }
  took=$(( $(now) - t0 ))
  # The helper starts the client and waits for it; the client ends at once.
  for _ in $(seq 200); do [ -s "$KEST_FAKE_CLIENT_LOG" ] && break; sleep 0.05; done
  [ -s "$KEST_FAKE_CLIENT_LOG" ] || { echo "bench-startup: Play did not start the client: $(cat "$tmp/window.out")" >&2; exit 1; }
  sleep 0.3
}
best=""; for _ in 1 2 3; do window_to_play; keep_best "$took"; done; play=$best

awk -v bf="$big_files" -v bb="$big_bytes" -v bmw="$big_md5_warm" -v bw="$big_warm" -v bmc="$big_md5_cold" -v bc="$big_cold" \
    -v sf="$small_files" -v sb="$small_bytes" -v smw="$small_md5_warm" -v sw="$small_warm" -v smc="$small_md5_cold" -v sc="$small_cold" \
    -v play="$play" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "bench-startup: no-op update, best of three; load %s\n", load
  printf "  %d files, %.2f GiB        warm: kestlauncher %7.3f s, md5sum %7.3f s, ratio %6.3f (target <= 0.05)\n", bf, bb / 1073741824, bw / 1e9, bmw / 1e9, bw / bmw
  printf "  %27s cold: kestlauncher %7.3f s, md5sum %7.3f s, ratio %6.3f (target <= 0.05)\n", "", bc / 1e9, bmc / 1e9, bc / bmc
  printf "  %d files, %.2f GiB       warm: kestlauncher %7.3f s (target <= 0.5 s), md5sum %7.3f s, ratio %6.3f\n", sf, sb / 1073741824, sw / 1e9, smw / 1e9, sw / smw
  printf "  %27s cold: kestlauncher %7.3f s (target <= 0.5 s), md5sum %7.3f s, ratio %6.3f\n", "", sc / 1e9, smc / 1e9, sc / smc
  printf "  window start to Play enabled, 2 GiB installed: %.3f s (target <= 2 s)\n", play / 1e9
}'
