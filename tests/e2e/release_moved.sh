#!/usr/bin/env bash
# A release published through nginx while a player's update runs: the run
# planned with the old manifest, the server then serves the new files at their
# paths. The launcher notices the bytes are not the planned file, reads the
# signed documents again, follows the server to the new release and ends with
# a game folder wholly of the new release, files it had already placed from the
# old one and that changed included. nginx is slowed down (limit_rate) so that
# a large file holds the run while the new release is published; the changed
# file has an old version in place, so it is not fetched ahead and comes only
# after the large one.
source "$(dirname "$0")/lib/common.bash"
source "$(dirname "$0")/lib/content.bash"
content_enter_netns "$@"
isolate_launcher
cd "$E2E_TMP"

client=$E2E_TMP/client
root=$E2E_TMP/root
game=$E2E_TMP/game
bash "$KEST_SOURCE/tools/kest-publish/make-demo-client.sh" "$client" 12 0 1
# Manifest order: the large file, then the changed one.
head -c $((24 * 1024 * 1024)) /dev/urandom >"$client/RustClient_Data/a_big.assets"
head -c $((1536 * 1024)) /dev/urandom >"$client/RustClient_Data/z_level.assets"
publish_client "$client" "$root" --copy --signed-at 1700000000 >/dev/null || fail "kest-publish failed"
# Four ranges of the large file at 1 MiB/s each: some six seconds, time enough
# to publish again; under Wine, where kest-publish starts slower, some 24.
rate=1m
[ "$KEST_TARGET" = windows ] && rate=256k
sed -i "s/^\\(    server_name _;\\)\$/\\1\\n    limit_rate $rate;/" "$root/nginx-server.conf"
grep -q "limit_rate $rate;" "$root/nginx-server.conf" || fail "could not slow nginx down"
start_nginx "$root"

# The player's folder: an older version of the changed file (large enough to
# come by its own try, never fetched ahead), nothing else.
mkdir -p "$game/RustClient_Data"
head -c $((1536 * 1024)) /dev/urandom >"$game/RustClient_Data/z_level.assets"

start_update_helper "$(target_path "$game")"

# Once the first files are in (the plan is made, the large file is on its way),
# the new release is published: the changed file, a plugin the run fetched
# already, and a new file.
for _ in $(seq 600); do
  grep -q '"GET /files/' "$E2E_TMP/nginx/access.log" 2>/dev/null && break
  sleep 0.02
done
grep -q '"GET /files/' "$E2E_TMP/nginx/access.log" || fail "the update fetched no file"
grep -q '"GET /files/RustClient_Data/z_level.assets' "$E2E_TMP/nginx/access.log" &&
  fail "the changed file came before the new release was published (nginx not slow enough)"
head -c $((1536 * 1024)) /dev/urandom >"$client/RustClient_Data/z_level.assets"
head -c 30000 /dev/urandom >"$client/BepInEx/plugins/KestCore.dll"
echo "new in this release" >"$client/BepInEx/plugins/KestGuard/rules.json"
publish_client "$client" "$root" --copy --signed-at 1700000600 >/dev/null || fail "second kest-publish failed"
grep -q '"GET /files/RustClient_Data/z_level.assets' "$E2E_TMP/nginx/access.log" &&
  fail "the changed file came before the new release was published (nginx not slow enough)"

set +e
wait "$HELPER"
status=$?
set -e
[ "$status" = 0 ] || fail "the update failed ($status): $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"
[ "$(list_files "$game" | wc -l)" = "$(manifest_sums "$root" | wc -l)" ] || fail "files beside the release: $(list_files "$game")"

# It read the documents again, and asked for each file by its digest.
log=$E2E_TMP/nginx/access.log
[ "$(grep -c '"GET /api/manifest ' "$log")" -ge 2 ] || fail "the manifest was not read again"
grep -q '"GET /files/RustClient_Data/z_level.assets?sha256=[0-9a-f]\{64\} ' "$log" ||
  fail "the changed file was not asked for by its digest: $(grep z_level "$log")"
if grep '"GET /files/' "$log" | grep -qv '?sha256=[0-9a-f]\{64\} '; then
  fail "a file asked for at its plain address: $(grep '"GET /files/' "$log" | grep -v '?sha256=' | head -3)"
fi

# The next start has nothing to do.
launcher --update-game --game-dir "$(target_path "$game")" >/dev/null 2>"$E2E_TMP/err" ||
  fail "second update failed: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"
echo "PASS"
