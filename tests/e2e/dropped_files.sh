#!/usr/bin/env bash
# A release that drops files: the player's next update deletes the files the
# launcher placed for the earlier release, and nothing else: not a file of the
# player's own with a similar name, not a file the launcher never had, not one
# the player changed since, not the player's own paths. Each deletion is named
# in the debug log.
source "$(dirname "$0")/lib/common.bash"
source "$(dirname "$0")/lib/content.bash"
content_enter_netns "$@"
isolate_launcher
cd "$E2E_TMP"

client=$E2E_TMP/client
root=$E2E_TMP/root
bash "$KEST_SOURCE/tools/kest-publish/make-demo-client.sh" "$client" 12 1 3
echo "retired asset" >"$client/RustClient_Data/Retired Level.assets"
echo "edited asset" >"$client/RustClient_Data/edited.assets"
echo "retired plugin data" >"$client/BepInEx/plugins/KestGuard/rules.json"
publish_client "$client" "$root" --copy >/dev/null || fail "kest-publish failed"
start_nginx "$root"

update() {
  launcher --update-game --game-dir "$(target_path "$1")" 2>"$E2E_TMP/err" >/dev/null ||
    fail "update failed: $(cat "$E2E_TMP/err")"
}

game="$E2E_TMP/Игра с пробелами"
mkdir -p "$game"
update "$game"
expect_published_state "$root" "$game"

# The player's own things beside what the launcher placed.
echo "my backup" >"$game/RustClient_Data/Retired Level.assets.bak"
echo "my notes" >"$game/RustClient_Data/notes.txt"
mkdir -p "$game/cfg" && echo "bind f2 kill" >"$game/cfg/retired.cfg"
echo "the player's edit" >"$game/RustClient_Data/edited.assets"

# The debug logs as they were (under Wine the data folder may be the prefix's).
debug_logs() { find "$E2E_TMP/appdata" "${KEST_WINE_PREFIX:-/nonexistent}/drive_c/users" -name kest-debug.log 2>/dev/null || true; }
for log in $(debug_logs); do rm -f "$log"; done

# The next release drops three files.
rm "$client/RustClient_Data/Retired Level.assets" "$client/RustClient_Data/edited.assets" \
  "$client/BepInEx/plugins/KestGuard/rules.json"
publish_client "$client" "$root" --copy >/dev/null || fail "second kest-publish failed"
grep -q 'Retired Level' "$root/manifest.json" && fail "the dropped file is still published"
update "$game"
expect_published_state "$root" "$game"

[ ! -e "$game/RustClient_Data/Retired Level.assets" ] || fail "the dropped asset stayed"
[ ! -e "$game/BepInEx/plugins/KestGuard/rules.json" ] || fail "the dropped plugin file stayed"
[ "$(cat "$game/RustClient_Data/Retired Level.assets.bak")" = "my backup" ] || fail "the player's backup changed"
[ "$(cat "$game/RustClient_Data/notes.txt")" = "my notes" ] || fail "the player's notes changed"
[ "$(cat "$game/cfg/retired.cfg")" = "bind f2 kill" ] || fail "the player's cfg changed"
[ "$(cat "$game/RustClient_Data/edited.assets")" = "the player's edit" ] || fail "the player's edited file was deleted"

# The debug log names each deletion.
logs=$(debug_logs)
[ -n "$logs" ] || fail "no debug log"
# shellcheck disable=SC2086
grep -h "Удалён файл" $logs >"$E2E_TMP/deleted" || true
grep -qF "RustClient_Data/Retired Level.assets" "$E2E_TMP/deleted" || fail "debug log: $(cat $logs)"
grep -qF "BepInEx/plugins/KestGuard/rules.json" "$E2E_TMP/deleted" || fail "debug log: $(cat $logs)"
[ "$(wc -l <"$E2E_TMP/deleted")" = 2 ] || fail "deleted more than the dropped files: $(cat "$E2E_TMP/deleted")"

# A later release that brings a file of that name back installs it as any other.
echo "back again" >"$client/RustClient_Data/Retired Level.assets"
publish_client "$client" "$root" --copy >/dev/null || fail "third kest-publish failed"
update "$game"
expect_published_state "$root" "$game"
echo "dropped_files: ok"
