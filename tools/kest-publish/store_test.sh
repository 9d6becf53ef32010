#!/usr/bin/env bash
# The digest-addressed store of kest-publish and the caches in front of it: an
# origin, an edge from --edge-config and a cache that keeps everything for ten
# minutes where the origin says nothing, each an nginx on its own loopback port.
# Env: KEST_PUBLISH (the tool). Runs in a network of its own (scripts/private-network).
set -euo pipefail
: "${KEST_PUBLISH:?}"
[ -n "${KEST_PRIVATE_NETWORK:-}" ] || { echo "store_test.sh runs inside scripts/private-network" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kest-store-test.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
publish() { "$KEST_PUBLISH" "$@"; }
expect_status() {  # expected-status command...
  local want=$1; shift
  set +e; "$@" >"$tmp/out" 2>"$tmp/err"; local got=$?; set -e
  [ "$got" = "$want" ] || fail "$* exited $got, wanted $want: $(cat "$tmp/out" "$tmp/err")"
}
sha() { sha256sum "$1" | cut -c1-64; }
listed() {  # root path -> the SHA-256 files.json gives the path
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]+"/files.json"))["files"][sys.argv[2]]["sha256"])' "$1" "$2"
}
indexed() {  # root path -> the SHA-256 blocks.json gives the path's index
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]+"/blocks.json"))["indexes"][sys.argv[2]])' "$1" "$2"
}
code() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
header() {  # name url [curl options...] -> the header's value of a GET (body dropped)
  local name=$1; shift
  curl -s -o /dev/null -D - "$@" | tr -d '\r' | sed -n "s/^$name: //Ip" | head -1
}

# nginx with the given server blocks (files), its access log one line a request:
# "URI STATUS BYTES RANGE".
start_nginx() {  # state-dir conf...
  local state=$1; shift
  mkdir -p "$state/tmp"
  {
    [ "$(id -u)" = 0 ] && echo "user root;"
    echo "worker_processes 2;"
    echo "pid \"$state/nginx.pid\";"
    echo "error_log \"$state/error.log\" warn;"
    echo "events { worker_connections 512; }"
    echo "http {"
    echo "    log_format uri '\$request_uri \$status \$body_bytes_sent \"\$http_range\"';"
    echo "    access_log \"$state/access.log\" uri;"
    for d in body proxy fastcgi uwsgi scgi; do echo "    ${d}_temp_path \"$state/tmp/$d\";" | sed 's/^    body_/    client_body_/'; done
    for conf in "$@"; do echo "    include \"$conf\";"; done
    echo "}"
  } >"$state/nginx.conf"
  nginx -p "$state" -c "$state/nginx.conf" -e "$state/error.log" -g 'daemon off;' >"$state/out" 2>&1 &
  pids+=($!)
}
wait_up() {  # url
  for _ in $(seq 200); do
    [ "$(code "$1")" = 200 ] && return 0
    sleep 0.05
  done
  fail "nobody answers $1: $(cat "$tmp"/*/error.log "$tmp"/*/out 2>/dev/null)"
}

origin=http://127.0.0.1:9080
game=$tmp/game
root=$tmp/root
mkdir -p "$game/Data"
release() {  # n: the game folder's content of release n
  head -c 3145731 /dev/urandom >"$game/Data/big.assets"
  echo "plugin of release $1" >"$game/Data/plugin.dll"
  echo "the same in every release" >"$game/readme.txt"
}

# ---- options
expect_status 1 publish --game-dir "$game" --out "$root" --keep 0
grep -q -- '--keep wants a number of releases from 1' "$tmp/err" || fail "--keep 0: $(cat "$tmp/err")"
[ ! -e "$root" ] || fail "a refused publish wrote the root"
expect_status 2 publish --game-dir "$game" --out "$root" --keep two
expect_status 2 publish --game-dir "$game" --out "$root" --cache-dir "$tmp/c"
expect_status 1 publish --edge-config ftp://127.0.0.1:9080
grep -q -- '--edge-config wants the origin as http://HOST' "$tmp/err" || fail "edge origin: $(cat "$tmp/err")"
expect_status 1 publish --edge-config "$origin" --cache-dir '/var/$cache'
expect_status 1 publish --edge-config "$origin" --cache-size lots

# ---- three releases with --keep 2
mkdir -p "$tmp/r1" "$tmp/r2" "$tmp/r3"
release 1
cp -a "$game/." "$tmp/r1/"
head -c 2500000 /dev/urandom >"$tmp/kestlauncher.exe"
expect_status 0 publish --game-dir "$game" --out "$root" --keep 2 --listen 127.0.0.1:9080 \
  --launcher "$tmp/kestlauncher.exe" --launcher-version 1.0.0
grep -q '; store: 4 entries of 1 release (4 added, 0 removed);' "$tmp/out" || fail "summary: $(cat "$tmp/out")"
cp "$root/files.json" "$tmp/r1/files.json"
cp "$root/blocks.json" "$tmp/r1/blocks.json"
# Every file and block index under its SHA-256, holding exactly those bytes.
for f in Data/big.assets Data/plugin.dll readme.txt; do
  h=$(listed "$root" "$f")
  [ "$h" = "$(sha "$game/$f")" ] || fail "files.json: $f"
  [ "$(sha "$root/store/${h:0:2}/$h")" = "$h" ] || fail "store entry of $f: $(ls -R "$root/store")"
done
h=$(indexed "$root" Data/big.assets)
[ "$(sha "$root/store/${h:0:2}/$h")" = "$h" ] || fail "store entry of the block index"
cmp "$root/store/${h:0:2}/$h" "$root/blocks/Data/big.assets" || fail "the stored index is not the served one"
# files/ links into the game folder; the store has copies of its own, so a game
# file written over in place (as release() below does) changes no stored entry.
h=$(listed "$root" Data/big.assets)
[ "$(stat -c %i "$root/store/${h:0:2}/$h")" != "$(stat -c %i "$game/Data/big.assets")" ] || fail "store linked to the game"
# With --copy, files/ holds copies, and the store shares them.
expect_status 0 publish --game-dir "$game" --out "$tmp/copied" --copy
[ "$(stat -c %i "$tmp/copied/store/${h:0:2}/$h")" = "$(stat -c %i "$tmp/copied/files/Data/big.assets")" ] ||
  fail "--copy: the store copied again"

release 2
cp -a "$game/." "$tmp/r2/"
expect_status 0 publish --game-dir "$game" --out "$root"
cp "$root/files.json" "$tmp/r2/files.json"
cp "$root/blocks.json" "$tmp/r2/blocks.json"
grep -q '; store: 7 entries of 2 releases (3 added, 0 removed);' "$tmp/out" || fail "summary: $(cat "$tmp/out")"
# What a killed publish leaves in the store: a half-written entry under its
# temporary name, an entry no release names.
mkdir -p "$root/store/ab"
echo "half" >"$root/store/ab/.ab$(printf '0%.0s' $(seq 62)).part-999"
echo "stray" >"$root/store/ab/ab$(printf '1%.0s' $(seq 62))"

release 3
cp -a "$game/." "$tmp/r3/"
expect_status 0 publish --game-dir "$game" --out "$root"
# --keep 2 is remembered: release 1's own three entries go (readme.txt is in all three).
grep -q '; store: 7 entries of 2 releases (3 added, 4 removed);' "$tmp/out" || fail "summary: $(cat "$tmp/out")"
[ ! -e "$root/store/ab" ] || fail "leftovers of a killed publish stay: $(ls -a "$root/store/ab")"
python3 - "$root/releases.json" "$tmp/r2/files.json" "$root/files.json" <<'PY' || fail "releases.json: $(cat "$root/releases.json")"
import json, sys
record = json.load(open(sys.argv[1]))
assert record["format"] == 1 and record["keep"] == 2, record
assert len(record["releases"]) == 2
for release, files in zip(record["releases"], sys.argv[2:]):
    listed = {f["sha256"] for f in json.load(open(files))["files"].values()}
    assert listed <= set(release["entries"]) and len(release["entries"]) == len(listed) + 1, (release, listed)
PY
for f in Data/big.assets Data/plugin.dll; do
  h=$(listed "$tmp/r1" "$f")
  [ ! -e "$root/store/${h:0:2}/$h" ] || fail "release 1's $f is still stored"
done
# Nothing of the store or its record is published as a game file.
python3 - "$root/manifest.json" <<'PY' || fail "manifest: $(cat "$root/manifest.json")"
import json, sys
sys.exit(sorted(json.load(open(sys.argv[1]))) != ["Data/big.assets", "Data/plugin.dll", "readme.txt"])
PY

# ---- the origin
cp "$root/nginx-server.conf" "$tmp/origin.conf"
start_nginx "$tmp/origin" "$tmp/origin.conf"
wait_up "$origin/api/health"
r1big=$(listed "$tmp/r1" Data/big.assets)
r2big=$(listed "$tmp/r2" Data/big.assets)
r3big=$(listed "$root" Data/big.assets)
r2plugin=$(listed "$tmp/r2" Data/plugin.dll)
# By digest: the current release's file and the one before it; each its own bytes.
curl -fs "$origin/files/Data/big.assets?sha256=$r3big" | cmp - "$tmp/r3/Data/big.assets" || fail "current file by digest"
curl -fs "$origin/files/Data/big.assets?sha256=$r2big" | cmp - "$tmp/r2/Data/big.assets" || fail "kept release by digest"
curl -fs "$origin/files/Data/plugin.dll?sha256=$r2plugin" | cmp - "$tmp/r2/Data/plugin.dll" ||
  fail "kept release's small file by digest"
curl -fs "$origin/blocks/Data/big.assets?sha256=$(indexed "$tmp/r2" Data/big.assets)" |
  cmp - "$root/store/$(indexed "$tmp/r2" Data/big.assets | cut -c1-2)/$(indexed "$tmp/r2" Data/big.assets)" ||
  fail "kept release's block index by digest"
# The plain path: what older launchers ask for, the current file.
curl -fs "$origin/files/Data/big.assets" | cmp - "$tmp/r3/Data/big.assets" || fail "plain path"
curl -fs "$origin/blocks/Data/big.assets" | cmp - "$root/blocks/Data/big.assets" || fail "plain index path"
# A digest the store lacks is 404, though the path exists; a malformed one too.
upper=$(echo "$r3big" | tr a-f A-F)
while read -r what url; do
  [ "$(code "$origin$url")" = 404 ] || fail "$what: $(code "$origin$url")"
  [ "$(header Cache-Control "$origin$url")" = no-store ] || fail "$what is kept by caches: $(header Cache-Control "$origin$url")"
done <<URLS
release-1-file /files/Data/big.assets?sha256=$r1big
release-1-index /blocks/Data/big.assets?sha256=$(indexed "$tmp/r1" Data/big.assets)
upper-case-digest /files/Data/big.assets?sha256=$upper
short-digest /files/Data/big.assets?sha256=${r3big:0:63}
store-by-its-own-path /store/${r3big:0:2}/$r3big
no-such-file /files/Data/none.dll
URLS
# The caching headers each kind of answer carries.
immutable="public, max-age=31536000, immutable"
while read -r want url; do
  got=$(header Cache-Control "$origin$url")
  [ "$got" = "${want//_/ }" ] || fail "Cache-Control of $url: '$got', wanted '${want//_/ }'"
done <<URLS
${immutable// /_} /files/Data/big.assets?sha256=$r3big
${immutable// /_} /files/readme.txt?sha256=$(listed "$root" readme.txt)
${immutable// /_} /blocks/Data/big.assets?sha256=$(indexed "$root" Data/big.assets)
no-cache /files/Data/big.assets
no-cache /blocks/Data/big.assets
no-cache /api/manifest
no-cache /api/files
no-cache /api/blocks
no-cache /api/config
no-store /api/health
URLS
[ "$(header Content-Type "$origin/files/Data/big.assets?sha256=$r3big")" = application/octet-stream ] ||
  fail "type of a stored file"
[ -n "$(header ETag "$origin/files/Data/big.assets?sha256=$r3big")" ] || fail "no ETag for a stored file"
# Ranges by digest: one, and several as a delta update asks.
got=$(curl -s -o "$tmp/part" -w '%{http_code} %header{content-range}' -H 'Range: bytes=1048576-2097151' \
  "$origin/files/Data/big.assets?sha256=$r2big")
[ "$got" = "206 bytes 1048576-2097151/3145731" ] || fail "range by digest: $got"
cmp "$tmp/part" <(tail -c +1048577 "$tmp/r2/Data/big.assets" | head -c 1048576) || fail "range bytes by digest"
curl -s -D "$tmp/multi.head" -o "$tmp/multi" -H 'Range: bytes=0-9,4096-4105,3145721-3145730' \
  "$origin/files/Data/big.assets?sha256=$r3big"
grep -qi '^content-type: multipart/byteranges; boundary=' "$tmp/multi.head" || fail "several ranges: $(cat "$tmp/multi.head")"
[ "$(grep -ac '^Content-Range: bytes [0-9]*-[0-9]*/3145731' "$tmp/multi")" = 3 ] || fail "several ranges: parts"
grep -aq -F "$(tail -c 10 "$tmp/r3/Data/big.assets" | od -An -tx1 | tr -d ' \n')" <(od -An -tx1 "$tmp/multi" | tr -d ' \n') ||
  fail "several ranges: the last part's bytes"

# ---- --check reads the store as launchers do
expect_status 0 publish --check "$origin"
grep -q '^ok      /files/…?sha256= (store): 3 files and 1 block index served by SHA-256, Cache-Control: public, max-age=31536000, immutable$' \
  "$tmp/out" || fail "--check of the store: $(cat "$tmp/out")"
grep -q '^ok      /api/manifest (Cache-Control): no-cache$' "$tmp/out" || fail "--check of the documents: $(cat "$tmp/out")"
mv "$root/store/${r3big:0:2}/$r3big" "$tmp/entry"
expect_status 1 publish --check "$origin"
grep -q '^FAIL    /files/…?sha256= (store): 1 of 4 answered 404 (Data/big.assets): the store lacks' "$tmp/out" ||
  fail "--check of a missing entry: $(cat "$tmp/out")"
mv "$tmp/entry" "$root/store/${r3big:0:2}/$r3big"

# ---- the same files published again (signed anew, say) are the same release:
# release 2 stays
expect_status 0 publish --game-dir "$game" --out "$root"
grep -q '; store: 7 entries of 2 releases (0 added, 0 removed);' "$tmp/out" || fail "summary: $(cat "$tmp/out")"
[ "$(code "$origin/files/Data/big.assets?sha256=$r2big")" = 200 ] || fail "publishing the same files dropped release 2"

# ---- a broken record stops a publish before it changes anything
cp "$root/releases.json" "$tmp/releases.good"
echo '{"format": 1, "keep": 2, "releases": [{"manifest": "x"}]}' >"$root/releases.json"
cp -a "$root" "$tmp/root-before"
echo "release 4" >"$game/Data/plugin.dll.new" && mv "$game/Data/plugin.dll.new" "$game/Data/plugin.dll"
expect_status 1 publish --game-dir "$game" --out "$root"
grep -q 'releases.json cannot be read (a release without the SHA-256 of its manifest): it tells which files' "$tmp/err" ||
  fail "broken record: $(cat "$tmp/err")"
diff -r "$tmp/root-before" "$root" >"$tmp/diff" || fail "a refused publish changed the root: $(cat "$tmp/diff")"
rm -rf "$tmp/root-before"
cp "$tmp/releases.good" "$root/releases.json"
cp "$tmp/r3/Data/plugin.dll" "$game/Data/plugin.dll.new" && mv "$game/Data/plugin.dll.new" "$game/Data/plugin.dll"

# ---- an edge from --edge-config in front of the origin
edge=http://127.0.0.1:9081
expect_status 0 publish --edge-config "$origin" --listen 127.0.0.1:9081 --cache-dir "$tmp/edge/cache" --cache-size 200m
cp "$tmp/out" "$tmp/edge.conf"
start_nginx "$tmp/edge" "$tmp/edge.conf"
wait_up "$edge/api/health"
r3url="/files/Data/big.assets?sha256=$r3big"
[ "$(header X-Cache-Status "$edge$r3url")" = MISS ] || fail "first request through the edge: $(header X-Cache-Status "$edge$r3url")"
curl -fs -D "$tmp/h" "$edge$r3url" | cmp - "$tmp/r3/Data/big.assets" || fail "file by digest through the edge"
grep -qi '^x-cache-status: HIT' "$tmp/h" || fail "second request through the edge: $(cat "$tmp/h")"
grep -qi "^cache-control: $immutable" "$tmp/h" || fail "the edge dropped the origin's Cache-Control: $(cat "$tmp/h")"
got=$(curl -s -o "$tmp/part" -w '%{http_code} %header{content-range} %header{x-cache-status}' \
  -H 'Range: bytes=2000000-2099999' "$edge$r3url")
[ "$got" = "206 bytes 2000000-2099999/3145731 HIT" ] || fail "a range through the edge: $got"
cmp "$tmp/part" <(tail -c +2000001 "$tmp/r3/Data/big.assets" | head -c 100000) || fail "range bytes through the edge"
curl -s -D "$tmp/multi.head" -o "$tmp/multi" -H 'Range: bytes=0-9,4096-4105,3145721-3145730' "$edge$r3url"
# Several ranges in one request: nginx's slice module answers them with the
# whole file, which launchers take as "one range a request" (as from any server
# that does so); a multipart answer would do as well.
if grep -q '^HTTP/1.1 200' "$tmp/multi.head"; then
  cmp "$tmp/multi" "$tmp/r3/Data/big.assets" || fail "several ranges through the edge: not the whole file"
else
  grep -q '^HTTP/1.1 206' "$tmp/multi.head" && [ "$(grep -ac '^Content-Range: bytes [0-9]*-[0-9]*/3145731' "$tmp/multi")" = 3 ] ||
    fail "several ranges through the edge: $(cat "$tmp/multi.head")"
fi
# --check through the edge: the store is served, several ranges come as one
# range a request.
expect_status 0 publish --check "$edge"
grep -q '^ok      /files/…?sha256= (store): 3 files and 1 block index served by SHA-256, Cache-Control: public, max-age=31536000, immutable$' \
  "$tmp/out" || fail "--check of the edge: $(cat "$tmp/out")"
grep -q '^warning /files/Data/big.assets (Range: bytes=0-9,.*): answered 200 with the whole file' "$tmp/out" ||
  grep -q '^ok      /files/Data/big.assets (Range: bytes=0-9,' "$tmp/out" || fail "--check of the edge: $(cat "$tmp/out")"
# The documents and the plain paths go to the origin each time.
curl -fs "$edge/api/manifest" | cmp - "$root/manifest.json" || fail "manifest through the edge"
curl -fs "$edge/files/Data/big.assets" | cmp - "$tmp/r3/Data/big.assets" || fail "plain path through the edge"
got=$(curl -s -o "$tmp/part" -w '%{http_code} %header{content-range}' -H 'Range: bytes=1048000-1049999' \
  "$edge/files/Data/big.assets")
[ "$got" = "206 bytes 1048000-1049999/3145731" ] || fail "a range of a plain path through the edge: $got"
cmp "$tmp/part" <(tail -c +1048001 "$tmp/r3/Data/big.assets" | head -c 2000) || fail "range of a plain path through the edge"
got=$(curl -s -o "$tmp/part" -w '%{http_code} %header{content-range}' -H 'Range: bytes=2000000-' \
  "$edge/launcher/kestlauncher.exe")
[ "$got" = "206 bytes 2000000-2499999/2500000" ] || fail "a range of the launcher build through the edge: $got"
cmp "$tmp/part" <(tail -c +2000001 "$tmp/kestlauncher.exe") || fail "range of the launcher build through the edge"

# A publication is seen through the edge at once; what was asked for by digest
# stays what its digest names.
mkdir -p "$tmp/r4"
release 4
cp -a "$game/." "$tmp/r4/"
expect_status 0 publish --game-dir "$game" --out "$root"
curl -fs "$edge/api/manifest" | cmp - "$root/manifest.json" || fail "the edge hands out the earlier manifest"
curl -fs "$edge/api/files" | cmp - "$root/files.json" || fail "the edge hands out the earlier list of files"
curl -fs "$edge/files/Data/big.assets" | cmp - "$tmp/r4/Data/big.assets" || fail "the edge hands out the earlier plain file"
curl -fs "$edge/files/Data/big.assets?sha256=$r3big" | cmp - "$tmp/r3/Data/big.assets" || fail "release 3 by digest"
r4big=$(listed "$root" Data/big.assets)
r4url="/files/Data/big.assets?sha256=$r4big"
# Many players missing the same file at once: the origin sends it once, in
# slices of 1 MiB (four for this file).
for i in $(seq 16); do curl -fs -o "$tmp/parallel.$i" "$edge$r4url" & done
wait_all=0
for job in $(jobs -p); do
  case " ${pids[*]} " in *" $job "*) continue ;; esac
  wait "$job" || wait_all=1
done
[ "$wait_all" = 0 ] || fail "a parallel request through the edge failed"
for i in $(seq 16); do cmp "$tmp/parallel.$i" "$tmp/r4/Data/big.assets" || fail "parallel request $i"; done
grep -F "$r4url " "$tmp/origin/access.log" >"$tmp/fills" || true
python3 - "$tmp/fills" <<'PY' || fail "the origin's answers for one file: $(cat "$tmp/fills")"
import sys
lines = [l.split(" ") for l in open(sys.argv[1]).read().splitlines()]
assert len(lines) == 4, lines
assert all(l[1] == "206" for l in lines), lines
assert sum(int(l[2]) for l in lines) == 3145731, lines
assert sorted(l[3] for l in lines) == sorted('"bytes=%d-%d"' % (i << 20, (i + 1 << 20) - 1) for i in range(4)), lines
PY

# ---- a cache that keeps everything for ten minutes where the origin says
# nothing, and ignores what the client asks (Cache-Control: no-cache): in front
# of this origin (9082), and in front of the same root served without caching
# headers (9083, as an older server block did; 9084)
sed -e '/add_header Cache-Control/d' -e 's/listen 127.0.0.1:9080;/listen 127.0.0.1:9083;/' "$tmp/origin.conf" >"$tmp/bare.conf"
grep -q 'listen 127.0.0.1:9083;' "$tmp/bare.conf" || fail "bare server block: $(grep listen "$tmp/bare.conf")"
start_nginx "$tmp/bare" "$tmp/bare.conf"
cat >"$tmp/cdn.conf" <<CONF
proxy_cache_path "$tmp/cdn/cache" levels=1:2 keys_zone=cdn:8m inactive=1h;
server {
    listen 127.0.0.1:9082;
    location / {
        proxy_pass $origin;
        proxy_cache cdn;
        proxy_cache_key \$scheme\$proxy_host\$request_uri;
        proxy_cache_valid any 10m;
        add_header X-Cache-Status \$upstream_cache_status always;
    }
}
server {
    listen 127.0.0.1:9084;
    location / {
        proxy_pass http://127.0.0.1:9083;
        proxy_cache cdn;
        proxy_cache_key \$scheme\$proxy_host\$request_uri;
        proxy_cache_valid any 10m;
        add_header X-Cache-Status \$upstream_cache_status always;
    }
}
CONF
start_nginx "$tmp/cdn" "$tmp/cdn.conf"
wait_up http://127.0.0.1:9083/api/health
wait_up http://127.0.0.1:9082/api/health
wait_up http://127.0.0.1:9084/api/health
for cdn in http://127.0.0.1:9082 http://127.0.0.1:9084; do
  for a in /api/manifest /api/files /files/Data/plugin.dll; do curl -fs -o /dev/null "$cdn$a"; done
  curl -fs "$cdn/api/manifest" | cmp - "$root/manifest.json" || fail "$cdn: manifest"
done
[ "$(header X-Cache-Status "http://127.0.0.1:9084/api/manifest")" = HIT ] || fail "the ten-minute cache keeps nothing"
r4plugin=$(listed "$root" Data/plugin.dll)
curl -fs -o /dev/null "http://127.0.0.1:9082/files/Data/plugin.dll?sha256=$r4plugin"
[ "$(header X-Cache-Status "http://127.0.0.1:9082/files/Data/plugin.dll?sha256=$r4plugin")" = HIT ] ||
  fail "the ten-minute cache does not keep a file by digest"

mkdir -p "$tmp/r5"
echo "plugin of release 5" >"$game/Data/plugin.dll"
cp -a "$game/." "$tmp/r5/"
expect_status 0 publish --game-dir "$game" --out "$root"
cdn=http://127.0.0.1:9082
curl -fs -H 'Cache-Control: no-cache' "$cdn/api/manifest" | cmp - "$root/manifest.json" || fail "the cache delays the manifest"
curl -fs "$cdn/api/manifest" | cmp - "$root/manifest.json" || fail "the cache delays the manifest"
curl -fs "$cdn/api/files" | cmp - "$root/files.json" || fail "the cache delays the list of files"
curl -fs "$cdn/files/Data/plugin.dll" | cmp - "$tmp/r5/Data/plugin.dll" || fail "the cache hands out the earlier plugin"
curl -fs "$cdn/files/Data/plugin.dll?sha256=$r4plugin" | cmp - "$tmp/r4/Data/plugin.dll" || fail "release 4 by digest"
curl -fs "$cdn/files/Data/plugin.dll?sha256=$(listed "$root" Data/plugin.dll)" | cmp - "$tmp/r5/Data/plugin.dll" ||
  fail "release 5 by digest"
# Without the origin's headers the same cache hands out the earlier release,
# even to a client that asks it not to.
! curl -fs -H 'Cache-Control: no-cache' "http://127.0.0.1:9084/api/manifest" | cmp -s - "$root/manifest.json" ||
  fail "the ten-minute cache passed the bare server's manifest on"
! curl -fs "http://127.0.0.1:9084/files/Data/plugin.dll" | cmp -s - "$tmp/r5/Data/plugin.dll" ||
  fail "the ten-minute cache passed the bare server's plugin on"
echo "kest-publish store: ok"
