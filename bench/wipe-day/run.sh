#!/usr/bin/env bash
# run.sh LAUNCHER KEST_PUBLISH SOURCE [SIGN_KEY]
# Wipe day on one machine: N players (KEST_WIPE_DAY_PLAYERS, default 100) run
# `kestlauncher --update-game` at once, each with its own game, data and
# temporary folders, against the two mirrors of the local deployment
# (127.0.0.1:9080 and 127.0.0.2:9080), which are caching edges written by
# `kest-publish --edge-config` in front of one origin (127.0.0.3:9081). While
# they download, the operator publishes a new release at the origin; a second
# round follows. Prints the failed runs, the folders not wholly of one release,
# the origin's bytes against what the two edges need to fill once (its access
# log), the run times (p50, p95) and the origin's requests per second.
set -euo pipefail
launcher=$1 publisher=$2 source=$3 sign_key=${4:-}
players=${KEST_WIPE_DAY_PLAYERS:-100}
# shellcheck source=../lib/network.bash
source "$source/bench/lib/network.bash"
kest_net_enter "$0" "$@"
ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true
ip addr add 127.0.0.3/8 dev lo 2>/dev/null || true

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kest-wipe-day.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  wait 2>/dev/null || true
  if [ -n "${KEST_WIPE_DAY_KEEP:-}" ]; then echo "bench-wipe-day: kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
fail() { echo "bench-wipe-day: $*" >&2; exit 1; }
sign=()
[ -n "$sign_key" ] && sign=(--sign-key "$sign_key")

# ---- the origin: release 1 ----------------------------------------------------------
# A client of some 14 MiB: many small files and two large ones. Release 2 changes
# one large file, a few small ones and a plugin, as a weekly release does.
release1=$tmp/release1 release2=$tmp/release2 root=$tmp/origin/root
bash "$source/tools/kest-publish/make-demo-client.sh" "$release1" 120 2 5 >/dev/null
cp -a "$release1" "$release2"
head -c "$(stat -c %s "$release2/RustClient_Data/sharedassets1.assets")" /dev/urandom \
  >"$release2/RustClient_Data/sharedassets1.assets"
for f in $(cd "$release2" && find RustClient_Data/StreamingAssets -type f | LC_ALL=C sort | head -n 12); do
  head -c 40000 /dev/urandom >"$release2/$f"
done
head -c 90000 /dev/urandom >"$release2/BepInEx/plugins/Kest Chat+.dll"
"$publisher" --game-dir "$release1" --out "$root" --listen 127.0.0.3:9081 --keep 3 --quiet \
  ${sign[@]+"${sign[@]}"} >/dev/null || fail "publishing release 1 failed"
cp "$root/manifest.json" "$tmp/manifest1.json"
cp "$root/files.json" "$tmp/files1.json"

# nginx with a server block (FILE) and its own state folder; the access log has one
# line a request: "URI STATUS BYTES".
start_nginx() {
  local state=$1 conf=$2
  mkdir -p "$state/tmp"
  cat >"$state/nginx.conf" <<CONF
user root;
worker_processes 2;
pid "$state/nginx.pid";
error_log "$state/error.log" warn;
events { worker_connections 4096; }
http {
    log_format bench '\$request_uri \$status \$body_bytes_sent';
    access_log "$state/access.log" bench;
    client_body_temp_path "$state/tmp/body";
    proxy_temp_path "$state/tmp/proxy";
    fastcgi_temp_path "$state/tmp/fastcgi";
    uwsgi_temp_path "$state/tmp/uwsgi";
    scgi_temp_path "$state/tmp/scgi";
    include "$conf";
}
CONF
  nginx -p "$state" -c "$state/nginx.conf" -e "$state/error.log" -g 'daemon off;' >"$state/out" 2>&1 &
  pids+=($!)
}
wait_up() {
  for _ in $(seq 200); do
    curl -fs "$1/api/health" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "nobody answers $1: $(cat "$tmp"/*/error.log 2>/dev/null)"
}
start_nginx "$tmp/origin" "$root/nginx-server.conf"
wait_up http://127.0.0.3:9081
# The two edges; each sends a player at most 4 MiB/s a connection (a player's
# line), so that the crowd is still downloading when the release comes.
for edge in 1 2; do
  "$publisher" --edge-config http://127.0.0.3:9081 --listen "127.0.0.$edge:9080" --cache-dir "$tmp/edge$edge/cache" \
    --cache-size 2g >"$tmp/edge$edge.conf" || fail "--edge-config failed"
  sed -i 's/^    gzip off;$/    gzip off;\n    limit_rate 4m;/' "$tmp/edge$edge.conf"
  grep -q limit_rate "$tmp/edge$edge.conf" || fail "could not give the edge a player's line"
  start_nginx "$tmp/edge$edge" "$tmp/edge$edge.conf"
  wait_up "http://127.0.0.$edge:9080"
done

# ---- the players ----------------------------------------------------------------------
now_ns() { date +%s%N; }
# Round R: every player's run at once; player I's exit status and run time go to
# $tmp/p$I/R.status and R.ns.
start_round() {
  local round=$1 i
  for ((i = 1; i <= players; i++)); do
    (
      p=$tmp/p$i
      mkdir -p "$p/game" "$p/appdata" "$p/runtime" "$p/home" "$p/tmp"
      chmod 700 "$p/runtime"
      t0=$(now_ns)
      set +e
      # The players at the lowest priority: each has a computer of its own,
      # and here they share two or so cores with the servers.
      LOCALAPPDATA=$p/appdata XDG_RUNTIME_DIR=$p/runtime HOME=$p/home TMPDIR=$p/tmp \
        nice -n 19 "$launcher" --update-game --game-dir "$p/game" >/dev/null 2>"$p/$round.err"
      echo $? >"$p/$round.status"
      echo $(($(now_ns) - t0)) >"$p/$round.ns"
    ) &
  done
}
sums_of() {  # manifest -> "md5  path" lines
  python3 -c 'import json,sys
m = json.load(open(sys.argv[1]))
def walk(node, prefix):
    for name, value in node.items():
        if isinstance(value, dict): walk(value, prefix + name + "/")
        else: print(value + "  " + prefix + name)
walk(m, "")' "$1"
}
# What a player's folder holds: "1" or "2" (wholly that release), "partial"
# (some files missing, every file there of one release: a run that failed
# before it was done) or "mixed" (files of both releases, or of neither).
release_of() {
  python3 - "$1" "$tmp/sums1" "$tmp/sums2" <<'PY'
import hashlib, os, sys
game = sys.argv[1]
def sums(p):
    out = {}
    for line in open(p, encoding="utf-8"):
        digest, path = line.rstrip("\n").split("  ", 1)
        out[path] = digest
    return out
r1, r2 = sums(sys.argv[2]), sums(sys.argv[3])
fits, missing = {1: True, 2: True}, {1: False, 2: False}
for n, want in ((1, r1), (2, r2)):
    for path, digest in want.items():
        try:
            with open(os.path.join(game, path), "rb") as f:
                if hashlib.md5(f.read()).hexdigest() != digest:
                    fits[n] = False
        except FileNotFoundError:
            missing[n] = True
for n in (2, 1):
    if fits[n] and not missing[n]:
        print(n); sys.exit()
print("partial" if fits[1] or fits[2] else "mixed")
PY
}
# Which release each folder holds at the end of round R: $tmp/p$I/R.release.
settle() {
  local i
  for ((i = 1; i <= players; i++)); do release_of "$tmp/p$i/game" >"$tmp/p$i/$1.release"; done
}
round_report() {
  local round=$1 i failed=0 mixed=0 partial=0 on1=0 on2=0 r
  for ((i = 1; i <= players; i++)); do
    [ "$(cat "$tmp/p$i/$round.status")" = 0 ] || {
      failed=$((failed + 1))
      [ "$failed" -le 3 ] && echo "  player $i failed: $(tail -n 1 "$tmp/p$i/$round.err")"
    }
    r=$(cat "$tmp/p$i/$round.release")
    case $r in 1) on1=$((on1 + 1)) ;; 2) on2=$((on2 + 1)) ;; partial) partial=$((partial + 1)) ;; *) mixed=$((mixed + 1)) ;; esac
  done
  local p50 p95
  read -r p50 p95 < <(cat "$tmp"/p*/"$round".ns | sort -n | awk '{ v[NR] = $1 } END {
    i50 = int((NR - 1) * 0.50) + 1; i95 = int((NR - 1) * 0.95) + 1; printf "%.3f %.3f\n", v[i50] / 1e9, v[i95] / 1e9 }')
  printf '  round %s: failed runs %d, mixed folders %d, unfinished %d, on release 1: %d, on release 2: %d; run time p50 %.2f s, p95 %.2f s (p95/p50 %.2f, target <= 2)\n' \
    "$round" "$failed" "$mixed" "$partial" "$on1" "$on2" "$p50" "$p95" "$(awk -v a="$p95" -v b="$p50" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  eval "failed_$round=$failed mixed_$round=$mixed on2_$round=$on2"
}

sums_of "$tmp/manifest1.json" >"$tmp/sums1"
t_start=$(now_ns)
start_round 1
# The release comes once the crowd is well into its downloads: a quarter of the
# first release's bytes through the edges.
total1=$(du -sb "$release1" | cut -f1)
for _ in $(seq 1200); do
  sent=$(cat "$tmp"/edge*/access.log 2>/dev/null | awk '{ s += $3 } END { print s + 0 }')
  [ "$sent" -ge $((total1 * players / 4)) ] && break
  sleep 0.05
done
"$publisher" --game-dir "$release2" --out "$root" --keep 3 --quiet ${sign[@]+"${sign[@]}"} >/dev/null ||
  fail "publishing release 2 failed"
published_at=$(now_ns)
sums_of "$root/manifest.json" >"$tmp/sums2"
wait_players() {
  local i
  for ((i = 1; i <= players; i++)); do
    for _ in $(seq 6000); do [ -f "$tmp/p$i/$1.ns" ] && break; sleep 0.1; done
    [ -f "$tmp/p$i/$1.ns" ] || fail "player $i did not end round $1"
  done
}
wait_players 1
t_round1=$(now_ns)
settle 1
origin_requests_1=$(wc -l <"$tmp/origin/access.log")

start_round 2
wait_players 2
t_end=$(now_ns)
settle 2

# ---- what it cost the origin ----------------------------------------------------------
# One fill of an edge: every distinct content either release lists, once.
fill=$(python3 -c 'import json,sys
seen = {}
for root in sys.argv[1:]:
    for path, e in json.load(open(root))["files"].items(): seen[e["sha256"]] = e["size"]
print(sum(seen.values()))' "$tmp/files1.json" "$root/files.json")
origin_bytes=$(awk '{ s += $3 } END { print s + 0 }' "$tmp/origin/access.log")
origin_requests=$(wc -l <"$tmp/origin/access.log")
echo "bench-wipe-day: $players players, release 1 of $(wc -l <"$tmp/sums1") files ($(awk -v b="$total1" 'BEGIN { printf "%.1f", b / 1048576 }') MiB), release 2 published $(awk -v a="$published_at" -v b="$t_start" 'BEGIN { printf "%.1f", (a - b) / 1e9 }') s into round 1; load $(cut -d' ' -f1-3 /proc/loadavg)"
round_report 1
round_report 2
awk -v o="$origin_bytes" -v f="$fill" -v r1="$origin_requests_1" -v r="$origin_requests" \
  -v d1="$(( (t_round1 - t_start) / 1000000 ))" -v d="$(( (t_end - t_start) / 1000000 ))" 'BEGIN {
  printf "  origin bytes %.1f MiB, two edge fills %.1f MiB, ratio %.3f (target <= 1.1)\n", o / 1048576, 2 * f / 1048576, (f > 0 ? o / (2 * f) : 0)
  printf "  origin requests %d (round 1: %d), %.1f per second over both rounds\n", r, r1, (d > 0 ? r / (d / 1000) : 0)
}'
# The targets.
[ "$failed_1" = 0 ] && [ "$failed_2" = 0 ] && [ "$mixed_1" = 0 ] && [ "$mixed_2" = 0 ] && [ "$on2_2" = "$players" ] ||
  echo "  targets missed: failed runs, mixed folders or a second round not wholly on release 2"
