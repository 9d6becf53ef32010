#!/usr/bin/env bash
# Writes a stand-in for the game client: the files that identify a game folder,
# a Unity data folder with many small files and a few large ones, and BepInEx
# with the community's plugins. Contents are random; names are what a real
# client has.
#   make-demo-client.sh DIR [SMALL_FILES] [LARGE_FILES] [LARGE_MIB]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: make-demo-client.sh DIR [SMALL_FILES] [LARGE_FILES] [LARGE_MIB]" >&2; exit 2; }
dir=$1
small=${2:-300}
large=${3:-4}
large_mib=${4:-3}
mkdir -p "$dir/RustClient_Data/Managed" "$dir/RustClient_Data/StreamingAssets/bundles" \
  "$dir/BepInEx/core" "$dir/BepInEx/plugins/KestGuard" "$dir/BepInEx/config" "$dir/cfg"
rnd() { head -c "$2" /dev/urandom >"$1"; }
rnd "$dir/RustClient.exe" 650000
rnd "$dir/UnityPlayer.dll" 300000
rnd "$dir/GameAssembly.dll" 900000
echo "1.0.0" >"$dir/RustClient_Data/.version"
rnd "$dir/BepInEx/core/BepInEx.dll" 200000
rnd "$dir/BepInEx/core/0Harmony.dll" 150000
for p in KestCore KestMap KestShop "Kest Chat+"; do rnd "$dir/BepInEx/plugins/$p.dll" $((20000 + RANDOM % 60000)); done
rnd "$dir/BepInEx/plugins/KestGuard/KestGuard.dll" 80000
echo "Kest plugins" >"$dir/BepInEx/plugins/README.txt"
echo "[General]" >"$dir/BepInEx/config/BepInEx.cfg"
echo "bind f1 consoletoggle" >"$dir/cfg/keys.cfg"
for i in $(seq 1 "$small"); do
  case $((i % 3)) in
    0) rnd "$dir/RustClient_Data/Managed/Assembly$i.dll" $((1000 + RANDOM % 40000)) ;;
    1) rnd "$dir/RustClient_Data/StreamingAssets/bundles/bundle$i.bundle" $((500 + RANDOM * 2 % 60000)) ;;
    2) rnd "$dir/RustClient_Data/level$i.assets" $((200 + RANDOM % 20000)) ;;
  esac
done
for i in $(seq 1 "$large"); do
  head -c $((large_mib * 1048576 + i * 4099)) /dev/urandom >"$dir/RustClient_Data/sharedassets$i.assets"
done
