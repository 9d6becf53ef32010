"""One data set of bench/network: the launcher's --update-game into an empty
folder, curl on one kept-alive connection and aria2c -j8 -x4 fetching the same
files through the same link, and the physical limit. Prints the best wall time
of each (the contestants take turns, so a change in machine load hits all) and
the ratios with their targets."""
import argparse
import json
import os
import shutil
import subprocess
import time

TARGETS = {
    # set: (launcher / aria2c, launcher / physical limit)
    "demo": (1.2, 2.0),
    "large": (1.1, None),
}


def manifest_paths(root):
    """The manifest's files as the launcher reads them: every string member,
    objects walked with their keys in byte order."""
    with open(os.path.join(root, "manifest.json"), "rb") as f:
        doc = json.load(f)
    out = []

    def walk(value):
        if isinstance(value, dict):
            for key in sorted(value, key=lambda k: k.encode()):
                if isinstance(value[key], str):
                    out.append(key.replace("\\", "/"))
                else:
                    walk(value[key])
        elif isinstance(value, list):
            for v in value:
                walk(v)

    walk(doc)
    return out


def url_path(path):
    from urllib.parse import quote
    return "/".join(quote(part, safe="-._~") for part in path.split("/"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--base", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--rate-mbit", type=float, required=True)
    ap.add_argument("--delay-ms", type=float, required=True)
    a = ap.parse_args()

    files_root = os.path.join(a.root, "files")
    paths = manifest_paths(a.root)
    sizes = {p: os.path.getsize(os.path.join(files_root, p)) for p in paths}
    total = sum(sizes.values())
    out = os.path.join(a.work, "out")
    tmp = os.path.join(a.work, "tmp")
    appdata = os.path.join(a.work, "appdata")
    os.makedirs(tmp, exist_ok=True)
    os.makedirs(appdata, exist_ok=True)

    def fresh():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    def verify(name):
        for p, size in sizes.items():
            f = os.path.join(out, p)
            if not os.path.isfile(f) or os.path.getsize(f) != size:
                raise SystemExit("bench-network: %s left %s wrong or missing" % (name, p))

    def launcher():
        env = dict(os.environ, LOCALAPPDATA=appdata, TMPDIR=tmp)
        r = subprocess.run([a.launcher, "--update-game", "--game-dir", out], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise SystemExit("bench-network: the launcher failed: " + r.stderr.decode(errors="replace"))
        left = os.listdir(os.path.join(tmp, "KestLauncher")) if os.path.isdir(os.path.join(tmp, "KestLauncher")) else []
        if left:
            raise SystemExit("bench-network: the launcher left temporary files: %s" % left[:5])

    def curl():
        conf = os.path.join(a.work, "curlrc")
        with open(conf, "w") as f:
            for p in paths:
                f.write('url = "%s/files/%s"\noutput = "%s/%s"\n' % (a.base, url_path(p), out, p))
        subprocess.run(["curl", "-s", "--fail", "--create-dirs", "-K", conf], check=True)

    def aria2c():
        lst = os.path.join(a.work, "aria2c.list")
        with open(lst, "w") as f:
            for p in paths:
                f.write("%s/files/%s\n  out=%s\n" % (a.base, url_path(p), p))
        subprocess.run(["aria2c", "-j8", "-x4", "-q", "--file-allocation=none", "--allow-overwrite=true",
                        "--auto-file-renaming=false", "-d", out, "-i", lst], check=True)

    contestants = [
        ("kestlauncher --update-game", launcher),
        ("curl, one kept-alive connection", curl),
        ("aria2c -j8 -x4", aria2c),
    ]
    best = {}
    for _ in range(a.repeat):
        for name, run in contestants:
            fresh()
            t0 = time.monotonic()
            run()
            wall = time.monotonic() - t0
            verify(name)
            best[name] = min(best.get(name, wall), wall)
    shutil.rmtree(out, ignore_errors=True)

    physical = total * 8 / (a.rate_mbit * 1e6) + 2 * a.delay_ms / 1000
    print("\n(%s) %s: %d files, %.1f MiB" % ("a" if a.set == "demo" else "b", a.set, len(paths), total / 2**20))
    for name, _ in contestants:
        print("  %-34s %8.3f s" % (name, best[name]))
    print("  %-34s %8.3f s" % ("physical limit (bytes/rate + RTT)", physical))
    ours = best["kestlauncher --update-game"]
    to_aria, to_limit = TARGETS[a.set]
    print("  ratio launcher / aria2c -j8 -x4    %8.3f  (target <= %.2f)" % (ours / best["aria2c -j8 -x4"], to_aria))
    line = "  ratio launcher / physical limit    %8.3f" % (ours / physical)
    print(line + ("  (target <= %.2f)" % to_limit if to_limit else ""))
    print("  ratio launcher / curl              %8.3f" % (ours / best["curl, one kept-alive connection"]))
    print("  ratio aria2c / physical limit      %8.3f" % (best["aria2c -j8 -x4"] / physical))


if __name__ == "__main__":
    main()
