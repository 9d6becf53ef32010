#!/usr/bin/env bash
# run.sh LAUNCHER KEST_PUBLISH SOURCE DATA_DIR [SIGN_KEY]
# Prints the wall time of a no-op update and of two md5sum passes over the same
# files, best of three each, and their ratio (target: at most 0.6). With the
# build's publisher key the content is signed, as the launcher then requires.
set -euo pipefail
launcher=$1 publisher=$2 source=$3 data=$4 sign_key=${5:-}
if [ -z "${KEST_IN_NETNS:-}" ]; then
  # The launcher's mirror is 127.0.0.1:9080: a private network namespace keeps
  # that port ours.
  exec env KEST_IN_NETNS=1 unshare --net bash "$0" "$@"
fi
ip link set lo up

game=$data/game
root=$data/root
if [ ! -f "$data/ready" ]; then
  echo "bench-update: writing the 2 GiB data set to $data (kept for later runs)"
  rm -rf "$data" && mkdir -p "$data"
  bash "$source/tools/kest-publish/make-demo-client.sh" "$game" 1000 10 200
  "$publisher" --game-dir "$game" --out "$root" --quiet >/dev/null
  touch "$data/ready"
fi
# Signed by this build's key (the data set is kept between runs and builds).
if [ -n "$sign_key" ] && ! minisign -V -q -p "${sign_key%.key}.pub" -m "$root/manifest.json" 2>/dev/null; then
  "$publisher" --game-dir "$game" --out "$root" --quiet --sign-key "$sign_key" --rotate-key >/dev/null
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kest-bench-update.XXXXXX")
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
"$source/tools/kest-publish/nginx-serve.sh" "$root" "$tmp/nginx" >"$tmp/nginx.out" 2>&1 &
nginx_pid=$!
for _ in $(seq 200); do curl -fs http://127.0.0.1:9080/api/health >/dev/null 2>&1 && break; sleep 0.05; done
export LOCALAPPDATA=$tmp/appdata
mkdir -p "$LOCALAPPDATA"

(cd "$game" && find . -type f -printf '%P\0' | LC_ALL=C sort -z) >"$tmp/files"
files=$(tr -cd '\0' <"$tmp/files" | wc -c)
bytes=$(cd "$game" && xargs -0 stat -c %s <"$tmp/files" | awk '{ s += $1 } END { printf "%d", s }')

now() { date +%s%N; }
md5_twice() { (cd "$game" && xargs -0 md5sum <"$tmp/files" >/dev/null && xargs -0 md5sum <"$tmp/files" >/dev/null); }
update() {
  "$launcher" --update-game --game-dir "$game" 2>"$tmp/err" || { echo "update failed: $(cat "$tmp/err")" >&2; exit 1; }
}
time_ns() {  # wall time of a command, in nanoseconds
  local t0
  t0=$(now)
  "$@"
  echo $(( $(now) - t0 ))
}

# Warm the page cache so that both sides read from memory, then take the best
# of three, the two sides alternating so that a change in machine load hits both.
md5_twice
update
peer="" ours=""
for _ in 1 2 3; do
  t=$(time_ns md5_twice); if [ -z "$peer" ] || [ "$t" -lt "$peer" ]; then peer=$t; fi
  t=$(time_ns update); if [ -z "$ours" ] || [ "$t" -lt "$ours" ]; then ours=$t; fi
done
awk -v files="$files" -v bytes="$bytes" -v ours="$ours" -v peer="$peer" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "bench-update: %d files, %.2f GiB, every file up to date; load %s\n", files, bytes / 1073741824, load
  printf "  kestlauncher --update-game   %7.3f s\n", ours / 1e9
  printf "  md5sum, two passes           %7.3f s\n", peer / 1e9
  printf "  ratio                        %7.3f  (target <= 0.60)\n", ours / peer
}'
