# The content server for whole-program update tests: a kest-publish output served
# by nginx on 127.0.0.1:9080, the address the launcher's "ru" mirror has in the
# local deployment profile. Sourced, not run.
#
# The port is fixed by the launcher, and other tests start launchers (and their
# own servers) at the same time, so each script runs in a network namespace of
# its own: call `content_enter_netns` first thing; it runs the script again
# inside a private loopback and returns its status. Under Wine the socket calls
# are made by the wine server, so the script gets a private prefix (a hard-link
# copy of the build's one) whose server starts inside the namespace. The script
# also gets a mount namespace of its own, where `add_second_drive` can mount a
# file system that nobody else sees.

# Runs the calling script inside its own network and mount namespaces; never returns.
content_enter_netns() {
  if [ -n "${KEST_IN_NETNS:-}" ]; then
    ip link set lo up || { echo "FAIL: cannot bring up loopback in the namespace" >&2; exit 1; }
    return 0
  fi
  command -v unshare >/dev/null && command -v ip >/dev/null ||
    { echo "FAIL: unshare and ip (util-linux, iproute2) are needed" >&2; exit 1; }
  local private="" status=0
  if [ "$KEST_TARGET" = windows ]; then
    # Make sure the build's prefix exists (outside the namespace), then copy it.
    "$KEST_SOURCE/scripts/wine-run" "$KEST_BUILD/wineprefix" "$KEST_BUILD/tools/kest-publish/kest-publish.exe" --help \
      >/dev/null 2>&1 || true
    private="$KEST_BUILD/e2e-prefix.$$"
    rm -rf "$private"
    cp -al "$KEST_BUILD/wineprefix" "$private"
    # The registry files are copies of their own: the wine server may save them
    # in place, and a registry change would reach the build's prefix through the link.
    for reg in "$private"/*.reg; do cp --remove-destination "$KEST_BUILD/wineprefix/${reg##*/}" "$reg"; done
    rm -f "$private/wineserver"
    [ -f "$private/system.reg" ] || { rm -rf "$private"; echo "FAIL: the build's wine prefix is not ready" >&2; exit 1; }
  fi
  set +e
  KEST_IN_NETNS=1 KEST_WINE_PREFIX="$private" unshare --net --mount --propagation private bash "$0" "$@"
  status=$?
  set -e
  if [ -n "$private" ]; then
    # -w: the server saves the registry as it goes; remove the prefix after that.
    WINEPREFIX="$private" wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX="$private" wineserver -w >/dev/null 2>&1 || true
    rm -rf "$private" "$private.lock"
  fi
  # Not e2e_cleanup: that stops the build prefix's wine server, which Windows
  # unit tests running next to this script still use.
  trap - EXIT
  rm -rf "$E2E_TMP"
  exit "$status"
}

# Windows programs run in the private prefix: common.bash's E2E_WINEPREFIX is
# KEST_WINE_PREFIX there, for launcher, run_program and exec_program alike.

# Inside the namespace: stops what the script started (its own wine server
# included, never the build prefix's one) and removes its files.
content_cleanup() {
  local p
  for p in "${E2E_PIDS[@]:-}"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
  if [ -n "${KEST_WINE_PREFIX:-}" ]; then
    WINEPREFIX="$KEST_WINE_PREFIX" wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX="$KEST_WINE_PREFIX" wineserver -w >/dev/null 2>&1 || true
  fi
  wait 2>/dev/null || true
  if [ -n "${DRIVE_D:-}" ]; then umount "$DRIVE_D" 2>/dev/null || umount -l "$DRIVE_D" 2>/dev/null || true; fi
  # Files under E2E_TMP are emptied here; the folder itself, when it is put back
  # over a fresh /tmp, goes with the namespace and is removed outside it.
  if [ -n "${E2E_TMP_HELD:-}" ]; then
    find "$E2E_TMP" -mindepth 1 -delete 2>/dev/null || rm -rf "${E2E_TMP:?}"/* 2>/dev/null || true
  else
    rm -rf "$E2E_TMP"
  fi
}

# Drive D: on a file system of its own, as a player's second disk: a tmpfs of
# SIZE (default 1g) mounted in this script's mount namespace at $DRIVE_D. Under
# Wine, dosdevices/d: of the script's prefix leads there (call this before the
# first Windows program); the host build takes $DRIVE_D itself. Everything else
# of the test (the temporary folder, the data folder, %TEMP% on C:) stays on the
# file system of the build.
add_second_drive() {
  [ -n "${KEST_IN_NETNS:-}" ] || fail "add_second_drive needs content_enter_netns first"
  DRIVE_D="$E2E_TMP/drive-d"
  mkdir -p "$DRIVE_D"
  mount -t tmpfs -o "size=${1:-1g}" kest-drive-d "$DRIVE_D" || fail "cannot mount a file system for drive D:"
  [ "$(stat -c %d "$DRIVE_D")" != "$(stat -c %d "$E2E_TMP")" ] || fail "drive D: is on the test's own file system"
  if [ "$KEST_TARGET" = windows ]; then
    ln -sfn "$DRIVE_D" "$KEST_WINE_PREFIX/dosdevices/d:"
  fi
}

# A path below drive D: (REL with "/") as the launcher under test takes it, and
# where the test finds it: d_path REL, d_host_path REL.
d_path() {
  if [ "$KEST_TARGET" = windows ]; then
    local rel=$1
    printf 'D:\\%s' "${rel//\//\\}"
  else
    printf '%s/%s' "$DRIVE_D" "$1"
  fi
}
d_host_path() { printf '%s/%s' "$DRIVE_D" "$1"; }
if [ -n "${KEST_IN_NETNS:-}" ]; then
  trap content_cleanup EXIT
fi

# Hides everything else under /tmp from the programs this script starts: a
# fresh file system over /tmp in the script's mount namespace, with E2E_TMP
# alone put back. The launcher's game detection searches the parents of its own
# folder, /tmp among them, and must find no other test's or program's folders
# there. Call before starting the programs (Xvfb included: its socket is under
# /tmp).
hide_other_temporaries() {
  [ -n "${KEST_IN_NETNS:-}" ] || fail "hide_other_temporaries needs content_enter_netns first"
  # What the script needs from below /tmp (its own folder; the build and the
  # sources when they lie there), parents first.
  local keep=() p i held
  while IFS= read -r p; do keep+=("$p"); done < <(
    for p in "$E2E_TMP" "$KEST_BUILD" "$KEST_SOURCE"; do
      case "$(realpath -m "$p")/" in /tmp/*) realpath -m "$p" ;; esac
    done | awk '{ print length($0) "\t" $0 }' | sort -n | cut -f2- | uniq)
  held=$(mktemp -d /run/kest-e2e-held.XXXXXX 2>/dev/null || mktemp -d /dev/shm/kest-e2e-held.XXXXXX) ||
    fail "no folder outside /tmp to hold the test's own"
  for i in "${!keep[@]}"; do
    mkdir -p "$held/$i"
    mount --bind "${keep[$i]}" "$held/$i" || fail "cannot hold ${keep[$i]}"
  done
  mount -t tmpfs -o mode=1777 kest-e2e-tmp /tmp || fail "cannot mount a fresh /tmp"
  for i in "${!keep[@]}"; do
    mkdir -p "${keep[$i]}"
    mount --bind "$held/$i" "${keep[$i]}" || fail "cannot put ${keep[$i]} back"
    umount "$held/$i" && rmdir "$held/$i" || true
  done
  rmdir "$held" 2>/dev/null || true
  E2E_TMP_HELD=1
}

# The launcher's data folder where the program under test looks for it, in
# DATA_DIR, empty: under Wine the private prefix's own (Wine gives its programs
# LOCALAPPDATA from the prefix's user profile, so isolate_launcher's does not
# reach them). Call after isolate_launcher.
use_target_data_dir() {
  if [ "$KEST_TARGET" = windows ]; then
    DATA_DIR=$(wine_data_dir "$KEST_WINE_PREFIX")
    rm -rf "$DATA_DIR"
  fi
}

# The launcher's temporary folder, in TEMP_DIR: under Wine the one in the
# private prefix's user profile (TEMP of its user), natively below a TMPDIR of
# the test's own.
use_target_temp_dir() {
  if [ "$KEST_TARGET" = windows ]; then
    TEMP_DIR="$(wine_profile_dir "$KEST_WINE_PREFIX")/Temp/KestLauncher"
  else
    mkdir -p "$E2E_TMP/tmp"
    export TMPDIR="$E2E_TMP/tmp"
    TEMP_DIR="$TMPDIR/KestLauncher"
  fi
}

# A path as the launcher under test takes it.
target_path() {
  if [ "$KEST_TARGET" = windows ]; then
    local p=$1
    printf 'Z:%s' "${p//\//\\}"
  else
    printf '%s' "$1"
  fi
}

# The build's throw-away publisher key pair: the launcher under test holds the
# public key, so the content it is served must be signed with the secret one.
SIGN_KEY="$KEST_BUILD/publisher-key/kest.key"
SIGN_PUB="$KEST_BUILD/publisher-key/kest.pub"

# kest-publish of the target under test, signing with the build's key unless the
# options name another or ask for --unsigned: publish_client GAME ROOT [options...]
publish_client() {
  local game=$1 root=$2 sign=()
  shift 2
  case " $* " in
    *" --sign-key "* | *" --unsigned "*) ;;
    *) sign=(--sign-key "$(target_path "$SIGN_KEY")") ;;
  esac
  local args=("$@")
  if [ "$KEST_TARGET" = windows ]; then
    "$KEST_SOURCE/scripts/wine-run" "$KEST_WINE_PREFIX" "$KEST_BUILD/tools/kest-publish/kest-publish.exe" \
      --game-dir "$(target_path "$game")" --out "$(target_path "$root")" --server-root "$root" --quiet \
      ${sign[@]+"${sign[@]}"} ${args[@]+"${args[@]}"}
  else
    "$KEST_BUILD/tools/kest-publish/kest-publish" --game-dir "$game" --out "$root" --quiet \
      ${sign[@]+"${sign[@]}"} ${args[@]+"${args[@]}"}
  fi
}

# Signs files as an operator does by hand, with the stock minisign tool and its
# default trusted comment ("timestamp:<now>\tfile:<name>\thashed"):
# sign_by_hand [minisign options...] FILE...
sign_by_hand() {
  local opts=()
  while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do opts+=("$1"); shift; done
  minisign -S ${opts[@]+"${opts[@]}"} -s "$SIGN_KEY" -m "$@" >/dev/null || fail "minisign -S $*"
}

# Starts nginx for a content root in the background and waits until it answers.
NGINX_PID=""
start_nginx() {
  local root=$1
  "$KEST_SOURCE/tools/kest-publish/nginx-serve.sh" "$root" "$E2E_TMP/nginx" >"$E2E_TMP/nginx.out" 2>&1 &
  NGINX_PID=$!
  E2E_PIDS+=("$NGINX_PID")
  for _ in $(seq 200); do
    curl -fs http://127.0.0.1:9080/api/health >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "nginx did not start: $(cat "$E2E_TMP/nginx.out" "$E2E_TMP/nginx/error.log" 2>/dev/null)"
}

# "md5  path" lines of a kest-publish manifest (paths without quotes or backslashes).
manifest_sums() {
  sed -n 's/^  "\(.*\)": "\([0-9a-f]\{32\}\)",\{0,1\}$/\2  \1/p' "$1/manifest.json"
}

# Every published file is in GAME with the published content.
expect_published_state() {
  local root=$1 game=$2
  manifest_sums "$root" >"$E2E_TMP/sums"
  [ -s "$E2E_TMP/sums" ] || fail "empty manifest in $root"
  (cd "$game" && md5sum --quiet -c "$E2E_TMP/sums") >"$E2E_TMP/sums.out" 2>&1 ||
    fail "game folder differs from the published state: $(head -20 "$E2E_TMP/sums.out")"
}

# The files under a folder, relative, sorted.
list_files() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }

# Starts the update helper on a game folder (GAME_DIR as the launcher takes it)
# in the background: start_update_helper GAME_DIR. HELPER is its process id, the
# one to kill; its standard error goes to $E2E_TMP/err.
start_update_helper() {
  exec_program "$KEST_BIN" --update-game --game-dir "$1" >/dev/null 2>"$E2E_TMP/err" &
  HELPER=$!
}

# Kills the update helper at once (SIGKILL) and waits for it to end; its exit
# status goes to HELPER_STATUS: 137 when the kill ended it.
kill_helper() {
  kill -9 "$HELPER" 2>/dev/null || true
  set +e
  wait "$HELPER" 2>/dev/null
  HELPER_STATUS=$?
  set -e
}

# The old and the new digest of every path that either version of a game folder
# has: allow_old_and_new OLD NEW. They go to $E2E_TMP/old.sums and new.sums, and
# into `allowed` (path -> its digests).
allow_old_and_new() {
  (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' md5sum) >"$E2E_TMP/old.sums"
  (cd "$2" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' md5sum) >"$E2E_TMP/new.sums"
  declare -gA allowed=()
  local sum path
  while read -r sum path; do allowed["$path"]+=" $sum"; done < <(cat "$E2E_TMP/old.sums" "$E2E_TMP/new.sums")
}

# Every file under GAME holds its old or its new content, as allow_old_and_new
# found them: expect_old_or_new WHAT GAME [SUFFIX]. A file whose name is a path of
# either version with SUFFIX added is being written in that path's place: its
# name is checked, its content not. So is a copy that an elevated run (root on
# the host) staged beside a file it was placing, "{32 hex}.kestmove": a killed
# run leaves it for the file's next placement to replace. WHAT starts each
# failure's text.
expect_old_or_new() {
  local what=$1 game=$2 suffix=${3:-} path sum final
  while IFS= read -r path; do
    if [[ "${path##*/}" =~ ^[0-9a-f]{32}\.kestmove$ ]]; then
      continue
    fi
    if [ -n "$suffix" ]; then
      final=${path%"$suffix"}
      if [ "$final" != "$path" ]; then
        [ -n "${allowed[$final]+x}" ] || fail "$what: unexpected file $path"
        continue
      fi
    fi
    [ -n "${allowed[$path]+x}" ] || fail "$what: unexpected file $path"
    sum=$(md5sum <"$game/$path" | cut -d' ' -f1)
    case " ${allowed[$path]} " in
      *" $sum "*) ;;
      *) fail "$what: $path holds neither its old nor its new content" ;;
    esac
  done < <(cd "$game" && find . -type f -printf '%P\n')
}
