#!/usr/bin/env bash
# run.sh HASH_TOOL DATA_DIR
# Hashes a 2 GiB data set of many files (4 of 384 MiB and 2048 of 256 KiB, written
# once to DATA_DIR and kept) from a warm page cache, best of two runs each:
#   md5sum, one file after another;
#   our md5_file, one file after another (HASH_TOOL, see md5_hash_files.cpp);
#   the update plan's pass over the same files as a manifest, which hashes
#   several files at once (HASH_TOOL --plan).
# Prints the throughputs and the ratios against md5sum (targets: md5_file at
# least 1.1, the plan's pass at least 1.8). md5_file must print md5sum's digests,
# and the plan made from md5sum's digests must be empty.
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
plan() { "$tool" --plan "$data" "$tmp/peer.out" >"$tmp/plan.out" || { echo "bench-md5: the plan is not empty" >&2; exit 1; }; }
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
plan_ns=$(best plan)
if ! cmp -s "$tmp/ours.out" "$tmp/peer.out"; then
  echo "bench-md5: our digests differ from md5sum's" >&2
  diff "$tmp/ours.out" "$tmp/peer.out" | head >&2
  exit 1
fi

awk -v b="$bytes" -v f="$files" -v o="$ours_ns" -v p="$peer_ns" -v q="$plan_ns" -v t="$(cat "$tmp/plan.out")" \
    -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  mib = b / 1048576
  printf "bench-md5: %d files, %.0f MiB; load %s\n", f, mib, load
  printf "bench-md5: md5sum              %8.1f MiB/s (%.3f s)\n", mib / (p / 1e9), p / 1e9
  printf "bench-md5: md5_file            %8.1f MiB/s (%.3f s)\n", mib / (o / 1e9), o / 1e9
  printf "bench-md5: the plan'"'"'s pass      %8.1f MiB/s (%.3f s): %s\n", mib / (q / 1e9), q / 1e9, t
  printf "bench-md5: ratio md5_file / md5sum        = %.2f (target >= 1.10)\n", p / o
  printf "bench-md5: ratio the plan'"'"'s pass / md5sum = %.2f (target >= 1.80)\n", p / q
}'
