#!/usr/bin/env bash
# The update helper end to end: a client published with kest-publish and served by
# nginx; "--update-game --game-dir D" brings an empty D, a stale D and a D with
# extra plugins into exactly the published state, keeps the player's files byte
# for byte, and fails with the reason on standard error when the server's content
# is wrong.
source "$(dirname "$0")/lib/common.bash"
source "$(dirname "$0")/lib/content.bash"
content_enter_netns "$@"
isolate_launcher
cd "$E2E_TMP"

client=$E2E_TMP/client
root=$E2E_TMP/root
bash "$KEST_SOURCE/tools/kest-publish/make-demo-client.sh" "$client" 60 2 3
publish_client "$client" "$root" --copy --clear BepInEx/cache >/dev/null || fail "kest-publish failed"
grep -q '"BepInEx/plugins/KestGuard/KestGuard.dll"' "$root/manifest.json" || fail "manifest: $(head "$root/manifest.json")"
grep -q 'cfg/keys.cfg' "$root/manifest.json" && fail "a local-only file was published"
start_nginx "$root"

# Runs the helper for a folder; sets STATUS and leaves standard error in $E2E_TMP/err.
update() {
  set +e
  launcher --update-game --game-dir "$(target_path "$1")" 2>"$E2E_TMP/err" >/dev/null
  STATUS=$?
  set -e
}

# ---- an empty folder
game=$E2E_TMP/empty
mkdir -p "$game"
update "$game"
[ "$STATUS" = 0 ] || fail "empty folder: exit $STATUS: $(cat "$E2E_TMP/err")"
[ ! -s "$E2E_TMP/err" ] || fail "empty folder: standard error: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"
diff <(manifest_sums "$root" | cut -c35- | LC_ALL=C sort) <(list_files "$game") >/dev/null ||
  fail "empty folder holds other files: $(diff <(manifest_sums "$root" | cut -c35- | LC_ALL=C sort) <(list_files "$game"))"

# ---- a stale folder with the player's own files
game=$E2E_TMP/stale
cp -a "$client" "$game"
printf 'old' >"$game/RustClient.exe"                                      # changed
truncate -s 1000 "$game/RustClient_Data/sharedassets1.assets"             # cut short (large file)
rm "$game/UnityPlayer.dll"                                                # missing
echo "player binds" >"$game/cfg/keys.cfg"                                 # the player's own
echo "player plugin settings" >"$game/BepInEx/config/KestMap.cfg"
echo "log" >"$game/BepInEx/LogOutput.log"
echo "9.9.9" >"$game/RustClient_Data/.version"
mkdir -p "$game/BepInEx/cache" && echo "stale cache" >"$game/BepInEx/cache/chainloader.dat"
tar -C "$game" -cf "$E2E_TMP/own.tar" cfg BepInEx/config BepInEx/LogOutput.log RustClient_Data/.version
update "$game"
[ "$STATUS" = 0 ] || fail "stale folder: exit $STATUS: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"
mkdir -p "$E2E_TMP/own" && tar -C "$E2E_TMP/own" -xf "$E2E_TMP/own.tar"
for f in cfg/keys.cfg BepInEx/config/KestMap.cfg BepInEx/config/BepInEx.cfg BepInEx/LogOutput.log RustClient_Data/.version; do
  cmp -s "$E2E_TMP/own/$f" "$game/$f" || fail "the player's $f changed"
done
[ -d "$game/BepInEx/cache" ] && [ -z "$(ls -A "$game/BepInEx/cache")" ] || fail "BepInEx/cache was not cleared"

# ---- extra plugins
game=$E2E_TMP/extra
cp -a "$client" "$game"
echo "old plugin" >"$game/BepInEx/plugins/KestOld.dll"
mkdir -p "$game/BepInEx/plugins/Retired"
echo "retired" >"$game/BepInEx/plugins/Retired/Retired.DLL"
echo "notes" >"$game/BepInEx/plugins/Retired/notes.txt"
update "$game"
[ "$STATUS" = 0 ] || fail "extra plugins: exit $STATUS: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"
[ ! -e "$game/BepInEx/plugins/KestOld.dll" ] || fail "KestOld.dll stayed"
[ ! -e "$game/BepInEx/plugins/Retired/Retired.DLL" ] || fail "Retired.DLL stayed"
[ -f "$game/BepInEx/plugins/Retired/notes.txt" ] || fail "a non-DLL file was removed"
[ -f "$game/BepInEx/plugins/README.txt" ] || fail "README.txt was removed"

# ---- the server's content does not match its manifest
game=$E2E_TMP/broken
mkdir -p "$game"
# Both addresses of the file: its path, and its digest in the store.
sha=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["files"]["GameAssembly.dll"]["sha256"])' "$root/files.json")
for served in "$root/files/GameAssembly.dll" "$root/store/${sha:0:2}/$sha"; do
  [ -f "$served" ] || fail "not served: $served"
  printf 'tampered' >"$served.new" && mv "$served.new" "$served"
done
update "$game"
[ "$STATUS" = 1 ] || fail "wrong server content: exit $STATUS"
grep -qxF "Хеш не совпал: GameAssembly.dll" "$E2E_TMP/err" || fail "wrong server content: stderr: $(cat "$E2E_TMP/err")"
[ ! -e "$game/GameAssembly.dll" ] || fail "the bad download was kept"
echo "update_helper: ok"
