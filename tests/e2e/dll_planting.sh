#!/usr/bin/env bash
# No DLL planted beside the launcher is loaded (Windows build under Wine). DLLs
# named like the system DLLs the launcher uses (winhttp.dll, d3d11.dll,
# dwmapi.dll, ...) write a marker file from DllMain when they are loaded. They
# lie beside kestlauncher.exe in a Downloads folder, and winhttp.dll (BepInEx's
# name) in the game folder beside the launcher copy there. Wine prefers its own
# built-in DLLs for some of these names; this test tells it to load the planted
# files first, as Windows does for DLLs outside KnownDLLs, and a program that
# imports them statically (the control) shows the planted DLLs then load. The launcher
# starts, updates itself from the content server, opens its window and updates
# the game, and the update helper runs from the game folder: no marker appears.
source "$(dirname "$0")/lib/common.bash" || exit 1
if [ "$KEST_TARGET" != windows ]; then
  echo "dll_planting: a Windows loader matter; skipped on the host build"
  exit 77
fi
source "$(dirname "$0")/lib/content.bash" || exit 1
content_enter_netns "$@"
isolate_launcher
use_target_data_dir
cd "$E2E_TMP"
CC=x86_64-w64-mingw32-gcc
command -v "$CC" >/dev/null || fail "$CC is missing: run scripts/bootstrap"
MINGW_LIB=/usr/x86_64-w64-mingw32/lib

# ---- the planted DLLs ------------------------------------------------------------------
# Import library names; each DLL exports every name its import library lists,
# so that a program importing from it would start with it.
PLANTED=(winhttp d3d11 dwmapi bcrypt d3dcompiler dxgi opengl32 dbghelp)
mkdir -p "$E2E_TMP/planted"
cat >"$E2E_TMP/planted/planted.c" <<'EOF'
#include <windows.h>
int kest_planted_stub(void) { return 0; }
/* Loaded: "<this DLL's path>.loaded" says so. */
BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH + 16];
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      lstrcatW(path, L".loaded");
      HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
      if (f != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(f, "loaded", 6, &written, NULL);
        CloseHandle(f);
      }
    }
  }
  return TRUE;
}
EOF
"$CC" -c -O1 -o "$E2E_TMP/planted/planted.o" "$E2E_TMP/planted/planted.c" || fail "cannot compile the planted DLL"
DLL_FILES=()
for lib in "${PLANTED[@]}"; do
  dll=$(x86_64-w64-mingw32-dlltool --identify "$MINGW_LIB/lib$lib.a" | tr 'A-Z' 'a-z')
  [ -n "$dll" ] || fail "no DLL name for lib$lib.a"
  {
    echo "LIBRARY \"$dll\""
    echo "EXPORTS"
    x86_64-w64-mingw32-nm "$MINGW_LIB/lib$lib.a" | sed -n 's/^.* I __imp_\([A-Za-z0-9_]*\)$/  \1=kest_planted_stub/p' |
      sort -u | grep -v '^  DllMain='
  } >"$E2E_TMP/planted/$lib.def"
  "$CC" -shared -nostdlib -Wl,--entry,DllMain -o "$E2E_TMP/planted/$dll" "$E2E_TMP/planted/planted.o" \
    "$E2E_TMP/planted/$lib.def" -lkernel32 || fail "cannot link the planted $dll"
  DLL_FILES+=("$dll")
done
# Wine loads some of these names from a program's folder by default (dwmapi,
# d3dcompiler_47) and its built-in DLL first for the others. For the planted
# files, by their full paths, native first: as Windows finds a DLL outside
# KnownDLLs. The System32 ones stay as Wine loads them.
overrides=""
for folder in control Downloads game; do
  for dll in "${DLL_FILES[@]}"; do overrides+="${overrides:+,}$(target_path "$E2E_TMP/$folder")\\$dll"; done
done
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;$overrides=n,b"

plant() {  # folder [dll...]; all of them by default
  local folder=$1 dll
  shift
  [ $# -gt 0 ] || set -- "${DLL_FILES[@]}"
  for dll in "$@"; do cp "$E2E_TMP/planted/$dll" "$folder/$dll"; done
}
# The markers written so far (a DLL's name is the one it was loaded by: any case).
markers() { find "$E2E_TMP" -iname '*.dll.loaded' -printf '%P\n' | tr 'A-Z' 'a-z' | LC_ALL=C sort; }

# ---- the control: a program with static imports of these DLLs loads them ---------------
mkdir -p "$E2E_TMP/control"
cat >"$E2E_TMP/control/control.c" <<'EOF'
#include <windows.h>
#include <winhttp.h>
#include <d3d11.h>
#include <d3dcompiler.h>
#include <dwmapi.h>
#include <bcrypt.h>
#include <dxgi.h>
#include <GL/gl.h>
#include <dbghelp.h>
#include <stdio.h>
/* Only their addresses: the stubs are not called. */
int main(void) {
  void* volatile imports[] = {(void*)WinHttpOpen, (void*)D3D11CreateDevice, (void*)D3DCompile, (void*)DwmFlush,
                              (void*)BCryptGenRandom, (void*)CreateDXGIFactory, (void*)glGetString,
                              (void*)MiniDumpWriteDump};
  printf("%d imports\n", (int)(sizeof imports / sizeof imports[0]));
  return 0;
}
EOF
"$CC" -O1 -static -o "$E2E_TMP/control/control.exe" "$E2E_TMP/control/control.c" \
  -lwinhttp -ld3d11 -ld3dcompiler -ldwmapi -lbcrypt -ldxgi -lopengl32 -ldbghelp || fail "cannot build the control program"
plant "$E2E_TMP/control"
run_program "$E2E_TMP/control/control.exe" >"$E2E_TMP/control.out" 2>&1 || fail "control: $(cat "$E2E_TMP/control.out")"
expected=$(for dll in "${DLL_FILES[@]}"; do echo "control/$dll.loaded"; done | LC_ALL=C sort)
[ "$(markers)" = "$expected" ] || fail "the control program did not load every planted DLL: $(markers)"
rm -rf "$E2E_TMP/control"

# ---- the content: a game client and a newer launcher build ------------------------------
client=$E2E_TMP/client
root=$E2E_TMP/root
game=$E2E_TMP/game
bash "$KEST_SOURCE/tools/kest-publish/make-demo-client.sh" "$client" 20 1 3
# "1.2.6" is the same program with its version text changed.
perl -0777 -pe 's/(?<![0-9.])1\.2\.5\x00/1.2.6\x00/g' "$KEST_BIN" >"$E2E_TMP/build-1.2.6"
grep -q -a -P '(?<![0-9.])1\.2\.6\x00' "$E2E_TMP/build-1.2.6" || fail "no version text patched"
publish_client "$client" "$root" --copy --launcher "$(target_path "$E2E_TMP/build-1.2.6")" \
  --launcher-version 1.2.6 --launcher-name kestlauncher.exe >/dev/null || fail "kest-publish failed"
start_nginx "$root"

# A game folder one step behind, with BepInEx's winhttp.dll name taken by a planted DLL.
cp -a "$client" "$game"
printf 'old' >"$game/RustClient.exe"
printf 'old' >"$game/BepInEx/plugins/KestCore.dll"
plant "$game" winhttp.dll
mkdir -p "$DATA_DIR"
game_json=$(target_path "$game" | sed 's/\\/\\\\/g')
cat >"$DATA_DIR/config.json" <<EOF
{"mirror": "ru", "serverIp": "127.0.0.1", "serverPort": "9080", "scheme": "http", "gameExe": "RustClient.exe",
 "gameDir": "$game_json", "launchArgs": "", "language": "en", "discord": "", "telegram": "", "vk": "", "shop": ""}
EOF

# ---- the launcher in Downloads: a start, its self-update, the window and the game update --
start_xvfb
mkdir -p "$E2E_TMP/Downloads"
plant "$E2E_TMP/Downloads"
cp "$KEST_BIN" "$E2E_TMP/Downloads/kestlauncher.exe"
exec_program "$E2E_TMP/Downloads/kestlauncher.exe" >"$E2E_TMP/window.out" 2>"$E2E_TMP/window.err" &
E2E_PIDS+=($!)
title="KEST RUST — Launcher 1.2.6"
for _ in $(seq 1800); do
  xwininfo -name "$title" >/dev/null 2>&1 && break
  sleep 0.1
done
xwininfo -name "$title" >/dev/null 2>&1 ||
  fail "the updated launcher opened no window: $(cat "$E2E_TMP/window.err"); planted DLLs loaded: $(markers)"
cmp -s "$E2E_TMP/Downloads/kestlauncher.exe" "$E2E_TMP/build-1.2.6" || fail "the launcher did not update itself"
# The window's update run brings the game folder into the published state.
for _ in $(seq 1200); do
  (cd "$game" && md5sum --quiet -c <(manifest_sums "$root")) >/dev/null 2>&1 && break
  sleep 0.1
done
expect_published_state "$root" "$game"
pid=$(xdotool search --name "^${title}\$" getwindowpid 2>/dev/null | head -n 1 || true)
[ -n "$pid" ] && kill "$pid" 2>/dev/null || true
for _ in $(seq 100); do
  xwininfo -name "$title" >/dev/null 2>&1 || break
  sleep 0.1
done
[ -z "$(markers)" ] || fail "planted DLLs were loaded by the launcher: $(markers)"

# ---- the update helper run from the game folder, beside BepInEx's winhttp.dll -------------
printf 'old' >"$game/RustClient.exe"
cp "$E2E_TMP/Downloads/kestlauncher.exe" "$game/kestlauncher.exe"
set +e
run_program "$game/kestlauncher.exe" --update-game --game-dir "$(target_path "$game")" >/dev/null 2>"$E2E_TMP/helper.err"
status=$?
set -e
[ "$status" = 0 ] || fail "update helper: exit $status: $(cat "$E2E_TMP/helper.err")"
expect_published_state "$root" "$game"
[ -z "$(markers)" ] || fail "planted DLLs were loaded by the update helper: $(markers)"
[ -f "$game/winhttp.dll" ] || fail "the game folder's winhttp.dll is gone"
echo "dll_planting: ok"
