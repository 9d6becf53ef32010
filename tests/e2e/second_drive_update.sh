#!/usr/bin/env bash
# A game folder on another drive than the temporary folder, as many players have
# it: the game in "D:\Игры\KEST Rust" on a file system of its own, %TEMP% on C:.
# The update helper installs the client into the empty folder and updates it.
# Then it is killed again and again while it puts large files in place (the
# copy from C: to D:): after every kill each file under its final name holds its
# old or its new content, and a run after the last kill completes.
source "$(dirname "$0")/lib/common.bash"
source "$(dirname "$0")/lib/content.bash"
content_enter_netns "$@"
add_second_drive 1g
isolate_launcher
cd "$E2E_TMP"

TRIALS=${KEST_KILL_TRIALS:-20}
old=$E2E_TMP/old
new=$E2E_TMP/new
root=$E2E_TMP/root
game_rel="Игры/KEST Rust"
game=$(d_host_path "$game_rel")
if [ "$KEST_TARGET" = windows ]; then
  # Wine gives its programs %TEMP% from the prefix's user profile, on C:
  # ("C:\\users\\<name>\\Temp" as the registry file spells it).
  win_temp=$(sed -n 's/^"TEMP"="[Cc]:\(.*\)"$/\1/p' "$KEST_WINE_PREFIX/user.reg" | head -n 1)
  [ -n "$win_temp" ] || fail "no TEMP in the prefix's user.reg"
  temp="$KEST_WINE_PREFIX/drive_c${win_temp//\\\\//}/KestLauncher"
else
  export TMPDIR="$E2E_TMP/tmp"
  mkdir -p "$TMPDIR"
  temp="$TMPDIR/KestLauncher"
fi

bash "$KEST_SOURCE/tools/kest-publish/make-demo-client.sh" "$old" 12 3 32
cp -a "$old" "$new"
for f in "$new"/RustClient_Data/sharedassets*.assets; do
  head -c "$(( $(stat -c %s "$f") + 777 ))" /dev/urandom >"$f"
done
head -c 5000 /dev/urandom >"$new/RustClient.exe"
head -c 9000 /dev/urandom >"$new/BepInEx/plugins/Kest Chat+.dll"
publish_client "$new" "$root" --copy >/dev/null || fail "kest-publish failed"
start_nginx "$root"

allow_old_and_new "$old" "$new"
large=()
for f in "$new"/RustClient_Data/sharedassets*.assets; do large+=("RustClient_Data/${f##*/}"); done

start_helper() { start_update_helper "$(d_path "$game_rel")"; }
run_helper() {
  start_helper
  wait "$HELPER" || fail "$1: the helper failed: $(cat "$E2E_TMP/err")"
}

# Files of the game folder whose names are not final: the siblings a move
# across drives writes before its rename.
movers() { (cd "$game" && find . -type f -name '*.kestmove' -printf '%P\n'); }

# ---- install into the empty folder on D:, then update from the old version ----------
mkdir -p "$game"
run_helper "install"
expect_published_state "$root" "$game"
[ -z "$(movers)" ] || fail "install left: $(movers)"
[ -d "$temp" ] || fail "the downloads did not go through $temp"
[ -z "$(ls -A "$temp")" ] || fail "install left temporaries: $(ls -A "$temp")"
[ ! -e "$game/BepInEx/config/BepInEx.cfg" ] || fail "a local-only file was installed"

rm -rf "$game" && cp -a "$old" "$game"
run_helper "update"
expect_published_state "$root" "$game"
for f in cfg/keys.cfg BepInEx/config/BepInEx.cfg RustClient_Data/.version; do
  cmp -s "$old/$f" "$game/$f" || fail "the player's $f changed"
done
[ -z "$(movers)" ] || fail "the update left: $(movers)"
[ -z "$(ls -A "$temp")" ] || fail "the update left temporaries: $(ls -A "$temp")"
echo "second_drive_update: install and update on D: ok"

# ---- kills while large files are put in place on D: ----------------------------------
# A sibling the kill left (.kestmove): its name is not final, its file a manifest one.
check_files() { expect_old_or_new "trial $1" "$game" .kestmove; }

# A large file is being put in place: a sibling is being written beside it (the
# copy across volumes, "{name}.kestmove", or the elevated run's staged copy,
# "{32 hex}.kestmove", in its folder), or its final name, there when the trial
# began, is gone (deleted before the move).
present=()
moving() {
  local f
  for f in "${large[@]}"; do
    [ -e "$game/$f.kestmove" ] && return 0
    compgen -G "$game/$(dirname "$f")/*.kestmove" >/dev/null && return 0
  done
  for f in "${present[@]}"; do
    [ -e "$game/$f" ] || return 0
  done
  return 1
}

# Waits without starting a process: `read -t` on a pipe that nobody writes.
exec 9<> <(:)
nap() { read -r -t "$1" -u 9 _ || true; }

killed_moving=0
trial=0
while [ "$killed_moving" -lt "$TRIALS" ] && [ "$trial" -lt $((TRIALS * 3)) ]; do
  trial=$((trial + 1))
  # Every other trial goes on from the folder the last kill left.
  if [ $((trial % 2)) = 0 ] && [ -d "$E2E_TMP/kept" ]; then
    rm -rf "$game" && cp -a "$E2E_TMP/kept" "$game"
  else
    rm -rf "$game" && cp -a "$old" "$game"
  fi
  present=()
  for f in "${large[@]}"; do
    if [ -e "$game/$f" ]; then present+=("$f"); fi
  done
  # Siblings an earlier kill left are no sign of this run's moves.
  find "$game" -name '*.kestmove' -delete
  start_helper
  # Wait (bounded) for a move, then kill at a random moment inside it: a large
  # file takes some tens of milliseconds to cross to D:.
  for ((i = 0; i < 60000; i++)); do
    moving && break
    kill -0 "$HELPER" 2>/dev/null || break
    nap 0.001
  done
  nap "0.00$((RANDOM % 10))"
  kill_helper
  code=$HELPER_STATUS
  case $code in
    137) moving && killed_moving=$((killed_moving + 1)) ;;
    0) ;;
    *) fail "trial $trial: the helper exited $code before the kill: $(cat "$E2E_TMP/err")" ;;
  esac
  check_files "$trial"
  rm -rf "$E2E_TMP/kept" && cp -a "$game" "$E2E_TMP/kept"
done
echo "second_drive_update: $trial trials, $killed_moving killed while a large file was being put in place"
[ "$killed_moving" -ge "$TRIALS" ] || fail "only $killed_moving kills landed during a move"

# After the last kill, a run completes and nothing of the moves is left.
run_helper "the run after the kills"
expect_published_state "$root" "$game"
[ -z "$(movers)" ] || fail "siblings stayed after a complete run: $(movers)"
echo "second_drive_update: ok"
