#!/usr/bin/env bash
# A release published through nginx while a player's update runs: the run
# planned with the old manifest and asks for each file by its digest.
# - With the store kest-publish keeps (past releases' files by digest), the
#   server still has the planned files: the run ends with the folder wholly of
#   the release it planned, and the next run takes the new one.
# - Without it (a static server that ignores the query and serves the paths),
#   the new files come under the old plan: the launcher notices the bytes are
#   not the planned file, reads the signed documents again, follows the server
#   to the new release and ends with a game folder wholly of the new release,
#   files it had already placed from the old one and that changed included.
# nginx is slowed down (limit_rate) so that a large file holds the run while
# the new release is published; the changed file has an old version in place,
# so it is not fetched ahead and comes only after the large one.
source "$(dirname "$0")/lib/common.bash"
source "$(dirname "$0")/lib/content.bash"
content_enter_netns "$@"
isolate_launcher
cd "$E2E_TMP"

for server in store static; do
client=$E2E_TMP/$server/client
root=$E2E_TMP/$server/root
game=$E2E_TMP/$server/game
rm -rf "$E2E_TMP/nginx"
mkdir -p "$E2E_TMP/$server"
# A player of its own: no memory of the other server's publications.
use_target_data_dir
rm -rf "$DATA_DIR"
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
static_server() {  # a server block that serves the paths and ignores the query
  python3 - "$root/nginx-server.conf" <<'PY'
import re, sys
p = sys.argv[1]
s = open(p).read()
s = re.sub(r"\n        if \(\$arg_sha256[^\n]*\{\n(?:[^\n]*\n)*?        \}", "", s)
open(p, "w").write(s)
PY
  ! grep -q 'arg_sha256' "$root/nginx-server.conf" || fail "the store is still served"
}
[ "$server" = static ] && static_server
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
manifest_sums "$root" >"$E2E_TMP/planned.sums"
publish_client "$client" "$root" --copy --signed-at 1700000600 >/dev/null || fail "second kest-publish failed"
[ "$server" = static ] && static_server
grep -q '"GET /files/RustClient_Data/z_level.assets' "$E2E_TMP/nginx/access.log" &&
  fail "the changed file came before the new release was published (nginx not slow enough)"

set +e
wait "$HELPER"
status=$?
set -e
[ "$status" = 0 ] || fail "$server: the update failed ($status): $(cat "$E2E_TMP/err")"
log=$E2E_TMP/nginx/access.log
if [ "$server" = store ]; then
  # Wholly the release it planned; the manifest was read once.
  (cd "$game" && md5sum --quiet -c "$E2E_TMP/planned.sums") >"$E2E_TMP/sums.out" 2>&1 ||
    fail "store: the folder is not the planned release: $(head -5 "$E2E_TMP/sums.out")"
  [ "$(list_files "$game" | wc -l)" = "$(wc -l <"$E2E_TMP/planned.sums")" ] || fail "files beside the release: $(list_files "$game")"
  [ "$(grep -c '"GET /api/manifest ' "$log")" = 1 ] || fail "store: the manifest was read again"
else
  expect_published_state "$root" "$game"
  [ "$(list_files "$game" | wc -l)" = "$(manifest_sums "$root" | wc -l)" ] || fail "files beside the release: $(list_files "$game")"
  [ "$(grep -c '"GET /api/manifest ' "$log")" -ge 2 ] || fail "static: the manifest was not read again"
fi

# Each file was asked for by its digest.
grep -q '"GET /files/RustClient_Data/z_level.assets?sha256=[0-9a-f]\{64\} ' "$log" ||
  fail "the changed file was not asked for by its digest: $(grep z_level "$log")"
if grep '"GET /files/' "$log" | grep -qv '?sha256=[0-9a-f]\{64\} '; then
  fail "a file asked for at its plain address: $(grep '"GET /files/' "$log" | grep -v '?sha256=' | head -3)"
fi

# The next start has nothing to do.
launcher --update-game --game-dir "$(target_path "$game")" >/dev/null 2>"$E2E_TMP/err" ||
  fail "second update failed: $(cat "$E2E_TMP/err")"
expect_published_state "$root" "$game"
kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null || true
echo "release_moved: $server ok"
done
echo "PASS"
