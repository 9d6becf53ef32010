#!/usr/bin/env bash
# kest-publish end to end: what it writes, and what nginx serves from it.
# Env: KEST_PUBLISH (the tool).
set -euo pipefail
: "${KEST_PUBLISH:?}"
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kest-publish-test.XXXXXX")
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
publish() { "$KEST_PUBLISH" "$@"; }
md5() { md5sum "$1" | cut -d' ' -f1; }
expect_status() {  # expected-status command...
  local want=$1; shift
  set +e; "$@" >"$tmp/out" 2>"$tmp/err"; local got=$?; set -e
  [ "$got" = "$want" ] || fail "$* exited $got, wanted $want: $(cat "$tmp/err")"
}

# ---- usage
expect_status 0 publish --help
grep -q '^Usage: kest-publish' "$tmp/out" || fail "--help printed no usage"
expect_status 2 publish --out "$tmp/x"
grep -q -- '--game-dir is required' "$tmp/err" || fail "missing --game-dir: $(cat "$tmp/err")"
expect_status 2 publish --game-dir "$tmp" --out "$tmp/x" --bogus
expect_status 1 publish --game-dir "$tmp/none" --out "$tmp/x"
grep -q 'game folder not found' "$tmp/err" || fail "missing folder: $(cat "$tmp/err")"

# ---- a game folder with local-only paths, a large file and awkward names
game=$tmp/game
mkdir -p "$game/RustClient_Data/Managed" "$game/BepInEx/plugins/sub" "$game/BepInEx/config" "$game/BepInEx/cache" \
  "$game/cfg" "$game/Моды"
head -c 3145731 /dev/urandom >"$game/RustClient_Data/big.assets"
echo "client" >"$game/RustClient.exe"
echo "managed" >"$game/RustClient_Data/Managed/Assembly-CSharp.dll"
echo "plugin" >"$game/BepInEx/plugins/my mod+.dll"
echo "nested" >"$game/BepInEx/plugins/sub/Deep.dll"
echo "ru" >"$game/Моды/файл.txt"
: >"$game/empty.bin"
echo "mine" >"$game/cfg/client.cfg"
echo "mine" >"$game/BepInEx/config/x.cfg"
echo "cache" >"$game/BepInEx/cache/c.dat"
echo "log" >"$game/BepInEx/LogOutput.log"
echo "1" >"$game/RustClient_Data/.version"
# The copy of the launcher that Play leaves to start the game.
echo "helper" >"$game/KestLauncher.exe"
# What a played client writes into its folder: logs and crash files.
echo "unity" >"$game/RustClient_Data/output_log.txt"
echo "unity" >"$game/RustClient_Data/Player.log"
echo "dump" >"$game/RustClient_Data/Crash.DMP"
echo "bepinex 6" >"$game/BepInEx/plugins/sub/LogOutput.log"
# What a killed launcher left of a download it was placing.
echo "half" >"$game/BepInEx/plugins/0123456789abcdef0123456789abcdef.kestmove"
launcher_build=$tmp/build/kestlauncher.exe
mkdir -p "$tmp/build"
head -c 70000 /dev/urandom >"$launcher_build"

port=""
for _ in 1 2 3 4 5 6 7 8; do
  candidate=$((20000 + RANDOM % 30000))
  (echo >"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null && continue
  port=$candidate
  break
done
[ -n "$port" ] || fail "no free port"

root=$tmp/root
expect_status 0 publish --game-dir "$game" --out "$root" --launcher "$launcher_build" --launcher-version 1.2.6 \
  --clear BepInEx/cache --clear "BepInEx\\plugins\\old" --listen "127.0.0.1:$port"
grep -q '^published 7 files' "$tmp/out" || fail "summary: $(cat "$tmp/out")"
grep -q "skipped BepInEx/plugins/0123456789abcdef0123456789abcdef.kestmove: a launcher's unfinished download" \
  "$tmp/out" "$tmp/err" || fail "leftover staging file: $(cat "$tmp/out" "$tmp/err")"
grep -q '6 local-only paths left out; 4 logs left out' "$tmp/out" || fail "summary: $(cat "$tmp/out")"
grep -q "nginx-server.conf listens on 127.0.0.1:$port" "$tmp/out" || fail "summary: $(cat "$tmp/out")"
# Every path left out is named, the player's own apart from the client's logs.
grep '^left out' "$tmp/out" >"$tmp/left-out"
cat >"$tmp/left-out.want" <<'LEFT'
left out (the player's own): BepInEx/LogOutput.log
left out (the player's own): BepInEx/cache/
left out (the player's own): BepInEx/config/
left out (the player's own): KestLauncher.exe
left out (the player's own): RustClient_Data/.version
left out (the player's own): cfg/
left out (a log or crash file of a played client): BepInEx/plugins/sub/LogOutput.log
left out (a log or crash file of a played client): RustClient_Data/Crash.DMP
left out (a log or crash file of a played client): RustClient_Data/Player.log
left out (a log or crash file of a played client): RustClient_Data/output_log.txt
LEFT
diff "$tmp/left-out.want" "$tmp/left-out" || fail "paths left out: $(cat "$tmp/out")"
grep -q '; 1 block index;' "$tmp/out" || fail "summary: $(cat "$tmp/out")"

# Block indexes: one for the file of at least 1 MiB, none for the small ones. The
# expected bytes come from the documented format, computed here independently.
index_of() {  # file -> the block index as docs/publishing.md describes it
  python3 - "$1" <<'PY'
import hashlib, struct, sys
data = open(sys.argv[1], "rb").read()
bs = 4096
while bs < 1 << 20 and -(-len(data) // bs) > 1 << 18:
    bs *= 2
out = b"KESTBLKS" + struct.pack("<IIQ", 1, bs, len(data))
for at in range(0, len(data), bs):
    block = data[at:at + bs]
    a = b = 0
    for i, x in enumerate(block):
        a += x
        b += (len(block) - i) * x
    out += struct.pack("<I", (a & 0xffff) | ((b & 0xffff) << 16)) + hashlib.md5(block).digest()[:8]
sys.stdout.buffer.write(out)
PY
}
index_of "$game/RustClient_Data/big.assets" >"$tmp/big.index"
[ "$(stat -c %s "$tmp/big.index")" = $((24 + 12 * 769)) ] || fail "reference index size"
cmp "$tmp/big.index" "$root/blocks/RustClient_Data/big.assets" || fail "block index bytes differ from the format"
[ -z "$(cd "$root/blocks" && find . -type f ! -path ./RustClient_Data/big.assets)" ] ||
  fail "indexes of small files: $(cd "$root/blocks" && find . -type f)"
# The list of indexes: exactly the one index, with the SHA-256 of its bytes.
python3 - "$root/blocks.json" "$(sha256sum "$tmp/big.index" | cut -c1-64)" <<'PY' || fail "list of indexes: $(cat "$root/blocks.json")"
import json, sys
sys.exit(json.load(open(sys.argv[1])) != {"indexes": {"RustClient_Data/big.assets": sys.argv[2]}})
PY

# The manifest names exactly the published files, each with its MD5.
sums() { sed -n 's/^  "\(.*\)": "\([0-9a-f]\{32\}\)",\{0,1\}$/\2  \1/p' "$1/manifest.json"; }
sums "$root" >"$tmp/sums"
cut -c35- "$tmp/sums" >"$tmp/names"
LC_ALL=C sort >"$tmp/want" <<'NAMES'
BepInEx/plugins/my mod+.dll
BepInEx/plugins/sub/Deep.dll
RustClient.exe
RustClient_Data/Managed/Assembly-CSharp.dll
RustClient_Data/big.assets
empty.bin
Моды/файл.txt
NAMES
diff "$tmp/want" "$tmp/names" || fail "manifest names: $(cat "$root/manifest.json")"
(cd "$game" && md5sum --quiet -c "$tmp/sums") || fail "manifest digests"
# The list of files: every published file with its length and SHA-256, and the
# SHA-256 of the manifest it was published with.
python3 - "$root" "$game" <<'PY' || fail "list of files: $(cat "$root/files.json")"
import hashlib, json, os, sys
root, game = sys.argv[1:]
listed = json.load(open(os.path.join(root, "files.json")))
manifest = json.load(open(os.path.join(root, "manifest.json")))
want = {path: {"sha256": hashlib.sha256(open(os.path.join(game, path), "rb").read()).hexdigest(),
               "size": os.path.getsize(os.path.join(game, path))} for path in manifest}
sys.exit(listed != {"format": 1, "files": want,
                    "manifest": hashlib.sha256(open(os.path.join(root, "manifest.json"), "rb").read()).hexdigest()})
PY
cat >"$tmp/config.want" <<CONF
{
  "clearBeforeUpdate": [
    "BepInEx/cache",
    "BepInEx\\\\plugins\\\\old"
  ],
  "launcher": {
    "file": "kestlauncher.exe",
    "md5": "$(md5 "$launcher_build")",
    "version": "1.2.6"
  }
}
CONF
diff "$tmp/config.want" "$root/config.json" || fail "config.json"
cmp "$launcher_build" "$root/launcher/kestlauncher.exe" || fail "launcher build not placed"
[ ! -e "$root/files/cfg" ] && [ ! -e "$root/files/BepInEx/config" ] && [ ! -e "$root/files/BepInEx/LogOutput.log" ] ||
  fail "local-only files were published"
# Hard links by default: the published file is the game file.
[ "$(stat -c %i "$game/RustClient.exe")" = "$(stat -c %i "$root/files/RustClient.exe")" ] || fail "no hard link"

# ---- nginx serves the five endpoints with lengths and ranges
"$here/nginx-serve.sh" "$root" "$tmp/nginx" >"$tmp/nginx.out" 2>&1 &
nginx_pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -fs "$base/api/health" >/dev/null 2>&1 && break; sleep 0.05; done
[ "$(curl -fs "$base/api/health")" = ok ] || fail "health: $(cat "$tmp/nginx/error.log" "$tmp/nginx.out" 2>/dev/null)"
curl -fs -H 'Accept-Encoding: gzip' "$base/api/manifest" | cmp - "$root/manifest.json" || fail "manifest endpoint"
curl -fs "$base/api/config" | cmp - "$root/config.json" || fail "config endpoint"
curl -fs -H 'Accept-Encoding: gzip' "$base/api/blocks" | cmp - "$root/blocks.json" || fail "list of indexes endpoint"
curl -fs -H 'Accept-Encoding: gzip' "$base/api/files" | cmp - "$root/files.json" || fail "list of files endpoint"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/blocks.json")" = 404 ] || fail "list of indexes under its file name"
curl -fs "$base/api/manifest" -o /dev/null -w '%{content_type}' | grep -q application/json || fail "manifest type"
size=$(stat -c %s "$game/RustClient_Data/big.assets")
curl -fsI -H 'Accept-Encoding: gzip' "$base/files/RustClient_Data/big.assets" >"$tmp/head"
grep -qi "^content-length: $size" "$tmp/head" || fail "HEAD length: $(cat "$tmp/head")"
grep -qi '^content-encoding' "$tmp/head" && fail "HEAD announced an encoding"
grep -qi '^accept-ranges: bytes' "$tmp/head" || fail "no ranges: $(cat "$tmp/head")"
code=$(curl -s -o "$tmp/part" -w '%{http_code}' -H 'Range: bytes=1048576-2097151' "$base/files/RustClient_Data/big.assets")
[ "$code" = 206 ] || fail "range answered $code"
cmp "$tmp/part" <(tail -c +1048577 "$game/RustClient_Data/big.assets" | head -c 1048576) || fail "range bytes"
# Several ranges in one request, as a delta update asks: one multipart answer.
curl -s -D "$tmp/multi.head" -o "$tmp/multi" -H 'Range: bytes=0-9,4096-4105,2097152-2097161' \
  "$base/files/RustClient_Data/big.assets"
grep -q '^HTTP/1.1 206' "$tmp/multi.head" || fail "several ranges: $(head -1 "$tmp/multi.head")"
grep -qi '^content-type: multipart/byteranges; boundary=' "$tmp/multi.head" || fail "several ranges: $(cat "$tmp/multi.head")"
[ "$(grep -c '^Content-Range: bytes [0-9]*-[0-9]*/3145731' "$tmp/multi" | tr -d '\r')" = 3 ] ||
  fail "several ranges: $(grep -a Content-Range "$tmp/multi")"
curl -fs "$base/files/BepInEx/plugins/my%20mod%2B.dll" | cmp - "$game/BepInEx/plugins/my mod+.dll" || fail "encoded name"
curl -fs "$base/files/%D0%9C%D0%BE%D0%B4%D1%8B/%D1%84%D0%B0%D0%B9%D0%BB.txt" | cmp - "$game/Моды/файл.txt" || fail "Cyrillic name"
curl -fs "$base/launcher/kestlauncher.exe" | cmp - "$launcher_build" || fail "launcher endpoint"
curl -fs -H 'Accept-Encoding: gzip' "$base/blocks/RustClient_Data/big.assets" | cmp - "$tmp/big.index" || fail "index endpoint"
curl -fsI "$base/blocks/RustClient_Data/big.assets" | grep -qi '^content-type: application/octet-stream' ||
  fail "index type"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/blocks/RustClient.exe")" = 404 ] || fail "index of a small file"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/files/cfg/client.cfg")" = 404 ] || fail "local-only file served"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/files/nothing.dll")" = 404 ] || fail "missing file not 404"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/manifest.json")" = 404 ] || fail "root files exposed"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/files/")" = 404 ] || [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/files/")" = 403 ] ||
  fail "folder listing served"

# ---- publishing again: changed, added and removed files; hand-made config members
# and the listen address stay
sed -i '1s/^{$/{\n  "motd": "hello",/' "$root/config.json"
rm "$game/BepInEx/plugins/sub/Deep.dll"
echo "client v2" >"$game/RustClient.exe.new" && mv "$game/RustClient.exe.new" "$game/RustClient.exe"
echo "fresh" >"$game/BepInEx/plugins/New.dll"
cp "$root/nginx-server.conf" "$tmp/nginx-server.conf.first"
expect_status 0 publish --game-dir "$game" --out "$root" --copy
cmp "$tmp/nginx-server.conf.first" "$root/nginx-server.conf" || fail "the server block changed: $(grep listen "$root/nginx-server.conf")"
grep -q "nginx-server.conf listens on 127.0.0.1:$port" "$tmp/out" || fail "summary: $(cat "$tmp/out")"
sums "$root" >"$tmp/sums2"
grep -q 'BepInEx/plugins/sub/Deep.dll' "$tmp/sums2" && fail "a removed file is still listed"
grep -qxF "$(printf 'client v2\n' | md5sum | cut -c1-32)  RustClient.exe" "$tmp/sums2" || fail "changed file: $(cat "$tmp/sums2")"
grep -q '  BepInEx/plugins/New.dll$' "$tmp/sums2" || fail "added file not listed"
[ ! -e "$root/files/BepInEx/plugins/sub/Deep.dll" ] || fail "a removed file is still served"
grep -q '"motd": "hello"' "$root/config.json" || fail "a hand-added member was dropped: $(cat "$root/config.json")"
grep -q '"version": "1.2.6"' "$root/config.json" || fail "the launcher offer was dropped"
grep -q '"BepInEx/cache"' "$root/config.json" || fail "clearBeforeUpdate was dropped"
[ -z "$(cd "$root" && ls -d files.new-* files.old-* launcher.* blocks.new-* blocks.old-* 2>/dev/null)" ] || fail "staging folders left: $(ls "$root")"
cmp "$tmp/big.index" "$root/blocks/RustClient_Data/big.assets" || fail "the index of an unchanged file changed"
[ "$(stat -c %i "$game/RustClient.exe")" != "$(stat -c %i "$root/files/RustClient.exe")" ] || fail "--copy linked"
curl -fs "$base/files/RustClient.exe" | cmp - "$game/RustClient.exe" || fail "nginx serves the new content"

# ---- signing: the kept launcher build is signed too; key and option mistakes are refused
command -v minisign >/dev/null || fail "minisign is missing: run scripts/bootstrap"
minisign -G -W -p "$tmp/k.pub" -s "$tmp/k.key" >/dev/null || fail "minisign -G"
[ ! -e "$root/launcher/kestlauncher.exe.minisig" ] || fail "an unsigned publish wrote a signature"
# A root of an older kest-publish: its marker names no address, the server block does.
echo "kest-publish content root" >"$root/.kest-publish"
expect_status 0 publish --game-dir "$game" --out "$root" --sign-key "$tmp/k.key"
grep -q "^    listen 127.0.0.1:$port;\$" "$root/nginx-server.conf" || fail "listen lost: $(grep listen "$root/nginx-server.conf")"
# The same key number; this minisign writes it without leading zeros, we always
# write its 16 digits (as newer minisign versions do).
grep -qE "; signed with key 0*$(sed -n '1s/.* //p' "$tmp/k.pub")\$" "$tmp/out" || fail "summary: $(cat "$tmp/out")"
for doc in manifest.json config.json blocks.json files.json launcher/kestlauncher.exe; do
  minisign -V -q -p "$tmp/k.pub" -m "$root/$doc" || fail "$doc is not signed"
done
grep -q $'file:files.json\t' "$root/files.json.minisig" || fail "list of files signature: $(cat "$root/files.json.minisig")"
curl -fs "$base/api/files.minisig" | cmp - "$root/files.json.minisig" || fail "list of files signature endpoint"
grep -q $'file:blocks.json\t' "$root/blocks.json.minisig" || fail "list signature: $(cat "$root/blocks.json.minisig")"
curl -fs "$base/api/blocks.minisig" | cmp - "$root/blocks.json.minisig" || fail "list of indexes signature endpoint"
curl -fs "$base/api/manifest.minisig" | cmp - "$root/manifest.json.minisig" || fail "manifest signature endpoint"
curl -fs "$base/api/config.minisig" | cmp - "$root/config.json.minisig" || fail "config signature endpoint"
curl -fs "$base/launcher/kestlauncher.exe.minisig" | cmp - "$root/launcher/kestlauncher.exe.minisig" ||
  fail "launcher signature endpoint"
expect_status 1 publish --game-dir "$game" --out "$root" --sign-key "$tmp/none.key"
grep -q 'cannot read the signing key' "$tmp/err" || fail "missing key: $(cat "$tmp/err")"
expect_status 1 publish --game-dir "$game" --out "$root" --sign-key "$tmp/k.pub"
grep -q 'not a minisign secret key' "$tmp/err" || fail "public key as signing key: $(cat "$tmp/err")"
expect_status 2 publish --game-dir "$game" --out "$root" --signed-at 1700000000
grep -q -- '--signed-at needs --sign-key' "$tmp/err" || fail "--signed-at alone: $(cat "$tmp/err")"
expect_status 2 publish --game-dir "$game" --out "$root" --sign-key "$tmp/k.key" --signed-at yesterday
expect_status 2 publish --game-dir "$game" --out "$root" --rotate-key
grep -q -- '--rotate-key needs --sign-key' "$tmp/err" || fail "--rotate-key alone: $(cat "$tmp/err")"
expect_status 2 publish --game-dir "$game" --out "$root" --sign-key "$tmp/k.key" --unsigned
grep -q -- '--unsigned and --sign-key contradict' "$tmp/err" || fail "--unsigned with a key: $(cat "$tmp/err")"
expect_status 2 publish --check http://127.0.0.1:1 --game-dir "$game"
expect_status 2 publish --check ftp://127.0.0.1/
grep -q -- "--check wants the mirror's http:// or https:// address" "$tmp/err" || fail "--check ftp: $(cat "$tmp/err")"
expect_status 2 publish --game-dir "$game" --out "$root" --public-key "$tmp/k.pub"
minisign -V -q -p "$tmp/k.pub" -m "$root/manifest.json" || fail "a refused publish changed the signed root"

# ---- refusals
mkdir -p "$tmp/busy" && echo x >"$tmp/busy/keep.txt"
expect_status 1 publish --game-dir "$game" --out "$tmp/busy"
grep -q 'not written by kest-publish' "$tmp/err" || fail "busy out: $(cat "$tmp/err")"
[ -f "$tmp/busy/keep.txt" ] || fail "a foreign folder was touched"
expect_status 1 publish --game-dir "$game" --out "$game/published"
grep -q 'must not contain one another' "$tmp/err" || fail "out inside game: $(cat "$tmp/err")"
echo a >"$game/BepInEx/plugins/new.dll"
expect_status 1 publish --game-dir "$game" --out "$tmp/root2"
grep -q 'differ only in letter case' "$tmp/err" || fail "case twins: $(cat "$tmp/err")"
rm "$game/BepInEx/plugins/new.dll"
echo a >"$game/BepInEx/plugins/a:b.dll"
expect_status 1 publish --game-dir "$game" --out "$tmp/root2"
grep -q 'Windows cannot store this name' "$tmp/err" || fail "colon name: $(cat "$tmp/err")"
rm "$game/BepInEx/plugins/a:b.dll"
expect_status 1 publish --game-dir "$game" --out "$tmp/root2" --clear ../up
grep -q 'Опасный путь' "$tmp/err" || fail "unsafe --clear: $(cat "$tmp/err")"
expect_status 1 publish --game-dir "$game" --out "$tmp/root2" --launcher "$launcher_build"
grep -q 'needs --launcher-version' "$tmp/err" || fail "launcher without version: $(cat "$tmp/err")"
expect_status 1 publish --game-dir "$game" --out "$tmp/root2" --listen "127.0.0.1:99999"
# A new root without --listen: the default address.
expect_status 0 publish --game-dir "$game" --out "$tmp/root5" --quiet
grep -q '^    listen 127.0.0.1:9080;$' "$tmp/root5/nginx-server.conf" || fail "default listen: $(grep listen "$tmp/root5/nginx-server.conf")"
expect_status 1 publish --game-dir "$game" --out "$tmp/root2" --server-root '/srv/$x'
grep -q "holds '\\$'" "$tmp/err" || fail "dollar root: $(cat "$tmp/err")"
mkdir -p "$tmp/onlymine/cfg" && echo x >"$tmp/onlymine/cfg/a.cfg"
expect_status 1 publish --game-dir "$tmp/onlymine" --out "$tmp/root3"
grep -q 'nothing to publish' "$tmp/err" || fail "only local files: $(cat "$tmp/err")"

# ---- a large folder shows progress lines
mkdir -p "$tmp/many"
for i in $(seq 1000); do echo "$i" >"$tmp/many/f$i.txt"; done
expect_status 0 publish --game-dir "$tmp/many" --out "$tmp/root4"
grep -q '^kest-publish: 1000/1000 files' "$tmp/err" || fail "no progress line: $(cat "$tmp/err")"
expect_status 0 publish --game-dir "$tmp/many" --out "$tmp/root4" --quiet
[ ! -s "$tmp/err" ] || fail "--quiet printed: $(cat "$tmp/err")"
echo "kest-publish: ok"
