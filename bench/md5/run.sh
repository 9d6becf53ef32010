#!/usr/bin/env bash
# run.sh HASH_TOOL DATA_DIR
# Hashes a 2 GiB data set (4 files of 384 MiB and 2048 of 256 KiB, written once to
# DATA_DIR and kept) with our md5_file (HASH_TOOL, see md5_hash_files.cpp) and with
# md5sum, from a warm page cache, best of two runs each. Prints both throughputs
# and the ratio ours / md5sum (target: at least 1.1). Both must print the same
# digests.
set -euo pipefail
tool=$(realpath "$1") data=$2

if [ ! -f "$data/ready" ]; then
  echo "bench-md5: writing the 2 GiB data set to $data (kept for later runs)"
  rm -rf "$data" && mkdir -p "$data/large" "$data/small"
  for i in 1 2 3 4; do head -c $((384 << 20)) /dev/urandom >"$data/large/part$i.bin"; done
  head -c $((2048 * 256 << 10)) /dev/urandom >"$data/small.all"
  (cd "$data/small" && split -a 4 -d -b $((256 << 10)) ../small.all file_)
  rm "$data/small.all"
  touch "$data/ready"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kest-bench-md5.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
(cd "$data" && find large small -type f -print0 | LC_ALL=C sort -z) >"$tmp/files"
files=$(tr -cd '\0' <"$tmp/files" | wc -c)
bytes=$(cd "$data" && xargs -0 stat -c %s <"$tmp/files" | awk '{ s += $1 } END { printf "%d", s }')

now() { date +%s%N; }
ours() { (cd "$data" && "$tool" -0 "$tmp/files" >"$tmp/ours.out"); }
peer() { (cd "$data" && xargs -0 md5sum <"$tmp/files" >"$tmp/peer.out"); }
best() {  # best of two wall times of a command, in nanoseconds
  local b="" t0 t
  for _ in 1 2; do
    t0=$(now); "$@"; t=$(( $(now) - t0 ))
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  echo "$b"
}

# Warm the page cache so that both read from memory.
(cd "$data" && xargs -0 cat <"$tmp/files" >/dev/null)
peer_ns=$(best peer)
ours_ns=$(best ours)
if ! cmp -s "$tmp/ours.out" "$tmp/peer.out"; then
  echo "bench-md5: our digests differ from md5sum's" >&2
  diff "$tmp/ours.out" "$tmp/peer.out" | head >&2
  exit 1
fi

awk -v b="$bytes" -v f="$files" -v o="$ours_ns" -v p="$peer_ns" 'BEGIN {
  mib = b / 1048576
  printf "bench-md5: %d files, %.0f MiB\n", f, mib
  printf "bench-md5: md5_file  %8.1f MiB/s (%.3f s)\n", mib / (o / 1e9), o / 1e9
  printf "bench-md5: md5sum    %8.1f MiB/s (%.3f s)\n", mib / (p / 1e9), p / 1e9
  printf "bench-md5: ratio ours/md5sum = %.2f (target >= 1.10)\n", p / o
}'
