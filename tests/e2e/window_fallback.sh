#!/usr/bin/env bash
# When OpenGL 3 cannot be had, the launcher logs why and opens its window with the
# second renderer instead. The failure is real: Mesa is told to offer OpenGL 2.1 only
# (MESA_GL_VERSION_OVERRIDE), so no OpenGL 3 context can be created. Under Wine,
# Direct3D runs on Wine's Vulkan renderer, so that it does not need OpenGL itself:
# a machine whose OpenGL driver is too old but whose Direct3D works.
source "$(dirname "$0")/lib/window.bash"
prepare_launch

if [ "$KEST_TARGET" = windows ]; then
  second=d3d11
  wine_reg add 'HKCU\Software\Wine\Direct3D' /v renderer /t REG_SZ /d vulkan /f || fail "reg: $(cat "$E2E_TMP/reg.out")"
else
  second=vulkan
fi
launch_window MESA_GL_VERSION_OVERRIDE=2.1
wait_for_mapped_window 150
expect_debug_log '^renderer opengl failed: OpenGL 3 context: .+' "^renderer=$second\$"
check_window_frame 1020 580
save_screenshot "window_fallback-$KEST_TARGET-$second"

click_close_button
expect_launcher_exit 30 0
echo "window_fallback: ok ($(head -n 1 "$(debug_log)"))"
