#!/usr/bin/env bash
# Signed content end to end, with the real tools on both sides: kest-publish signs
# with the build's publisher key and the stock minisign tool verifies what it
# wrote; the stock tool signs (prehashed and legacy forms) and the launcher, which
# holds the build's public key, accepts it through nginx. A changed manifest, an
# unsigned publish and a replayed older manifest are refused with their reason
# and change nothing in the game folder. kest-publish refuses a publication time
# more than a day ahead or given in milliseconds, reads encrypted secret keys
# (password from KEST_SIGN_PASSWORD) and refuses a wrong password (host build).
source "$(dirname "$0")/lib/common.bash"
source "$(dirname "$0")/lib/content.bash"
content_enter_netns "$@"
isolate_launcher
cd "$E2E_TMP"
command -v minisign >/dev/null || fail "minisign is missing: run scripts/bootstrap"
[ -f "$SIGN_KEY" ] && [ -f "$SIGN_PUB" ] || fail "the build has no publisher key in $KEST_BUILD/publisher-key"

client=$E2E_TMP/client
root=$E2E_TMP/root
game=$E2E_TMP/game
bash "$KEST_SOURCE/tools/kest-publish/make-demo-client.sh" "$client" 20 1 3
mkdir -p "$E2E_TMP/builds"
head -c 70000 /dev/urandom >"$E2E_TMP/builds/kestlauncher.exe"
publish_client "$client" "$root" --copy --signed-at 1700000000 \
  --launcher "$(target_path "$E2E_TMP/builds/kestlauncher.exe")" --launcher-version 1.0 >/dev/null ||
  fail "kest-publish failed"
start_nginx "$root"

# kest-publish -> minisign: each signature verifies with the stock tool, is
# prehashed, and names its document and the publication time.
for doc in manifest.json config.json launcher/kestlauncher.exe; do
  minisign -V -q -p "$SIGN_PUB" -m "$root/$doc" || fail "minisign -V refused $doc"
  comment=$(sed -n 3p "$root/$doc.minisig")
  [ "$comment" = "trusted comment: timestamp:1700000000	file:$(basename "$doc")	hashed" ] ||
    fail "$doc: trusted comment: $comment"
done
# nginx serves the signatures where the launcher looks for them.
for doc in manifest config; do
  curl -fs "http://127.0.0.1:9080/api/$doc.minisig" | cmp -s - "$root/$doc.json.minisig" || fail "/api/$doc.minisig"
done
curl -fs "http://127.0.0.1:9080/launcher/kestlauncher.exe.minisig" | cmp -s - "$root/launcher/kestlauncher.exe.minisig" ||
  fail "/launcher/kestlauncher.exe.minisig"

update() {
  set +e
  launcher --update-game --game-dir "$(target_path "$game")" 2>"$E2E_TMP/err" >/dev/null
  STATUS=$?
  set -e
}
expect_refused() {  # what reason
  local what=$1 reason=$2
  rm -rf "$game" && cp -a "$E2E_TMP/game-before" "$game"
  update
  [ "$STATUS" = 1 ] || fail "$what: exit $STATUS: $(cat "$E2E_TMP/err")"
  grep -qF "Данные сервера обновлений не прошли проверку подписи. http://127.0.0.1:9080: $reason" "$E2E_TMP/err" ||
    fail "$what: standard error: $(cat "$E2E_TMP/err")"
  diff -r "$E2E_TMP/game-before" "$game" >/dev/null || fail "$what: the game folder changed"
}

# ---- the signed publication is accepted
mkdir -p "$game"
update
[ "$STATUS" = 0 ] || fail "signed content: exit $STATUS: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"
cp -a "$root/manifest.json" "$E2E_TMP/manifest-1700000000.json"
cp -a "$root/manifest.json.minisig" "$E2E_TMP/manifest-1700000000.json.minisig"

# ---- a changed manifest is refused
echo "a new plugin" >"$client/BepInEx/plugins/Extra.dll"
cp -a "$game" "$E2E_TMP/game-before"
cp "$client/BepInEx/plugins/Extra.dll" "$root/files/BepInEx/plugins/Extra.dll"
sed -i 's|^{$|{\n  "BepInEx/plugins/Extra.dll": "'"$(md5sum <"$client/BepInEx/plugins/Extra.dll" | cut -d' ' -f1)"'",|' \
  "$root/manifest.json"
grep -q Extra.dll "$root/manifest.json" || fail "could not change the manifest"
expect_refused "changed manifest" "manifest: подпись не прошла проверку (документ не совпадает с подписью)"

# ---- minisign -> launcher: the operator signs the change by hand, in both forms.
# A manifest edited by hand needs its list of files written anew (it names the
# manifest's SHA-256 and every file's length and SHA-256), signed with it.
python3 - "$root" <<'PY' || fail "could not write files.json"
import hashlib, json, os, sys
root = sys.argv[1]
manifest = open(os.path.join(root, "manifest.json"), "rb").read()
files = {}
for path in json.loads(manifest):
    data = open(os.path.join(root, "files", path), "rb").read()
    files[path] = {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
with open(os.path.join(root, "files.json"), "w") as out:
    json.dump({"format": 1, "manifest": hashlib.sha256(manifest).hexdigest(), "files": files}, out, indent=2)
PY
for form in prehashed legacy; do
  if [ $form = legacy ]; then
    sign_by_hand -l "$root/manifest.json" "$root/files.json"
  else
    sign_by_hand "$root/manifest.json" "$root/files.json"
  fi
  rm -rf "$game" && cp -a "$E2E_TMP/game-before" "$game"
  update
  [ "$STATUS" = 0 ] || fail "hand-signed ($form): exit $STATUS: $(cat "$E2E_TMP/err")"
  cmp -s "$game/BepInEx/plugins/Extra.dll" "$client/BepInEx/plugins/Extra.dll" || fail "hand-signed ($form): no Extra.dll"
done
cp -a "$game" "$E2E_TMP/game-before"

# ---- the older signed manifest, replayed, is refused now that a newer one was accepted
cp "$E2E_TMP/manifest-1700000000.json" "$root/manifest.json"
cp "$E2E_TMP/manifest-1700000000.json.minisig" "$root/manifest.json.minisig"
expect_refused "replayed manifest" "manifest: подпись не прошла проверку (rollback: публикация от 2023-11-14 22:13:20 UTC"

# ---- an unsigned publish is refused, and kest-publish says it drops the old signatures
set +e
publish_client "$client" "$root" --copy --unsigned >"$E2E_TMP/publish.out" 2>"$E2E_TMP/publish.err"
status=$?
set -e
[ "$status" = 0 ] || fail "unsigned publish: exit $status: $(cat "$E2E_TMP/publish.err")"
grep -q "warning: the earlier publish was signed, this one is not" "$E2E_TMP/publish.err" ||
  fail "unsigned publish: no warning: $(cat "$E2E_TMP/publish.err")"
[ ! -e "$root/manifest.json.minisig" ] && [ ! -e "$root/config.json.minisig" ] || fail "stale signatures were kept"
expect_refused "unsigned publish" "manifest: нет подписи (Сервер вернул HTTP 404 Not Found)"

# ---- a publication time far ahead, or given in milliseconds, is refused by
# kest-publish before it writes anything: launchers that accepted it would
# refuse every later publication until then
cp -a "$root" "$E2E_TMP/root-before"
now=$(date +%s)
expect_signed_at_refused() {  # value text
  set +e
  publish_client "$client" "$root" --copy --signed-at "$1" >/dev/null 2>"$E2E_TMP/publish.err"
  local status=$?
  set -e
  [ "$status" = 1 ] || fail "--signed-at $1: exit $status: $(cat "$E2E_TMP/publish.err")"
  grep -qF -- "$2" "$E2E_TMP/publish.err" || fail "--signed-at $1: $(cat "$E2E_TMP/publish.err")"
  diff -r "$E2E_TMP/root-before" "$root" >/dev/null || fail "--signed-at $1: the content root changed"
}
expect_signed_at_refused $((now + 2 * 86400)) "is more than a day ahead of this machine's clock"
expect_signed_at_refused "${now}000" "--signed-at ${now}000 is a time in milliseconds; give Unix seconds ($now)"
# Within a day ahead (a clock a little behind the players') is allowed: into a
# root of its own, as the launcher would remember that time.
publish_client "$client" "$E2E_TMP/ahead-root" --copy --signed-at $((now + 3600)) >/dev/null ||
  fail "--signed-at an hour ahead was refused"
grep -q "timestamp:$((now + 3600))	file:manifest.json" "$E2E_TMP/ahead-root/manifest.json.minisig" ||
  fail "an hour ahead: $(cat "$E2E_TMP/ahead-root/manifest.json.minisig")"
rm -rf "$E2E_TMP/root-before" "$E2E_TMP/ahead-root"

# ---- the current publication, signed again, is accepted
publish_client "$client" "$root" --copy >/dev/null || fail "kest-publish failed"
update
[ "$STATUS" = 0 ] || fail "signed again: exit $STATUS: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"

# ---- encrypted secret keys (scrypt with minisign's 1 GiB setting: the host's
# tool only; the Windows build decrypts in its unit tests)
if [ "$KEST_TARGET" = windows ]; then
  echo "signed_content: ok"
  exit 0
fi
printf 'correct horse\ncorrect horse\n' | minisign -G -p "$E2E_TMP/locked.pub" -s "$E2E_TMP/locked.key" >/dev/null 2>&1 ||
  fail "minisign -G with a password"
KEST_SIGN_PASSWORD="correct horse" publish_client "$client" "$E2E_TMP/locked-root" \
  --sign-key "$(target_path "$E2E_TMP/locked.key")" >/dev/null 2>"$E2E_TMP/publish.err" ||
  fail "kest-publish with an encrypted key: $(cat "$E2E_TMP/publish.err")"
minisign -V -q -p "$E2E_TMP/locked.pub" -m "$E2E_TMP/locked-root/manifest.json" || fail "minisign -V (encrypted key)"
set +e
KEST_SIGN_PASSWORD="wrong horse" publish_client "$client" "$E2E_TMP/locked-root2" \
  --sign-key "$(target_path "$E2E_TMP/locked.key")" >/dev/null 2>"$E2E_TMP/publish.err" </dev/null
status=$?
set -e
[ "$status" = 1 ] || fail "wrong password: exit $status"
grep -q "wrong password for the secret key" "$E2E_TMP/publish.err" || fail "wrong password: $(cat "$E2E_TMP/publish.err")"
[ ! -e "$E2E_TMP/locked-root2/manifest.json" ] || fail "wrong password: something was published"
echo "signed_content: ok"
