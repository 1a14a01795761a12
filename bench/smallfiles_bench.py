#!/usr/bin/python3
"""The many-small-files benchmark (not run by CI): our sync against curl and
tar on the same files, from one run.

  smallfiles_bench.py --driver PATH [--dir DIR] [--http-files 10000]
                      [--tar-files 100000] [--flat 1000,200000] [--requests 12]
                      [--runs 3] [--keep] [--driver-args ARGS]

Each product is N files of 4 KiB (random bytes, 100 to a folder), one piece
each (piece size 4096, SHA-1): a metafile, the tree, and for the HTTP case
the piece objects pieces/<2 hex>/<digest>.vemrapiece as they are.

  http  nginx on a free 127.0.0.1 port serves the objects; our sync (an
        "httpPiece" remote, REQUESTS requests) installs them into an empty
        folder on disk, and `curl --parallel --parallel-max REQUESTS` fetches
        the same objects to the same file names. Check: our files per second
        at least 0.5 of curl's.
  tar   the tree on disk is installed by our sync from a "file" remote, and
        copied by `tar -cf - . | tar -xf -`. Check: ours at most 2 times tar's.
  flat  the same local install at each size of --flat. Check: the time per
        file at the largest at most 1.5 times that at the smallest.

Each figure is the median of --runs (the peers alternate with ours); every
run starts from an empty destination. Prints one JSON line per figure and
one per check, and exits 1 when a check fails, 2 when a run fails. Trees are
made under DIR (kept between runs with --keep, else removed at the end).
"""

import argparse
import base64
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sync_bench import Nginx  # noqa: E402  (the same server as the sync benchmark's)

CURL = "/usr/bin/curl"
TAR = "/usr/bin/tar"
FILE_SIZE = 4096
PER_FOLDER = 100


def make_product(root, count, objects):
    """root/tree, root/metafile.json and, with objects, root/www/pieces."""
    stamp = os.path.join(root, "made.json")
    wanted = {"files": count, "objects": objects}
    if os.path.exists(stamp) and json.load(open(stamp)) == wanted:
        return
    shutil.rmtree(root, ignore_errors=True)
    tree = os.path.join(root, "tree")
    files, digests = [], []
    for i in range(count):
        name = "data/d%04d/f%06d.bin" % (i // PER_FOLDER, i)
        data = hashlib.shake_128(b"small %d" % i).digest(FILE_SIZE)
        path = os.path.join(tree, name)
        if i % PER_FOLDER == 0:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (1_700_000_000, 1_700_000_000))
        digest = hashlib.sha1(data).digest()
        digests.append(base64.b64encode(digest).decode())
        files.append({"name": name, "size": FILE_SIZE, "mtime": 1_700_000_000})
        if objects:
            h = digest.hex()
            obj = os.path.join(root, "www", "pieces", h[:2], h + ".vemrapiece")
            os.makedirs(os.path.dirname(obj), exist_ok=True)
            with open(obj, "wb") as f:
                f.write(data)
    doc = {"id": "small%d" % count, "files": files,
           "pieces": {"size": FILE_SIZE, "algorithm": "SHA1", "digests": digests}}
    with open(os.path.join(root, "metafile.json"), "w") as f:
        json.dump(doc, f)
    if objects:
        shutil.copy(os.path.join(root, "metafile.json"), os.path.join(root, "www", "metafile.json"))
    with open(stamp, "w") as f:
        json.dump(wanted, f)


def timed(argv, cwd=None, log=os.devnull):
    """Wall seconds of a command (its errors to the file log); raises when
    it fails."""
    with open(log, "wb") as errors:
        start = time.monotonic()
        done = subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=errors)
        wall = time.monotonic() - start
    if done.returncode != 0:
        tail = open(log, "rb").read()[-2000:].decode(errors="replace") if log != os.devnull else ""
        raise RuntimeError("%s failed with %d: %s" % (argv[0], done.returncode, tail))
    return wall


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def check_tree(dest, count):
    """A few files of the install, byte for byte."""
    for i in sorted({0, count // 2, count - 1}):
        name = "data/d%04d/f%06d.bin" % (i // PER_FOLDER, i)
        with open(os.path.join(dest, name), "rb") as f:
            if f.read() != hashlib.shake_128(b"small %d" % i).digest(FILE_SIZE):
                raise RuntimeError("%s differs after the install" % name)


class Ours:
    def __init__(self, driver, work, requests, extra):
        self.driver = driver
        self.extra = extra
        self.work = work
        self.app = json.dumps({"storage": {"requests": requests, "lockDirectory": os.path.join(work, "lock") + "/"},
                               "webGetPool": {"maxHostConnections": requests}})

    def command(self, metafile_url, remote, dest):
        state = os.path.join(self.work, "state")
        fresh(state)
        config = {"repository": "small", "metafile": os.path.join(state, "metafile.json"),
                  "remote": dict(remote, metafile=metafile_url), "remoteId": "bench",
                  "local": {"type": "file", "path": dest + "/"}}
        return [self.driver, "--config", json.dumps(config), "--app", self.app] + self.extra


def median_pair(runs, a, b, make_a, make_b, dest, count):
    """Alternating runs of two commands into a fresh dest; their medians."""
    times = {a: [], b: []}
    for _ in range(runs):
        for name, make in ((a, make_a), (b, make_b)):
            fresh(dest)
            argv, cwd = make()
            times[name].append(timed(argv, cwd, os.path.join(os.path.dirname(dest), name + ".log")))
            check_tree(dest, count)
    return {k: statistics.median(v) for k, v in times.items()}


def figure(case, peer, files, seconds):
    return {"case": case, "peer": peer, "files": files, "seconds": round(seconds, 3),
            "filesPerSecond": round(files / seconds, 1)}


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--driver", required=True, help="the sync driver program")
    p.add_argument("--driver-args", default="--quiet", help="more arguments of the driver (its log is not kept)")
    p.add_argument("--dir", default="/tmp/kl_smallfiles_bench")
    p.add_argument("--http-files", type=int, default=10000)
    p.add_argument("--tar-files", type=int, default=100000)
    p.add_argument("--flat", default="1000,200000")
    p.add_argument("--requests", type=int, default=12)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--cases", default="http,tar,flat")
    p.add_argument("--keep", action="store_true", help="keep the products for the next run")
    a = p.parse_args(argv)
    os.makedirs(a.dir, exist_ok=True)
    ours = Ours(os.path.abspath(a.driver), a.dir, a.requests, a.driver_args.split())
    dest = os.path.join(a.dir, "dest")
    cases = a.cases.split(",")
    lines, failed = [], False
    try:
        if "http" in cases:
            n = a.http_files
            root = os.path.join(a.dir, "p%d" % n)
            make_product(root, n, True)
            server = Nginx(os.path.join(a.dir, "nginx"), os.path.join(root, "www"))
            try:
                base = "http://127.0.0.1:%d" % server.port
                doc = json.load(open(os.path.join(root, "metafile.json")))
                conf = os.path.join(a.dir, "curl.conf")
                with open(conf, "w") as f:
                    f.write("create-dirs\nfail\nsilent\n")
                    for entry, d in zip(doc["files"], doc["pieces"]["digests"]):
                        h = base64.b64decode(d).hex()
                        f.write('url = "%s/pieces/%s/%s.vemrapiece"\noutput = "%s/%s"\n' % (base, h[:2], h, dest, entry["name"]))
                remote = {"type": "httpPiece", "url": base + "/"}
                t = median_pair(a.runs, "curl", "ours",
                                lambda: ([CURL, "-s", "--parallel", "--parallel-max", str(a.requests), "-K", conf], None),
                                lambda: (ours.command(base + "/metafile.json", remote, dest), None), dest, n)
            finally:
                server.stop()
            lines += [figure("http", "curl", n, t["curl"]), figure("http", "ours", n, t["ours"])]
            ratio = t["curl"] / t["ours"]
            ok = ratio >= 0.5
            failed |= not ok
            lines.append({"check": "http: ours at least 0.5 of curl's speed", "ratio": round(ratio, 3), "ok": ok})
        if "tar" in cases:
            n = a.tar_files
            root = os.path.join(a.dir, "p%d" % n)
            make_product(root, n, False)
            tree = os.path.join(root, "tree")
            metafile = "file://" + os.path.join(root, "metafile.json")
            tar = "%s -C %s -cf - . | %s -C %s -xf -" % (TAR, tree, TAR, dest)
            t = median_pair(a.runs, "tar", "ours", lambda: (["/bin/sh", "-c", tar], None),
                            lambda: (ours.command(metafile, {"type": "file", "path": tree + "/"}, dest), None), dest, n)
            lines += [figure("tar", "tar", n, t["tar"]), figure("tar", "ours", n, t["ours"])]
            ratio = t["ours"] / t["tar"]
            ok = ratio <= 2
            failed |= not ok
            lines.append({"check": "tar: ours at most 2 times tar's time", "ratio": round(ratio, 3), "ok": ok})
        if "flat" in cases:
            sizes = [int(s) for s in a.flat.split(",")]
            per_file = {}
            for n in sizes:
                root = os.path.join(a.dir, "p%d" % n)
                make_product(root, n, False)
                tree = os.path.join(root, "tree")
                metafile = "file://" + os.path.join(root, "metafile.json")
                runs = []
                for _ in range(a.runs):
                    fresh(dest)
                    runs.append(timed(ours.command(metafile, {"type": "file", "path": tree + "/"}, dest), None,
                                      os.path.join(a.dir, "ours.log")))
                    check_tree(dest, n)
                seconds = statistics.median(runs)
                per_file[n] = seconds / n
                lines.append(figure("flat", "ours", n, seconds))
                if not a.keep and n != a.tar_files:
                    shutil.rmtree(root, ignore_errors=True)
            ratio = per_file[max(sizes)] / per_file[min(sizes)]
            ok = ratio <= 1.5
            failed |= not ok
            lines.append({"check": "flat: time per file at %d at most 1.5 times that at %d" % (max(sizes), min(sizes)),
                          "ratio": round(ratio, 3), "ok": ok})
    except RuntimeError as e:
        print(json.dumps({"error": str(e)}))
        return 2
    finally:
        shutil.rmtree(dest, ignore_errors=True)
        if not a.keep:
            shutil.rmtree(a.dir, ignore_errors=True)
    for line in lines:
        print(json.dumps(line))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
