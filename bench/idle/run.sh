#!/usr/bin/env bash
# bench-idle: run.sh <kestlauncher> <idle_peer> <work folder> [<frame counter library>]
# Each program gets its own Xvfb display and 64 s alone after its window shows.
# With the frame counter library (frame_counter.cpp) preloaded, the frames each
# program presents a second are reported too. KEST_IDLE_BEFORE=<an earlier
# kestlauncher> measures that build in the same run, for its cross-fades.
set -euo pipefail
launcher=$1
peer=$2
work=$3
counter_lib=${4:-}
seconds=${KEST_IDLE_SECONDS:-64}
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work" && mkdir -p "$work/appdata" "$work/runtime"
chmod 700 "$work/runtime"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

start_xvfb() {
  local n
  for _ in 1 2 3 4 5; do
    n=$((100 + RANDOM % 800))
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb-$n.log" 2>&1 &
    xvfb=$!
    pids+=($xvfb)
    export DISPLAY=":$n"
    for _ in $(seq 100); do
      xdpyinfo >/dev/null 2>&1 && return 0
      sleep 0.05
    done
  done
  echo "bench-idle: Xvfb did not start" >&2
  exit 1
}

wait_for_window() {
  for _ in $(seq 600); do
    xwininfo -name "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "bench-idle: no window \"$1\"" >&2
  exit 1
}

# measure <window title> <result file> <command...>: writes
# "total hold fade rss anon fps_hold fps_fade"
measure() {
  local title=$1 result=$2
  shift 2
  start_xvfb
  local counter=""
  if [ -n "$counter_lib" ]; then
    counter=$result.frames
    rm -f "$counter"
    LD_PRELOAD=$counter_lib KEST_FRAME_COUNTER=$counter "$@" >"$work/out.log" 2>&1 &
  else
    "$@" >"$work/out.log" 2>&1 &
  fi
  local pid=$!
  pids+=($pid)
  wait_for_window "$title"
  sleep 1  # first frames and pictures
  python3 "$here/measure.py" "$pid" "$seconds" $counter >"$result"
  kill "$pid" "$xvfb" 2>/dev/null || true
  wait "$pid" "$xvfb" 2>/dev/null || true
}

# Idle means no run in progress: a finished run leaves its bar at 100 % with the
# shimmer moving, and a run in progress repaints all the time. So the launcher gets
# an empty game folder and a network of its own (a new network namespace, where
# nothing answers): its first update check fails at 0 % at once, and so do its
# status polls, which keep their 20 s rhythm. The X server is reached through its
# socket file, which the namespace does not hide.
export LOCALAPPDATA=$work/appdata XDG_RUNTIME_DIR=$work/runtime HOME=$work
mkdir -p "$work/game" "$work/appdata/KestLauncher"
printf '{\n  "gameDir": "%s"\n}' "$work/game" >"$work/appdata/KestLauncher/config.json"
isolated=()
if unshare -n true 2>/dev/null; then
  isolated=(unshare -n)
elif unshare -rn true 2>/dev/null; then
  isolated=(unshare -rn)
else
  echo "bench-idle: cannot start a network namespace; servers on this machine may change the result" >&2
fi
# A build's window title carries its version, which its build folder holds
# (generated/version.env, made from project(VERSION)).
window_title() {
  (source "$(dirname "$1")/generated/version.env" && echo "KEST RUST — Launcher $KEST_VERSION")
}
echo "bench-idle: launcher, ${seconds} s ..."
measure "$(window_title "$launcher")" "$work/launcher.txt" "${isolated[@]}" "$launcher"
echo "bench-idle: peer, ${seconds} s ..."
measure "idle peer" "$work/peer.txt" "${isolated[@]}" "$peer"
# An earlier build of the launcher, when given, is measured the same way in the
# same run: its cross-fades against this build's.
before=${KEST_IDLE_BEFORE:-}
if [ -n "$before" ]; then
  echo "bench-idle: earlier launcher $before, ${seconds} s ..."
  measure "$(window_title "$before")" "$work/before.txt" "${isolated[@]}" "$before"
fi
read -r l_total l_hold l_fade l_rss l_anon l_fps_hold l_fps_fade <"$work/launcher.txt"
read -r p_total p_hold p_fade p_rss p_anon p_fps_hold p_fps_fade <"$work/peer.txt"

ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a / b:.3f}' if b else 'n/a')" "$1" "$2"; }
printf '\n%-34s %10s %10s %8s\n' "" launcher peer ratio
printf '%-34s %9s%% %9s%% %8s\n' "CPU, whole run (% of a core)" "$l_total" "$p_total" "$(ratio "$l_total" "$p_total")"
printf '%-34s %9s%% %9s%% %8s\n' "CPU, background holding" "$l_hold" "$p_hold" "$(ratio "$l_hold" "$p_hold")"
printf '%-34s %9s%% %9s%% %8s\n' "CPU, background cross-fading" "$l_fade" "$p_fade" "$(ratio "$l_fade" "$p_fade")"
printf '%-34s %10s %10s %8s\n' "frames a second, holding" "$l_fps_hold" "$p_fps_hold" "$(ratio "$l_fps_hold" "$p_fps_hold")"
printf '%-34s %10s %10s %8s\n' "frames a second, cross-fading" "$l_fps_fade" "$p_fps_fade" "$(ratio "$l_fps_fade" "$p_fps_fade")"
printf '%-34s %6s MiB %6s MiB %8s\n' "peak RSS" "$l_rss" "$p_rss" "$(ratio "$l_rss" "$p_rss")"
printf '%-34s %6s MiB %6s MiB %8s\n' "  of it anonymous (own heap)" "$l_anon" "$p_anon" "$(ratio "$l_anon" "$p_anon")"
over=$(python3 -c "import sys; print(f'{float(sys.argv[1]) - float(sys.argv[2]):+.1f}')" "$l_rss" "$p_rss")
printf '%-34s %6s MiB\n' "peak RSS, launcher - peer" "$over"
if [ -n "$before" ]; then
  read -r b_total b_hold b_fade b_rss b_anon b_fps_hold b_fps_fade <"$work/before.txt"
  printf '\n%-34s %10s %10s %8s\n' "" launcher earlier ratio
  printf '%-34s %9s%% %9s%% %8s\n' "CPU, background cross-fading" "$l_fade" "$b_fade" "$(ratio "$l_fade" "$b_fade")"
  printf '%-34s %10s %10s %8s\n' "frames a second, cross-fading" "$l_fps_fade" "$b_fps_fade" "$(ratio "$l_fps_fade" "$b_fps_fade")"
  printf '%-34s %6s MiB %6s MiB %8s\n' "peak RSS" "$l_rss" "$b_rss" "$(ratio "$l_rss" "$b_rss")"
fi
printf '\ntargets: launcher peak RSS <= peer + 16 MiB; CPU <= 3 %% of a core while the background holds;\n'
printf '         at most 30 frames a second while the background cross-fades'
[ -n "$before" ] && printf ', and at most half the CPU of the earlier build'
printf '\n'
