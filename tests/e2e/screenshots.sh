#!/usr/bin/env bash
# Screenshots of the real window: the main screen and the settings screen, in
# Russian and in English, with each renderer of the target (host: OpenGL, then
# Vulkan; Windows under Wine: OpenGL, then Direct3D 11). Each picture must be
# 1020 x 580 and not blank, and the settings picture must differ from the main one.
# On Windows the main screen is also taken on a display at 150 % (144 dots per
# inch), where the window must be 1530 x 870 pixels.
# The pictures stay in $KEST_BUILD/screenshots for people to look at.
#
# The second renderer is reached the way a player's machine reaches it: OpenGL 3
# is made unavailable (Mesa reports OpenGL 2.1), so the launcher falls back. Under
# Wine, Direct3D 11 then runs on wined3d's Vulkan backend (lavapipe).
source "$(dirname "$0")/lib/common.bash"
if [ "$KEST_TARGET" = posix ]; then
  source "$(dirname "$0")/lib/content.bash"
  content_enter_netns "$@"
fi

out="$KEST_BUILD/screenshots"
mkdir -p "$out"
start_xvfb
cd "$E2E_TMP"

if [ "$KEST_TARGET" = windows ]; then
  renderers=(opengl d3d11)
  # A prefix of its own: Wine gives its programs the prefix's LOCALAPPDATA, so the
  # settings file is written there, and no other test shares it.
  prefix="$KEST_BUILD/wineprefix-screenshots"
  export WINEPREFIX=$prefix
  # Wine's own errors go with the launcher's output, which a failure shows.
  export WINEDEBUG=err+all
  winuser=$(id -un)
  data_dir="$prefix/drive_c/users/$winuser/AppData/Local/KestLauncher"
  game_dir="$E2E_TMP/game"
  game_dir_setting="Z:${game_dir//\//\\\\}"
  "$KEST_SOURCE/scripts/wine-run" "$prefix" reg add 'HKCU\Software\Wine\Direct3D' /v renderer /t REG_SZ \
    /d vulkan /f >/dev/null 2>&1 || fail "cannot set wined3d's renderer"
  "$KEST_SOURCE/scripts/wine-run" "$prefix" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD \
    /d 96 /f >/dev/null 2>&1 || fail "cannot set the display to 100 %"
  wineserver -k 2>/dev/null || true  # settings apply to a new session
else
  renderers=(opengl vulkan)
  isolate_launcher
  data_dir=$DATA_DIR
  game_dir="$E2E_TMP/game"
  game_dir_setting=$game_dir
fi
mkdir -p "$game_dir"

stop_launcher() {
  if [ "$KEST_TARGET" = windows ]; then
    wineserver -k 2>/dev/null || true
  fi
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null || true
  wait "${app:-}" 2>/dev/null || true
  app=
}

# shoot <file> [size]: captures the window until the picture is not blank (bounded).
shoot() {
  local file=$1 size=${2:-1020x580} stats
  for _ in $(seq 60); do
    if import -window root -crop "$size+$win_x+$win_y" +repage "$file" 2>/dev/null; then
      stats=$(convert "$file" -format '%[fx:mean] %[fx:standard_deviation]' info:)
      awk -v s="$stats" 'BEGIN { split(s, v, " "); exit !(v[1] > 0.02 && v[2] > 0.05) }' && return 0
    fi
    sleep 0.5
  done
  fail "$file stayed blank"
}

check_picture() {
  local file=$1 want=${2:-1020x580} size
  size=$(identify -format '%wx%h' "$file")
  [ "$size" = "$want" ] || fail "$file is $size, not $want"
}

# Starts the launcher and waits for its window and its renderer line; sets app,
# win_x, win_y and win_size.
start_launcher() {
  local renderer=$1 what=$2
  if [ "$KEST_TARGET" = windows ]; then
    "$KEST_SOURCE/scripts/wine-run" "$prefix" "$KEST_BIN" >"$E2E_TMP/launcher.out" 2>&1 &
  else
    "$KEST_BIN" >"$E2E_TMP/launcher.out" 2>&1 &
  fi
  app=$!
  E2E_PIDS+=($app)
  wait_for_window 240 "$app" || fail "$what: no window: $(cat "$E2E_TMP/launcher.out")"
  # The renderer line is written once the window's state exists.
  used=
  for _ in $(seq 100); do
    used=$(grep '^renderer=' "$data_dir/kest-debug.log" 2>/dev/null | tail -n 1 || true)
    [ -n "$used" ] && break
    sleep 0.2
  done
  [ "$used" = "renderer=$renderer" ] ||
    fail "$what: the launcher ran with '${used:-nothing}': $(cat "$data_dir/kest-debug.log" 2>/dev/null)"
  geometry=$(xwininfo -name "$WINDOW_TITLE")
  win_x=$(awk '/Absolute upper-left X/ { print $4 }' <<<"$geometry")
  win_y=$(awk '/Absolute upper-left Y/ { print $4 }' <<<"$geometry")
  win_size="$(awk '/Width:/ { print $2 }' <<<"$geometry")x$(awk '/Height:/ { print $2 }' <<<"$geometry")"
}

write_settings() {
  rm -rf "$data_dir"
  mkdir -p "$data_dir"
  printf '{\n  "language": "%s",\n  "gameDir": "%s"\n}' "$1" "$game_dir_setting" >"$data_dir/config.json"
}

for renderer in "${renderers[@]}"; do
  for lang in ru en; do
    write_settings "$lang"
    if [ "$renderer" = opengl ]; then
      unset MESA_GL_VERSION_OVERRIDE || true
    else
      export MESA_GL_VERSION_OVERRIDE=2.1
    fi
    start_launcher "$renderer" "$renderer/$lang"
    [ "$win_size" = 1020x580 ] || fail "$renderer/$lang: window is $win_size, not 1020x580"

    # Main screen, with the pointer resting on the empty part of the content area.
    xdotool mousemove $((win_x + 900)) $((win_y + 300))
    main="$out/main-$lang-$renderer.png"
    shoot "$main"
    # The gear opens the settings screen.
    xdotool mousemove $((win_x + 36)) $((win_y + 545)) click 1
    sleep 0.3
    xdotool mousemove $((win_x + 900)) $((win_y + 300))
    sleep 1
    settings="$out/settings-$lang-$renderer.png"
    shoot "$settings"
    for f in "$main" "$settings"; do check_picture "$f"; done
    differing=$(compare -metric AE "$main" "$settings" null: 2>&1 || true)
    [ "${differing%% *}" -gt 50000 ] 2>/dev/null || fail "$renderer/$lang: the settings screen did not open ($differing pixels differ)"
    stop_launcher
    echo "screenshots: $renderer/$lang ok"
  done
done
if [ "$KEST_TARGET" = windows ]; then
  # 150 %: Wine's display reports 144 dots per inch; the window is 1530 x 870
  # pixels, so it needs a larger screen.
  stop_launcher
  unset MESA_GL_VERSION_OVERRIDE || true
  n=$((100 + RANDOM % 800))
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$E2E_TMP/xvfb-150.log" 2>&1 &
  E2E_PIDS+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
  "$KEST_SOURCE/scripts/wine-run" "$prefix" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD \
    /d 144 /f >/dev/null 2>&1 || fail "cannot set the display to 150 %"
  wineserver -k 2>/dev/null || true  # the new setting applies to a new session
  write_settings ru
  start_launcher opengl "opengl/ru at 150 %"
  scaled_ok=$([ "$win_size" = 1530x870 ] && echo yes || echo no)
  if [ "$scaled_ok" = yes ]; then
    xdotool mousemove $((win_x + 1350)) $((win_y + 450))
    shoot "$out/main-ru-opengl-150.png" 1530x870
    check_picture "$out/main-ru-opengl-150.png" 1530x870
  fi
  stop_launcher
  "$KEST_SOURCE/scripts/wine-run" "$prefix" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD \
    /d 96 /f >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
  [ "$scaled_ok" = yes ] || fail "at 150 % the window is $win_size, not 1530x870"
  echo "screenshots: opengl/ru at 150 % ok"
fi
if [ "$KEST_TARGET" = posix ]; then
  # The README's pictures: an up-to-date game folder, the content server that
  # published it, and MAIN and COMBAT answering.
  unset MESA_GL_VERSION_OVERRIDE || true
  client="$E2E_TMP/client"
  bash "$KEST_SOURCE/tools/kest-publish/make-demo-client.sh" "$client" 30 1 1 >/dev/null
  publish_client "$client" "$E2E_TMP/content" || fail "kest-publish failed"
  start_nginx "$E2E_TMP/content"
  responder="$KEST_BUILD/tools/a2s-responder/a2s-responder"
  "$responder" --port 35001 --name "KEST RUST MAIN" --players 37 --max-players 150 --tcp >/dev/null &
  E2E_PIDS+=($!)
  "$responder" --port 35011 --name "KEST RUST COMBAT" --players 12 --max-players 100 --challenge --tcp >/dev/null &
  E2E_PIDS+=($!)
  rm -rf "$data_dir" && mkdir -p "$data_dir"
  printf '{\n  "language": "ru",\n  "gameDir": "%s"\n}' "$client" >"$data_dir/config.json"
  start_launcher opengl "readme"
  xdotool mousemove $((win_x + 900)) $((win_y + 300))
  sleep 4  # the update check finds nothing to do; both cards fill
  shoot "$out/readme-main.png"
  xdotool mousemove $((win_x + 36)) $((win_y + 545)) click 1
  sleep 0.3
  xdotool mousemove $((win_x + 900)) $((win_y + 300))
  sleep 1
  shoot "$out/readme-settings.png"
  for f in "$out/readme-main.png" "$out/readme-settings.png"; do check_picture "$f"; done
  stop_launcher
  echo "screenshots: README pictures ok (copy readme-*.png to docs/ to update README.md)"
fi
echo "screenshots: kept in $out"
