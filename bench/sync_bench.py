#!/usr/bin/python3
"""The sync benchmark's serving side and its curl peer (not run by CI).

  sync_bench.py [--dir DIR] [--size-gib 2] [--piece-mib 4] [--requests 12]
                [--runs 3] [--sync-command CMD] [--targets tmpfs,disk]
                [--verify [--verify-command CMD] [--cold]]

Makes (once, kept in DIR) a product of --size-gib in httpPiece objects of
--piece-mib each (DIR/www/product: metafile.json and
pieces/<2 hex>/<digest>.vemrapiece), serves DIR/www with nginx on a free
127.0.0.1 port, and fetches every object into an empty folder on tmpfs
(/dev/shm) and then on disk (DIR/dest) with
  curl --parallel --parallel-max REQUESTS
The sync side is the command given with --sync-command, run the same way
and alternating with curl; {metafile}, {base} and {dest} in it become the
metafile's URL, the objects' base URL and the destination folder. Each
figure is the median of --runs; it prints MB/s and CPU seconds per GB
(user + system of the child) for both, and their ratio.

With --verify it also writes the product as an installed tree (DIR/tree)
and times sha1sum over its files in list order against --verify-command (a
repair sync of that tree; {tree} and {metafile} in it are filled in), with
the cache warm, and with --cold also after dropping the page cache before
each run (that drops the whole machine's cache: not on a shared machine).
It prints the hashing limit of a pool of four threads as well, from
"openssl speed -evp sha1".
"""

import argparse
import hashlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

NGINX = "/usr/sbin/nginx"
CURL = "/usr/bin/curl"


def make_product(www, size_gib, piece_mib):
    """Files of 32 MiB (or one piece when smaller), no padding: each object
    is a whole piece as it is, without a header."""
    root = os.path.join(www, "product")
    stamp = os.path.join(root, "made.json")
    wanted = {"sizeGiB": size_gib, "pieceMiB": piece_mib}
    if os.path.exists(stamp) and json.load(open(stamp)) == wanted:
        return root
    shutil.rmtree(root, ignore_errors=True)
    piece = int(piece_mib * 1024 * 1024)
    count = max(1, int(size_gib * 1024 ** 3) // piece)
    per_file = max(1, (32 * 1024 * 1024) // piece)
    digests, files = [], []
    for i in range(count):
        data = hashlib.shake_128(b"sync bench %d" % i).digest(piece)
        digest = hashlib.sha1(data).digest()
        digests.append(digest)
        path = os.path.join(root, "pieces", digest.hex()[:2], digest.hex() + ".vemrapiece")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for k in range(0, count, per_file):
        n = min(per_file, count - k)
        files.append({"name": "data/pack%03d.pak" % (k // per_file), "size": n * piece, "mtime": 1_700_000_000})
    import base64
    doc = {"id": "bench", "files": files,
           "pieces": {"size": piece, "algorithm": "SHA1", "digests": [base64.b64encode(d).decode() for d in digests]}}
    with open(os.path.join(root, "metafile.json"), "w") as f:
        json.dump(doc, f)
    with open(stamp, "w") as f:
        json.dump(wanted, f)
    return root


def make_tree(product, folder):
    """The installed form: each file is its run of pieces."""
    doc = json.load(open(os.path.join(product, "metafile.json")))
    stamp = os.path.join(folder, ".made")
    if os.path.exists(stamp) and open(stamp).read() == doc["pieces"]["digests"][-1]:
        return doc
    shutil.rmtree(folder, ignore_errors=True)
    piece, index = int(doc["pieces"]["size"]), 0
    for f in doc["files"]:
        path = os.path.join(folder, f["name"])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            for _ in range(f["size"] // piece):
                out.write(hashlib.shake_128(b"sync bench %d" % index).digest(piece))
                index += 1
    with open(stamp, "w") as out:
        out.write(doc["pieces"]["digests"][-1])
    return doc


def sha1_limit(threads=4):
    """Bytes per second of OpenSSL SHA-1 on 4 MiB blocks, times threads."""
    out = subprocess.run(["openssl", "speed", "-evp", "sha1", "-seconds", "1", "-bytes", "4194304"],
                         capture_output=True, text=True).stdout.split()
    try:
        return float(out[-1].rstrip("k")) * 1000 * threads
    except (IndexError, ValueError):
        return None


def verify(a, product):
    tree = os.path.join(a.dir, "tree")
    doc = make_tree(product, tree)
    total = sum(f["size"] for f in doc["files"])
    peers = {"sha1sum": ["sha1sum"] + [os.path.join(tree, f["name"]) for f in doc["files"]]}
    if a.verify_command:
        peers["repair"] = ["/bin/sh", "-c", a.verify_command.format(
            tree=tree, metafile=os.path.join(product, "metafile.json"))]
    results = []
    for cache in ["warm"] + (["cold"] if a.cold else []):
        figures = {name: [] for name in peers}
        for _ in range(a.runs):
            for name, command in peers.items():
                if cache == "cold":
                    subprocess.run(["sync"])
                    with open("/proc/sys/vm/drop_caches", "w") as f:
                        f.write("3\n")
                else:
                    subprocess.run(["cat"] + peers["sha1sum"][1:], stdout=subprocess.DEVNULL)
                figures[name].append(timed(command, quiet=True))
        for name, runs in figures.items():
            wall = statistics.median(w for w, _ in runs)
            results.append({"verify": cache, "peer": name, "seconds": round(wall, 3),
                            "MBps": round(total / 1e6 / wall, 1)})
        if "repair" in figures:
            r = statistics.median(w for w, _ in figures["repair"])
            s = statistics.median(w for w, _ in figures["sha1sum"])
            results.append({"verify": cache, "repairOverSha1sum": round(s / r, 2)})
        else:
            results.append({"verify": cache, "repair": "not measured (no --verify-command)"})
    limit = sha1_limit()
    if limit:
        results.append({"verify": "limit", "pool4Sha1MBps": round(limit / 1e6, 1)})
    return results


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, folder, www):
        self.folder = folder
        self.port = free_port()
        os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
        conf = "user root;\n" if os.geteuid() == 0 else ""
        conf += "worker_processes 2;\nerror_log %s/error.log;\npid %s/nginx.pid;\n" % (folder, folder)
        conf += "events { worker_connections 1024; }\nhttp {\n  access_log off;\n"
        for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            conf += "  %s_temp_path %s/tmp/%s;\n" % (t, folder, t)
        conf += "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n"
        conf += "  keepalive_requests 100000;\n"
        conf += "  server { listen 127.0.0.1:%d; root %s; }\n}\n" % (self.port, www)
        path = os.path.join(folder, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.child = subprocess.Popen([NGINX, "-p", folder, "-c", path, "-g", "daemon off;"])
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.01)
        raise RuntimeError("nginx did not start; see %s/error.log" % folder)

    def stop(self):
        self.child.terminate()
        self.child.wait()


def timed(argv, quiet=False):
    """Wall seconds and the child's CPU seconds."""
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL if quiet else None)
    _pid, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed with %d" % (argv[0], os.waitstatus_to_exitcode(status)))
    return wall, usage.ru_utime + usage.ru_stime


def curl_config(product, base, dest, path):
    doc = json.load(open(os.path.join(product, "metafile.json")))
    import base64
    with open(path, "w") as f:
        f.write("create-dirs\nfail\nsilent\n")
        for d in doc["pieces"]["digests"]:
            h = base64.b64decode(d).hex()
            rel = "pieces/%s/%s.vemrapiece" % (h[:2], h)
            f.write('url = "%s/%s"\noutput = "%s/%s"\n' % (base, rel, dest, rel))
    return sum(f["size"] for f in doc["files"])


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--dir", default="/tmp/kl_sync_bench")
    p.add_argument("--size-gib", type=float, default=2)
    p.add_argument("--piece-mib", type=float, default=4)
    p.add_argument("--requests", type=int, default=12)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--sync-command")
    p.add_argument("--targets", default="tmpfs,disk")
    p.add_argument("--verify", action="store_true")
    p.add_argument("--verify-command")
    p.add_argument("--cold", action="store_true")
    a = p.parse_args(argv)

    os.makedirs(a.dir, exist_ok=True)
    www = os.path.join(a.dir, "www")
    product = make_product(www, a.size_gib, a.piece_mib)
    server = Nginx(os.path.join(a.dir, "nginx"), www)
    base = "http://127.0.0.1:%d/product" % server.port
    places = {"tmpfs": "/dev/shm/kl_sync_bench_dest", "disk": os.path.join(a.dir, "dest")}
    results = []
    try:
        for target in a.targets.split(","):
            dest = places[target]
            config = os.path.join(a.dir, "curl-%s.conf" % target)
            total = curl_config(product, base, dest, config)
            peers = {"curl": [CURL, "-s", "--no-progress-meter", "--parallel", "--parallel-max", str(a.requests), "-K", config]}
            if a.sync_command:
                peers["sync"] = ["/bin/sh", "-c", a.sync_command.format(metafile=base + "/metafile.json", base=base,
                                                                         dest=dest)]
            figures = {name: [] for name in peers}
            for _ in range(a.runs):
                for name, command in peers.items():  # alternating
                    shutil.rmtree(dest, ignore_errors=True)
                    os.makedirs(dest)
                    figures[name].append(timed(command))
            shutil.rmtree(dest, ignore_errors=True)
            for name, runs in figures.items():
                wall = statistics.median(w for w, _ in runs)
                cpu = statistics.median(c for _, c in runs)
                results.append({"target": target, "peer": name, "seconds": round(wall, 3),
                                "MBps": round(total / 1e6 / wall, 1), "cpuSecondsPerGB": round(cpu / (total / 1e9), 3)})
            if "sync" in figures:
                s = statistics.median(w for w, _ in figures["sync"])
                c = statistics.median(w for w, _ in figures["curl"])
                results.append({"target": target, "syncOverCurl": round(c / s, 3)})
            else:
                results.append({"target": target, "sync": "not measured (no --sync-command)"})
    finally:
        server.stop()
    if a.verify:
        results += verify(a, product)
    for r in results:
        print(json.dumps(r))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
