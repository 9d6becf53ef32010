"""Times the engine and its peers on the same data set; prints ratios.

Each program runs `repeat` times per set; the best wall time and the CPU time
(user + system of the program and its children) of that same run are kept.
"""
import argparse
import os
import resource
import shutil
import subprocess
import time

GIB = 1024 ** 3


def run(cmd, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def best(cmd_for, out, repeat, verify):
    results = []
    for _ in range(repeat):
        results.append(run(cmd_for(out), out))
        verify(out)
    shutil.rmtree(out, ignore_errors=True)
    return min(results)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--bench", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    files = os.path.join(a.data, "www", "files")
    sets = {}
    for name in ("large", "small"):
        with open(os.path.join(a.data, name + ".list")) as f:
            paths = [line.strip() for line in f if line.strip()]
        size = sum(os.path.getsize(os.path.join(files, p)) for p in paths)
        sets[name] = (paths, size)

    def verify_for(paths):
        def verify(out):
            for p in paths:
                got = os.path.getsize(os.path.join(out, p))
                want = os.path.getsize(os.path.join(files, p))
                if got != want:
                    raise SystemExit("size mismatch for %s: %d != %d" % (p, got, want))
        return verify

    def curl_cmd(paths):
        def cmd(out):
            conf = out + ".curlrc"
            with open(conf, "w") as f:
                for p in paths:
                    f.write('url = "%s/files/%s"\noutput = "%s/%s"\n' % (a.base, p, out, p))
            return ["curl", "-s", "--fail", "--create-dirs", "-K", conf]
        return cmd

    # curl sending what the engine sends for each file: a HEAD on a connection
    # of its own ("Connection: close"), then the GET on a pooled one.
    def curl_head_cmd(paths):
        def cmd(out):
            conf = out + ".curlrc"
            with open(conf, "w") as f:
                for i, p in enumerate(paths):
                    if i:
                        f.write("next\n")
                    f.write('url = "%s/files/%s"\nhead\nsilent\nfail\nheader = "Connection: close"\n'
                            'output = "/dev/null"\nnext\n' % (a.base, p))
                    f.write('url = "%s/files/%s"\nsilent\nfail\ncreate-dirs\noutput = "%s/%s"\n' % (a.base, p, out, p))
            return ["curl", "-K", conf]
        return cmd

    def aria_cmd(paths):
        def cmd(out):
            lst = out + ".aria"
            with open(lst, "w") as f:
                for p in paths:
                    f.write("%s/files/%s\n  out=%s\n" % (a.base, p, p))
            return ["aria2c", "-x4", "-s4", "-j1", "-q", "--file-allocation=none", "--allow-overwrite=true",
                    "--auto-file-renaming=false", "-d", out, "-i", lst]
        return cmd

    def ours_cmd(name):
        def cmd(out):
            return [a.bench, a.base, os.path.join(a.data, name + ".list"), out]
        return cmd

    env_tmp = a.out + ".tmp"
    os.makedirs(env_tmp, exist_ok=True)
    os.environ["TMPDIR"] = env_tmp  # the engine's temporary files, on the same disk

    rows = {}
    for name, (paths, size) in sets.items():
        verify = verify_for(paths)
        peers = {"ours": ours_cmd(name), "curl": curl_cmd(paths)}
        if name == "large":
            peers["aria2c"] = aria_cmd(paths)
        else:
            peers["curl+head"] = curl_head_cmd(paths)
        for peer, cmd in peers.items():
            wall, cpu = best(cmd, a.out, a.repeat, verify)
            rows[(name, peer)] = (wall, cpu, size)
            gib = size / GIB
            print("%-5s %-9s %7.1f MiB  wall %7.3f s (%6.3f s/GiB)  cpu %6.3f s (%6.3f s/GiB)"
                  % (name, peer, size / 2**20, wall, wall / gib, cpu, cpu / gib), flush=True)

    lw, lc, _ = rows[("large", "ours")]
    best_peer = min(rows[("large", "curl")][0], rows[("large", "aria2c")][0])
    print("large: wall ours / better peer = %.2f (target <= 1.00)" % (lw / best_peer))
    print("large: cpu   ours / curl        = %.2f (target <= 1.00)" % (lc / rows[("large", "curl")][1]))
    sw, sc, _ = rows[("small", "ours")]
    print("small: wall ours / curl         = %.2f (target <= 1.10)" % (sw / rows[("small", "curl")][0]))
    print("small: cpu   ours / curl        = %.2f (target <= 1.00)" % (sc / rows[("small", "curl")][1]))
    print("small: wall ours / curl sending the same HEAD + GET = %.2f" % (sw / rows[("small", "curl+head")][0]))
    print("small: cpu  ours / curl sending the same HEAD + GET = %.2f" % (sc / rows[("small", "curl+head")][1]))


if __name__ == "__main__":
    main()
