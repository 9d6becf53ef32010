#!/usr/bin/env bash
# Paths longer than 260 characters: a game folder whose path is over 300
# characters long, holding a file with a 230-character name (its temporary's
# name stays short), is installed by the headless update from empty, then
# updated to a new release, each time into exactly the published state.
source "$(dirname "$0")/lib/common.bash"
source "$(dirname "$0")/lib/content.bash"
content_enter_netns "$@"
isolate_launcher
use_target_data_dir
use_target_temp_dir
cd "$E2E_TMP"

long_name=$(printf 'n%.0s' $(seq 226)).dll
client=$E2E_TMP/client
root=$E2E_TMP/root
mkdir -p "$client/RustClient_Data/Managed" "$client/BepInEx/plugins"
echo "client 1" >"$client/RustClient.exe"
head -c 200000 /dev/urandom >"$client/RustClient_Data/Managed/Assembly-CSharp.dll"
echo "plugin 1" >"$client/BepInEx/plugins/$long_name"
publish_client "$client" "$root" >/dev/null || fail "kest-publish failed"
grep -q "$long_name" "$root/manifest.json" || fail "the long name is not published"
start_nginx "$root"

game=$E2E_TMP
for i in 1 2 3 4 5 6; do game+=/$(printf "level$i-%.0s" $(seq 6))$(printf 'x%.0s' $(seq 8)); done
game+=/RustClient
shown=$(target_path "$game")
[ ${#shown} -gt 300 ] || fail "the game folder's path is only ${#shown} characters long"
echo "game folder: ${#shown} characters; the longest file: $((${#shown} + 17 + ${#long_name})) characters"

update() {
  set +e
  launcher --update-game --game-dir "$shown" 2>"$E2E_TMP/err" >/dev/null
  STATUS=$?
  set -e
}

# ---- installed from empty (the folder does not exist yet)
update
[ "$STATUS" = 0 ] || fail "install: exit $STATUS: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"

# ---- a new release: two files changed
echo "client 2" >"$client/RustClient.exe"
echo "plugin 2" >"$client/BepInEx/plugins/$long_name"
publish_client "$client" "$root" >/dev/null || fail "kest-publish (second release) failed"
update
[ "$STATUS" = 0 ] || fail "update: exit $STATUS: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"
[ "$(cat "$game/BepInEx/plugins/$long_name")" = "plugin 2" ] || fail "the long-named file was not updated"
grep -q "GET /files/BepInEx/plugins/$long_name" "$E2E_TMP/nginx/access.log" || fail "the long-named file was never fetched"
echo PASS
