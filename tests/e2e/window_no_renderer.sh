#!/usr/bin/env bash
# With neither renderer available the launcher logs both failures, opens no window,
# says "Error: ..." on standard error and exits with 1. Both failures are real: Mesa
# offers OpenGL 2.1 only (MESA_GL_VERSION_OVERRIDE) and the Vulkan loader finds no
# driver (VK_ICD_FILENAMES names none). Under Wine, Direct3D runs on Wine's Vulkan
# renderer, which then has no Vulkan either.
source "$(dirname "$0")/lib/window.bash"
prepare_launch

if [ "$KEST_TARGET" = windows ]; then
  second=d3d11
  second_error='Direct3D 11 device: .+'
  wine_reg add 'HKCU\Software\Wine\Direct3D' /v renderer /t REG_SZ /d vulkan /f || fail "reg: $(cat "$E2E_TMP/reg.out")"
else
  second=vulkan
  second_error='Vulkan[a-z ]*: .+'
fi
launch_window MESA_GL_VERSION_OVERRIDE=2.1 VK_ICD_FILENAMES="$E2E_TMP/no-such-driver.json"
expect_launcher_exit 150 1
expect_debug_log '^renderer opengl failed: OpenGL 3 context: .+' "^renderer $second failed: $second_error"
grep -qE "^Error: $second_error" "$E2E_TMP/launcher.err" || fail "stderr: $(cat "$E2E_TMP/launcher.err")"
if xwininfo -name "$WINDOW_TITLE" >/dev/null 2>&1; then fail "a window is left behind"; fi
echo "window_no_renderer: ok ($(tail -n 1 "$(debug_log)"))"
