#!/usr/bin/env bash
# On a 150 % display the window is 1530 × 870 pixels with the same layout: the close
# button is found where 1.5 × its position in points says.
# Host: the X resource Xft.dpi 144 (GLFW's content scale). Wine: LogPixels 144.
source "$(dirname "$0")/lib/window.bash"
prepare_launch

if [ "$KEST_TARGET" = windows ]; then
  wine_reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f || fail "reg: $(cat "$E2E_TMP/reg.out")"
else
  xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER 'Xft.dpi: 144'
fi
launch_window
wait_for_mapped_window 150
check_window_frame 1530 870
save_screenshot "window_scale-$KEST_TARGET-150"

click_close_button 1.5
expect_launcher_exit 30 0
echo "window_scale: ok"
