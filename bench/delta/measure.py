"""Times the launcher's delta download, zsync and a whole download of the same
file over the same link; counts the bytes nginx sent for each; cuts a download's
first try at 90 % and reports what the next try fetched. Prints the ratios."""
import argparse
import filecmp
import json
import os
import shutil
import subprocess
import time
import urllib.request

MIB = 1024 * 1024


def log_bytes(log, start):
    """Bytes nginx sent for the requests logged after `start` lines."""
    with open(log) as f:
        lines = f.readlines()[start:]
    return sum(int(line.split()[0]) for line in lines if line.strip()), len(lines)


def log_lines(log):
    with open(log) as f:
        return len(f.readlines())


def timed(cmd, log, cwd=None):
    start = log_lines(log)
    t0 = time.monotonic()
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, cwd=cwd, text=True).stdout
    wall = time.monotonic() - t0
    time.sleep(0.2)  # nginx writes a request's line when the request ends
    sent, requests = log_bytes(log, start)
    return wall, sent, requests, out


def common_arguments():
    """The options both measurements take."""
    ap = argparse.ArgumentParser()
    for name in ("--bench", "--data", "--work", "--base"):
        ap.add_argument(name, required=True)
    ap.add_argument("--repeat", type=int, default=3)
    return ap


def main():
    ap = common_arguments()
    ap.add_argument("--log", required=True)
    a = ap.parse_args()
    root = os.path.join(a.data, "root")
    manifest = json.load(open(os.path.join(root, "manifest.json")))
    new_file = os.path.join(root, "files", "big.assets")
    old_file = os.path.join(a.data, "old", "big.assets")
    size = os.path.getsize(new_file)
    os.makedirs(a.work, exist_ok=True)
    game = os.path.join(a.work, "game")

    def launcher(path, extra=()):
        return [a.bench, "--base", a.base, "--path", path, "--md5", manifest[path], "--game", game, *extra]

    def fresh_game(with_old):
        shutil.rmtree(game, ignore_errors=True)
        os.makedirs(game)
        if with_old:
            shutil.copyfile(old_file, os.path.join(game, "big.assets"))

    def check(got, want):
        if not filecmp.cmp(got, want, shallow=False):
            raise SystemExit("bench-delta: %s differs from %s" % (got, want))

    delta = []
    for _ in range(a.repeat):
        fresh_game(True)
        wall, sent, requests, _ = timed(launcher("big.assets"), a.log)
        check(os.path.join(game, "big.assets"), new_file)
        delta.append((wall, sent, requests))
    zsync = []
    out = os.path.join(a.work, "zsync-out.assets")
    for _ in range(a.repeat):
        for leftover in (out, out + ".part"):
            if os.path.exists(leftover):
                os.remove(leftover)
        wall, sent, requests, _ = timed(
            ["zsync", "-q", "-i", old_file, "-o", out, a.base + "/zsync/big.assets.zsync"], a.log, cwd=a.work)
        check(out, new_file)
        zsync.append((wall, sent, requests))
    fresh_game(False)
    full = timed(launcher("big.assets"), a.log)
    check(os.path.join(game, "big.assets"), new_file)

    resume_size = os.path.getsize(os.path.join(root, "files", "resume.assets"))
    fresh_game(False)
    _, resume_sent, _, resume_out = timed(launcher("resume.assets", ["--cut-at", "0.9"]), a.log)
    check(os.path.join(game, "resume.assets"), os.path.join(root, "files", "resume.assets"))
    fields = dict(item.split("=", 1) for item in resume_out.split())
    after_cut = int(fields["after_cut"])

    d = min(delta)
    z = min(zsync)
    print("bench-delta: file %.1f MiB; the new version has 1 %% of its 4 KiB blocks changed and 1 KiB inserted" %
          (size / MIB))
    print("  launcher delta  %6.2f s  %7.2f MiB fetched in %d requests" % (d[0], d[1] / MIB, d[2]))
    print("  zsync           %6.2f s  %7.2f MiB fetched in %d requests" % (z[0], z[1] / MIB, z[2]))
    print("  whole download  %6.2f s  %7.2f MiB fetched in %d requests" % (full[0], full[1] / MIB, full[2]))
    print("  bytes fetched / file size      %.4f  (target <= 0.03)" % (d[1] / size))
    print("  bytes fetched / zsync's        %.3f   (target <= 1.2)" % (d[1] / z[1]))
    print("  wall / whole download          %.3f   (target <= 0.15)" % (d[0] / full[0]))
    print("  wall / zsync                   %.3f   (target <= 1.0)" % (d[0] / z[0]))
    print("  resume: %.1f MiB file, first try cut at 90 %%: the next tries fetched %.2f MiB = %.2f %% of the file "
          "(target <= 12 %%; nginx sent %.1f MiB in all)" %
          (resume_size / MIB, after_cut / MIB, 100.0 * after_cut / resume_size, resume_sent / MIB))


def edge_main(a):
    """The launcher's delta download through a Varnish edge in front of the
    origin, each run with a fresh cache: what Varnish sent the launcher."""
    root = os.path.join(a.data, "root")
    manifest = json.load(open(os.path.join(root, "manifest.json")))
    new_file = os.path.join(root, "files", "big.assets")
    old_file = os.path.join(a.data, "old", "big.assets")
    size = os.path.getsize(new_file)
    os.makedirs(a.work, exist_ok=True)
    game = os.path.join(a.work, "game")
    runs = []
    for n in range(a.repeat):
        shutil.rmtree(game, ignore_errors=True)
        os.makedirs(game)
        shutil.copyfile(old_file, os.path.join(game, "big.assets"))
        vdir = os.path.join(a.work, "varnish%d" % n)
        # A fresh cache in memory, the default VCL with the origin as its backend.
        varnishd = subprocess.Popen(
            ["varnishd", "-F", "-j", "none", "-n", vdir, "-a", a.edge_listen, "-b", a.edge_origin,
             "-s", "malloc,%dm" % (2 * size // MIB + 256)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(400):
                try:
                    urllib.request.urlopen("http://%s/health" % a.edge_listen, timeout=1)
                    break
                except Exception:
                    if varnishd.poll() is not None:
                        raise SystemExit("bench-delta: varnishd did not start")
                    time.sleep(0.05)
            t0 = time.monotonic()
            subprocess.run([a.bench, "--base", a.base, "--path", "big.assets", "--md5", manifest["big.assets"],
                            "--game", game], check=True, stdout=subprocess.DEVNULL)
            wall = time.monotonic() - t0
            if not filecmp.cmp(os.path.join(game, "big.assets"), new_file, shallow=False):
                raise SystemExit("bench-delta: the file built through the edge differs")
            # The client side of every transaction still in the shared log:
            # bytes sent (headers included), status, method, path.
            out = subprocess.run(["varnishncsa", "-d", "-c", "-n", vdir, "-F", "%O %s %m %U"], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
        finally:
            varnishd.terminate()
            varnishd.wait()
        lines = [l.split() for l in out.splitlines() if l.strip()]
        lines = [l for l in lines if len(l) == 4 and l[3] != "/health"]
        sent = sum(int(l[0]) for l in lines)
        refused = sum(1 for l in lines if l[1] == "416")
        runs.append((sent, len(lines), refused, wall))
    sent, requests, refused, wall = min(runs)
    print("bench-delta: the same update through a Varnish edge (fresh cache, malloc storage, default VCL) "
          "in front of nginx")
    print("  launcher delta  %6.2f s  %7.2f MiB fetched in %d requests (%d answered 416)" %
          (wall, sent / MIB, requests, refused))
    print("  bytes fetched through the edge / file size   %.4f  (target <= 0.03)" % (sent / size))


if __name__ == "__main__":
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--edge-listen")
    known, _ = ap.parse_known_args()
    if known.edge_listen:
        ap = common_arguments()
        ap.add_argument("--edge-listen", required=True)
        ap.add_argument("--edge-origin", required=True)
        edge_main(ap.parse_args())
    else:
        main()
