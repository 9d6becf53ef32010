#!/usr/bin/env python3
"""Samples a process's CPU time every 100 ms for a number of seconds and prints
   cpu_total cpu_hold cpu_fade peak_rss_mib anonymous_mib fps_hold fps_fade
(anonymous: the process's own heap and mappings at the end, without the shared
libraries, which under Xvfb include the software renderer's LLVM).
CPU figures are per cent of one core. fps: frames presented a second, read
from the frame counter file that the preloaded frame_counter library keeps
(the optional third argument; "nan" without it). The slideshow cycle is 8 s: 4.8 s holding a
picture, then 3.2 s of cross-fade. The cycle's start is found from the samples
themselves (the offset whose fade windows hold the most CPU time); "hold" then
averages the samples well inside the hold phase (0.4 s to 4.4 s) and "fade" those
inside the fades. With no slideshow (the peer) the split just partitions time."""
import os
import sys
import time

CYCLE, HOLD, STEP = 8.0, 4.8, 0.1


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def anonymous_mib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def frames(counter):
    if not counter:
        return 0
    try:
        with open(counter, "rb") as f:
            data = f.read(8)
        return int.from_bytes(data, "little") if len(data) == 8 else 0
    except OSError:
        return 0


def main():
    pid, seconds = int(sys.argv[1]), float(sys.argv[2])
    counter = sys.argv[3] if len(sys.argv) > 3 else ""
    samples = []  # (time since start, cpu seconds used in the step, frames presented in the step)
    start = time.monotonic()
    last = cpu_seconds(pid)
    last_frames = frames(counter)
    next_at = start
    while True:
        next_at += STEP
        time.sleep(max(0.0, next_at - time.monotonic()))
        now = time.monotonic()
        cpu = cpu_seconds(pid)
        shown = frames(counter)
        samples.append((now - start - STEP / 2, cpu - last, shown - last_frames))
        last = cpu
        last_frames = shown
        if now - start >= seconds:
            break
    peak = peak_rss_mib(pid)
    anon = anonymous_mib(pid)
    elapsed = time.monotonic() - start
    total = sum(c for _, c, _ in samples) / elapsed * 100

    def phase(t, offset):
        return (t - offset) % CYCLE

    best = max((sum(c for t, c, _ in samples if phase(t, o / 10) > HOLD), o / 10) for o in range(80))[1]
    hold = [s for s in samples if 0.4 <= phase(s[0], best) <= HOLD - 0.4]
    # The fade proper: a step of the fade's first and last 0.1 s may hold frames of the picture alone.
    fade = [s for s in samples if HOLD + 0.1 < phase(s[0], best) < CYCLE - 0.1]
    pct = lambda xs: sum(c for _, c, _ in xs) / (len(xs) * STEP) * 100 if xs else float("nan")
    fps = lambda xs: sum(f for _, _, f in xs) / (len(xs) * STEP) if xs and counter else float("nan")
    print(f"{total:.2f} {pct(hold):.2f} {pct(fade):.2f} {peak:.1f} {anon:.1f} {fps(hold):.1f} {fps(fade):.1f}")


main()
