#!/usr/bin/env bash
# A community operator's first releases, end to end: a deployment profile kept
# beside the publisher key (outside this repository) builds; a signed publish is
# served and passes --check; a publish with another key is refused, then taken
# as a rotation; an unsigned publish over the signed root is refused; --check
# names what a served root lacks (the list of indexes' signature, byte ranges).
# Runs in a network namespace of its own (scripts/private-network): nginx
# serves on 127.0.0.1:9080 as kest-publish's default server block says.
# Env: KEST_PUBLISH (the tool), KEST_SOURCE (the repository).
set -euo pipefail
: "${KEST_PUBLISH:?}" "${KEST_SOURCE:?}"
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kest-operator-test.XXXXXX")
nginx_pid=""
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
cleanup() {
  stop_nginx
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_status() {  # expected-status command...
  local want=$1; shift
  set +e; "$@" >"$tmp/out" 2>"$tmp/err"; local got=$?; set -e
  [ "$got" = "$want" ] || fail "$* exited $got, wanted $want: $(cat "$tmp/out" "$tmp/err")"
}
command -v minisign >/dev/null && command -v nginx >/dev/null && command -v ninja >/dev/null ||
  fail "minisign, nginx and ninja are needed: run scripts/bootstrap"
base=http://127.0.0.1:9080
curl -s -o /dev/null "$base/" 2>/dev/null && fail "something answers on $base: run this in a namespace of its own"

# ---- the operator's key pairs and profile, in a folder of their own
ops=$tmp/operator
mkdir -p "$ops"
minisign -G -W -p "$ops/first.pub" -s "$ops/first.key" >/dev/null || fail "minisign -G"
minisign -G -W -p "$ops/second.pub" -s "$ops/second.key" >/dev/null || fail "minisign -G"
first_pub=$(sed -n 2p "$ops/first.pub")
sed -e 's/203\.0\.113\.10/192.0.2.44/' -e "s|\"RWQ\.\.\.replace-with-your-public-key\.\.\.\"|\"$first_pub\"|" \
  "$KEST_SOURCE/deploy/production.example.cmake" >"$ops/production.cmake"
grep -q "$first_pub" "$ops/production.cmake" || fail "the example profile has no key placeholder any more"

# ---- the profile builds from outside the repository, with the presets' generator
# (Ninja), named by a relative path and by an absolute one. One object that
# includes the generated header is built, so Ninja reads the whole build file.
export CCACHE_DISABLE=1
object=CMakeFiles/kest_core.dir/src/core/settings.cpp.o
configure() {  # build-folder profile
  (cd "$KEST_SOURCE" && cmake --preset host -B "$1" -DKEST_DEPLOY_PROFILE="$2") >"$tmp/configure.out" 2>&1 ||
    fail "configure with $2: $(tail -20 "$tmp/configure.out")"
  grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$1/CMakeCache.txt" || fail "not the presets' generator"
}
relative=$(realpath --relative-to="$KEST_SOURCE" "$ops/production.cmake")
case "$relative" in ../*) ;; *) fail "the profile is inside the repository: $relative" ;; esac
configure "$tmp/build-rel" "$relative"
header=$tmp/build-rel/generated/deploy_config.h
grep -q 'MIRROR_RU_ADDRESS = "192.0.2.44";' "$header" || fail "the profile was not read: $(cat "$header")"
grep -q "PUBLISHER_KEYS{\"$first_pub\", }" "$header" || fail "the profile's key: $(grep KEYS "$header")"
grep -q 'PROFILE = "production";' "$header" || fail "profile name: $(grep 'PROFILE =' "$header")"
ninja -C "$tmp/build-rel" "$object" >"$tmp/ninja.out" 2>&1 || fail "ninja: $(tail -20 "$tmp/ninja.out")"
# The profile is a configure dependency under one name: a change reconfigures.
sed -i 's/192\.0\.2\.44/192.0.2.45/' "$ops/production.cmake"
ninja -C "$tmp/build-rel" "$object" >"$tmp/ninja.out" 2>&1 || fail "ninja after a change: $(tail -20 "$tmp/ninja.out")"
grep -q 'Re-running CMake' "$tmp/ninja.out" || fail "a changed profile did not reconfigure: $(cat "$tmp/ninja.out")"
grep -q 'MIRROR_RU_ADDRESS = "192.0.2.45";' "$header" || fail "the changed profile was not read"
configure "$tmp/build-abs" "$ops/production.cmake"
ninja -C "$tmp/build-abs" -t query build.ninja >"$tmp/ninja.out" 2>&1 || fail "ninja (absolute): $(cat "$tmp/ninja.out")"
[ "$(grep -c "$ops/production.cmake" "$tmp/build-abs/build.ninja")" -ge 1 ] || fail "the profile is no configure dependency"
# A profile that is not there is named.
(cd "$KEST_SOURCE" && cmake --preset host -B "$tmp/build-missing" -DKEST_DEPLOY_PROFILE="$ops/none.cmake") \
  >"$tmp/configure.out" 2>&1 && fail "a missing profile configured"
# (CMake wraps the message's lines.)
tr -s ' \n' '  ' <"$tmp/configure.out" | grep -q "deployment profile not found: $ops/none.cmake" || fail "missing profile: $(cat "$tmp/configure.out")"
rm -rf "$tmp/build-rel" "$tmp/build-abs" "$tmp/build-missing"

# ---- the first release, signed, served and checked
game=$tmp/client
bash "$here/make-demo-client.sh" "$game" 20 2 2 >/dev/null
root=$tmp/root
expect_status 0 "$KEST_PUBLISH" --game-dir "$game" --out "$root" --sign-key "$ops/first.key"
grep -q "listens on 127.0.0.1:9080" "$tmp/out" || fail "summary: $(cat "$tmp/out")"
start_nginx() {
  "$here/nginx-serve.sh" "$root" "$tmp/nginx" >"$tmp/nginx.out" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 200); do
    curl -fs "$base/api/health" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "nginx did not start: $(cat "$tmp/nginx.out" "$tmp/nginx/error.log" 2>/dev/null)"
}
start_nginx
expect_status 0 "$KEST_PUBLISH" --check "$base" --public-key "$ops/first.pub"
for what in /api/health /api/manifest /api/manifest.minisig /api/config /api/config.minisig /api/blocks \
  /api/blocks.minisig "/files/.* (Range: bytes=[0-9]*-[0-9]*)" "/files/.* (Range: bytes=0-9,.*,.*)" /blocks/; do
  grep -q "^ok      $what" "$tmp/out" || fail "--check did not pass $what: $(cat "$tmp/out")"
done
grep -q "^check of $base: ok$" "$tmp/out" || fail "--check summary: $(cat "$tmp/out")"
# The key as its base64 line works as well as the .pub file.
expect_status 0 "$KEST_PUBLISH" --check "$base/" --public-key "$first_pub"

# ---- another key: refused, and nothing changes; then taken as a rotation
cp -a "$root" "$tmp/root-before"
expect_status 1 "$KEST_PUBLISH" --game-dir "$game" --out "$root" --sign-key "$ops/second.key"
first_id=$(sed -n '1s/.* //p' "$ops/first.pub")
grep -qE "is signed with key 0*$first_id, and --sign-key is key" "$tmp/err" || fail "other key: $(cat "$tmp/err")"
grep -q -- "--rotate-key" "$tmp/err" || fail "the refusal does not name --rotate-key: $(cat "$tmp/err")"
diff -r "$tmp/root-before" "$root" >/dev/null || fail "a refused publish changed the root"
# The same for an unsigned publish over the signed root.
expect_status 1 "$KEST_PUBLISH" --game-dir "$game" --out "$root"
grep -q "has no --sign-key: it would remove the signatures" "$tmp/err" || fail "unsigned: $(cat "$tmp/err")"
diff -r "$tmp/root-before" "$root" >/dev/null || fail "a refused unsigned publish changed the root"

expect_status 0 "$KEST_PUBLISH" --game-dir "$game" --out "$root" --sign-key "$ops/second.key" --rotate-key
grep -qE "; key rotated from 0*$first_id; signed with key" "$tmp/out" || fail "rotation summary: $(cat "$tmp/out")"
for doc in manifest.json config.json blocks.json files.json; do
  minisign -V -q -p "$ops/second.pub" -m "$root/$doc" || fail "$doc is not signed with the new key"
done
expect_status 0 "$KEST_PUBLISH" --check "$base" --public-key "$ops/second.pub"
# A launcher that holds only the old key refuses the rotated root: so does --check.
expect_status 1 "$KEST_PUBLISH" --check "$base" --public-key "$ops/first.pub"
grep -q '^FAIL    /api/manifest.minisig (manifest.json.minisig): подпись не прошла проверку' "$tmp/out" ||
  fail "--check with the old key: $(cat "$tmp/out")"
# The next release with the new key needs no option.
expect_status 0 "$KEST_PUBLISH" --game-dir "$game" --out "$root" --sign-key "$ops/second.key"

# ---- a root served without the list of indexes' signature loses every delta
rm "$root/blocks.json.minisig"
expect_status 1 "$KEST_PUBLISH" --check "$base" --public-key "$ops/second.pub"
grep -q '^FAIL    /api/blocks.minisig (blocks.json.minisig): missing (.*404.*): launchers with publisher keys download every changed file whole' \
  "$tmp/out" || fail "--check of a missing blocks.json.minisig: $(cat "$tmp/out")"
[ "$(grep -c '^FAIL' "$tmp/out")" = 1 ] || fail "--check named more than the missing signature: $(cat "$tmp/out")"
grep -q "^check of $base: 1 problem, 0 warnings$" "$tmp/out" || fail "--check summary: $(cat "$tmp/out")"
# Without the key it cannot tell whether launchers check signatures: a warning.
expect_status 0 "$KEST_PUBLISH" --check "$base"
grep -q '^warning /api/blocks.minisig (blocks.json.minisig): missing' "$tmp/out" || fail "--check without key: $(cat "$tmp/out")"

# ---- byte ranges: a server that answers several ranges with the whole file
# makes deltas slower (a warning), one that ignores Range loses them (a failure)
expect_status 0 "$KEST_PUBLISH" --game-dir "$game" --out "$root" --sign-key "$ops/second.key"
for case in "1 0 warning" "0 1 FAIL"; do
  read -r max want_status level <<<"$case"
  stop_nginx
  sed -i "s/max_ranges [0-9]*;/max_ranges $max;/" "$root/nginx-server.conf"
  start_nginx
  expect_status "$want_status" "$KEST_PUBLISH" --check "$base" --public-key "$ops/second.pub"
  if [ "$max" = 1 ]; then
    grep -q "^warning /files/.* (Range: bytes=0-9,.*): answered 200 with the whole file" "$tmp/out" ||
      fail "max_ranges 1: $(cat "$tmp/out")"
  else
    grep -q "^FAIL    /files/.* (Range: bytes=[0-9]*-[0-9]*): answered 200 OK instead of 206" "$tmp/out" ||
      fail "max_ranges 0: $(cat "$tmp/out")"
  fi
done

# ---- a small release: no file to index, the manifest's first file empty; the
# ranges are asked of the first file with bytes
mkdir -p "$tmp/small"
: >"$tmp/small/a-empty.bin"
printf 'small client file of some bytes, enough for three ranges of ten bytes each\n' >"$tmp/small/b.txt"
root=$tmp/root-small
expect_status 0 "$KEST_PUBLISH" --game-dir "$tmp/small" --out "$root" --sign-key "$ops/second.key"
stop_nginx
start_nginx
expect_status 0 "$KEST_PUBLISH" --check "$base" --public-key "$ops/second.pub"
grep -q '^ok      /files/b.txt (Range: bytes=[0-9]*-[0-9]*): 206' "$tmp/out" || fail "small release: $(cat "$tmp/out")"
grep -q '^ok      /files/b.txt (Range: bytes=0-9,.*): 206 multipart/byteranges, 3 parts' "$tmp/out" ||
  fail "small release: $(cat "$tmp/out")"
grep -q '^note    /blocks/: the list names no index' "$tmp/out" || fail "small release: $(cat "$tmp/out")"

# ---- a mirror that does not answer
stop_nginx
expect_status 1 "$KEST_PUBLISH" --check "$base" --public-key "$ops/second.pub"
grep -q '^FAIL    /api/health: .*launchers skip this mirror' "$tmp/out" || fail "--check of no server: $(cat "$tmp/out")"
echo "kest-publish operator: ok"
