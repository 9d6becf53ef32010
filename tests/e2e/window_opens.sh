#!/usr/bin/env bash
# The launcher window with the first renderer, OpenGL: borderless, 1020 × 580 and of
# fixed size, showing its picture; the close button ends the program normally.
source "$(dirname "$0")/lib/window.bash"
prepare_launch

launch_window
wait_for_mapped_window 150
check_window_frame 1020 580
# The logo as the window's icon, at the most a title or taskbar shows (128 pixels;
# Wine hands the window system its own icon sizes).
icon=$(xprop -id "$WIN_ID" -len 8 _NET_WM_ICON)
if [ "$KEST_TARGET" = posix ]; then
  grep -qF 'Icon (128 x 128)' <<<"$icon" || fail "no 128 x 128 icon: $icon"
  xprop -id "$WIN_ID" WM_CLASS | grep -qF '"KEST RUST"' || fail "WM_CLASS: $(xprop -id "$WIN_ID" WM_CLASS)"
else
  grep -qE 'Icon \([1-9][0-9]* x [1-9][0-9]*\)' <<<"$icon" || fail "no icon: $icon"
fi
save_screenshot "window_opens-$KEST_TARGET-opengl"
expect_debug_log '^renderer=opengl$'

click_close_button
expect_launcher_exit 30 0
echo "window_opens: ok"
