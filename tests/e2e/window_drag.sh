#!/usr/bin/env bash
# Dragging the title strip moves the window with the pointer, keeping the grabbed spot
# under it; afterwards the buttons still answer (no mouse button left held down).
source "$(dirname "$0")/lib/window.bash"
prepare_launch

launch_window
wait_for_mapped_window 150
save_screenshot "window_drag-$KEST_TARGET-before"
x0=$WIN_X
y0=$WIN_Y

# Press in the strip at (400, 18) points, move in steps by (+100, +50), release.
xdotool mousemove $((x0 + 400)) $((y0 + 18))
sleep 0.3
xdotool mousedown 1
sleep 0.3
for step in 1 2 3 4 5; do
  xdotool mousemove $((x0 + 400 + step * 20)) $((y0 + 18 + step * 10))
  sleep 0.15
done
sleep 0.3
xdotool mouseup 1

moved=no
for _ in $(seq 25); do
  read_window_geometry
  if [ "$WIN_X" = $((x0 + 100)) ] && [ "$WIN_Y" = $((y0 + 50)) ]; then moved=yes; break; fi
  sleep 0.2
done
[ "$moved" = yes ] || fail "window moved from ($x0, $y0) to ($WIN_X, $WIN_Y), expected ($((x0 + 100)), $((y0 + 50)))"

click_close_button
expect_launcher_exit 30 0
echo "window_drag: ok"
