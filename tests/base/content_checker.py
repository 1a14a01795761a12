#!/usr/bin/python3
"""Compares an installed tree with the version the producer wrote, for the
end-to-end sync tests. Prints one problem a line and exits 1 when there are
any, else prints "ok" with counts.

  content_checker.py tree TREE --version VDIR [--extra NAME]... [--metafile-copy PATH]
                     [--sentinel DIR --state FILE] [--no-partial DIR]...
      every manifest file is there: its bytes by sha256sum, its mode (execute
      and write bits), its mtime and its link target by os.lstat; every piece
      digest of VDIR/metafile.json, recomputed with hashlib from the tree's
      bytes laid out as the metafile says, matches; nothing else is in the
      tree (names given with --extra may be) and no folder is empty; no
      .vemrapartial file below TREE or any --no-partial folder; with
      --metafile-copy that file holds the served metafile's exact bytes; with
      --sentinel the sibling tree still matches its snapshot
  content_checker.py erased TREE --version VDIR [--sentinel DIR --state FILE]
      only names of VDIR/ignore are left below TREE (or TREE is gone)
  content_checker.py damage TREE --version VDIR [--seed N]
      damages an installed tree the way the repair scenario does: one file
      gets a byte flipped (size and mtime kept), one is truncated, one is
      deleted, one executable loses its execute bits; prints JSON with the
      names and "pieces", the indexes of the pieces whose bytes changed
  content_checker.py verdict TREE --version VDIR [--pending DIR] [--build DIR]
      the same checks as one JSON object, for tests that reason on them
      (with --build the files are those of that build folder, as
      scripts/make-content reads it, instead of VDIR/manifest.json):
      "problems", each a list [kind, name or piece index, ...] (kinds
      missing, bytes, mode (all permission bits), mtime, link, piece,
      partial) and "extra", the files in TREE that the version does not list
  content_checker.py snapshot DIR --state FILE
      records every entry below DIR (sha256, link, mode, mtime) in FILE
  content_checker.py digest DIR
      prints one digest over that snapshot (for sentinel trees)
  content_checker.py sentinel DIR
      makes a small sibling tree for the snapshot: files that share names
      with the product, a link, a read-only file
"""

import argparse
import base64
import hashlib
import json
import os
import stat
import subprocess
import sys

PARTIAL = ".vemrapartial"


def sha256sum(root, names):
    """The digests sha256sum gives, by name."""
    out = {}
    for at in range(0, len(names), 500):
        chunk = names[at:at + 500]
        result = subprocess.run(["sha256sum", "--"] + chunk, cwd=root, capture_output=True)
        for line in result.stdout.decode(errors="replace").splitlines():
            digest, _, name = line.partition("  ")
            out[name.lstrip("*")] = digest.lstrip("\\")
    return out


def walk(root):
    """Files and links below root (relative names), and the empty folders."""
    entries, empty = [], []
    for folder, dirs, names in os.walk(root):
        links = [d for d in dirs if os.path.islink(os.path.join(folder, d))]
        dirs[:] = [d for d in dirs if d not in links]
        for name in names + links:
            entries.append(os.path.relpath(os.path.join(folder, name), root))
        if folder != root and not dirs and not names and not links:
            empty.append(os.path.relpath(folder, root))
    return entries, empty


def partials(folders):
    found = []
    for folder in folders:
        for path, _dirs, names in os.walk(folder):
            found += [os.path.join(path, n) for n in names if n.endswith(PARTIAL)]
    return found


def layout(doc):
    """(name, offset, size) of each file as the metafile lays the stream
    out, and the stream's length."""
    ranges = sorted((r["offset"], r["size"]) for r in doc.get("pad", []))
    files, at, k = [], 0, 0
    for f in doc["files"]:
        size = int(f.get("size", 0))
        files.append((f["name"], at, size))
        at += size
        pad = int(f.get("pad", 0))
        if ranges:
            # Ranges that start where the file ends (or touch those) are its padding.
            while k < len(ranges) and ranges[k][0] < at:
                k += 1
            while k < len(ranges) and ranges[k][0] == at + pad:
                pad += ranges[k][1]
                k += 1
        at += pad
    return files, at


def piece_problems(tree, doc):
    """Every piece digest of the metafile against the tree's bytes."""
    problems, bad, short = piece_check(tree, doc)
    return problems + ["piece %d does not match its digest" % i for i in bad] + \
        ["short for its pieces: %s" % n for n in sorted(short)]


def piece_check(tree, doc):
    """(problems of the table, indexes of pieces that do not match, files
    short for their pieces)."""
    files, total = layout(doc)
    pieces = doc["pieces"]
    size = int(pieces["size"])
    algorithm = pieces.get("algorithm", "SHA1").lower()
    hash_padding = str(pieces.get("hashPadding", "true")).lower() != "false"
    digests = pieces["digests"]
    problems, bad = [], []
    count = (total + size - 1) // size
    if count != len(digests):
        problems.append("the metafile lists %d digests for %d pieces" % (len(digests), count))
    # Walk the stream one piece at a time, reading files as they come.
    file_index = 0
    short = set()
    handle, handle_name = None, None
    for i in range(min(count, len(digests))):
        start, stop = i * size, min((i + 1) * size, total)
        h = hashlib.new(algorithm)
        at = start
        while at < stop:
            while file_index < len(files) and files[file_index][1] + files[file_index][2] <= at:
                file_index += 1  # files that end before here, empty ones included
            name, offset, length = files[file_index] if file_index < len(files) else (None, total, 0)
            if name is not None and offset <= at < offset + length:
                if handle_name != name:
                    if handle:
                        handle.close()
                    path = os.path.join(tree, name)
                    handle = open(path, "rb") if os.path.isfile(path) and not os.path.islink(path) else None
                    handle_name = name
                end = min(stop, offset + length)
                if handle:
                    handle.seek(at - offset)
                    data = handle.read(end - at)
                else:
                    data = b""
                if len(data) < end - at:
                    data += b"\0" * (end - at - len(data))  # missing bytes: the digest tells
                    short.add(name)
                h.update(data)
                at = end
            else:
                # Padding up to the next file's bytes.
                nxt = offset if name is not None and offset > at else stop
                end = min(stop, nxt)
                if hash_padding:
                    h.update(b"\0" * (end - at))
                at = end
        if base64.b64encode(h.digest()).decode() != digests[i]:
            bad.append(i)
    if handle:
        handle.close()
    return problems, bad, short


def check_tree(a):
    vdir = a.version
    manifest = json.load(open(os.path.join(vdir, "manifest.json")))
    doc = json.load(open(os.path.join(vdir, "metafile.json")))
    problems = []
    tree = a.tree
    names = [m["name"] for m in manifest]
    present, empty = walk(tree)
    extra = set(present) - set(names) - set(a.extra or [])
    problems += ["not in the version: %s" % n for n in sorted(extra) if not n.endswith(PARTIAL)]
    problems += ["empty folder: %s" % n for n in sorted(empty)]
    regular = [m["name"] for m in manifest if not m["link"] and os.path.isfile(os.path.join(tree, m["name"]))
               and not os.path.islink(os.path.join(tree, m["name"]))]
    sums = sha256sum(tree, regular)
    for m in manifest:
        path = os.path.join(tree, m["name"])
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            problems.append("missing: %s" % m["name"])
            continue
        if m["link"]:
            if not stat.S_ISLNK(st.st_mode):
                problems.append("not a link: %s" % m["name"])
            elif os.readlink(path) != m["link"]:
                problems.append("link %s leads to %s, not %s" % (m["name"], os.readlink(path), m["link"]))
            continue
        if not stat.S_ISREG(st.st_mode):
            problems.append("not a file: %s" % m["name"])
            continue
        if sums.get(m["name"]) != m["sha256"]:
            problems.append("bytes differ: %s" % m["name"])
        if bool(st.st_mode & stat.S_IXUSR) != bool(m["mode"] & 0o100):
            problems.append("execute bit differs: %s (%04o)" % (m["name"], st.st_mode & 0o7777))
        if bool(st.st_mode & 0o222) != bool(m["mode"] & 0o222):
            problems.append("write bits differ: %s (%04o)" % (m["name"], st.st_mode & 0o7777))
        if int(st.st_mtime) != int(m["mtime"]):
            problems.append("mtime differs: %s (%d, not %d)" % (m["name"], int(st.st_mtime), int(m["mtime"])))
    problems += piece_problems(tree, doc)
    problems += ["partial left: %s" % p for p in partials([tree] + (a.no_partial or []))]
    if a.metafile_copy:
        served = open(os.path.join(vdir, "metafile.json"), "rb").read()
        try:
            saved = open(a.metafile_copy, "rb").read()
        except OSError:
            saved = None
        if saved != served:
            problems.append("the saved metafile differs from the served one")
    return problems, len(manifest)


def build_manifest(build):
    """The manifest of a build folder: what make-content puts in its version."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import content_producer
    return [{"name": f["name"], "sha256": hashlib.sha256(f["data"]).hexdigest(), "mode": content_producer.file_mode(f),
             "mtime": f["mtime"], "link": f["link"]}
            for f in content_producer.makecontent.tree_files(build, explicit_attr=True)]


def verdict(tree, vdir, pending, build=None):
    if build:
        # make-content's version: the metafile may be signed.
        manifest = build_manifest(build)
        import content_producer
        doc = content_producer.makecontent.read_document(os.path.join(vdir, "metafile.json"))
    else:
        manifest = json.load(open(os.path.join(vdir, "manifest.json")))
        doc = json.load(open(os.path.join(vdir, "metafile.json")))
    problems = []
    regular = [m["name"] for m in manifest if not m["link"] and os.path.isfile(os.path.join(tree, m["name"]))
               and not os.path.islink(os.path.join(tree, m["name"]))]
    sums = sha256sum(tree, regular) if os.path.isdir(tree) else {}
    for m in manifest:
        path = os.path.join(tree, m["name"])
        if m["link"]:
            if not os.path.islink(path) or os.readlink(path) != m["link"]:
                problems.append(["link", m["name"]])
            continue
        if not os.path.lexists(path):
            problems.append(["missing", m["name"]])
            continue
        st = os.lstat(path)
        if sums.get(m["name"]) != m["sha256"]:
            problems.append(["bytes", m["name"]])
        if stat.S_IMODE(st.st_mode) != m["mode"]:
            problems.append(["mode", m["name"], oct(stat.S_IMODE(st.st_mode)), oct(m["mode"])])
        if int(st.st_mtime) != int(m["mtime"]):
            problems.append(["mtime", m["name"], int(st.st_mtime), int(m["mtime"])])
    table, bad, _short = piece_check(tree, doc)
    problems += [["table", p] for p in table] + [["piece", i] for i in bad]
    problems += [["partial", p] for p in partials([tree] + ([pending] if pending else []))]
    listed = {m["name"] for m in manifest}
    present = walk(tree)[0] if os.path.isdir(tree) else []
    extra = sorted(n for n in present if n not in listed and not n.endswith(PARTIAL))
    return {"problems": problems, "extra": extra}


def snapshot(root):
    state = {}
    for folder, dirs, names in os.walk(root):
        for name in sorted(names + dirs):
            path = os.path.join(folder, name)
            st = os.lstat(path)
            entry = {"mode": st.st_mode, "mtime_ns": st.st_mtime_ns}
            if stat.S_ISLNK(st.st_mode):
                entry["link"] = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                entry["sha256"] = hashlib.sha256(open(path, "rb").read()).hexdigest()
            state[os.path.relpath(path, root)] = entry
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
    return state


def sentinel_problems(a):
    if not a.sentinel:
        return []
    before = json.load(open(a.state))
    after = snapshot(a.sentinel)
    problems = []
    for name in sorted(set(before) | set(after)):
        if before.get(name) != after.get(name):
            problems.append("sentinel changed: %s" % name)
    return problems


def make_sentinel(root):
    for name, data in (("data/big/pack0.pak", b"sentinel big"), ("bin/readme.txt", b"sentinel"),
                       ("metafile.json", b"{}"), ("deep/a/b/c/keep.dat", b"\0" * 100)):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.symlink("bin/readme.txt", os.path.join(root, "link.lnk"))
    os.chmod(os.path.join(root, "bin/readme.txt"), 0o444)


def damage(tree, vdir, seed):
    import random
    rng = random.Random(seed)
    manifest = json.load(open(os.path.join(vdir, "manifest.json")))
    doc = json.load(open(os.path.join(vdir, "metafile.json")))
    size = int(doc["pieces"]["size"])
    where = {name: (offset, length) for name, offset, length in layout(doc)[0]}
    plain = [m["name"] for m in manifest if not m["link"] and where[m["name"]][1] >= 16]
    executable = [m["name"] for m in manifest if not m["link"] and m["mode"] & 0o100]
    rng.shuffle(plain)
    flipped, truncated, deleted = plain[:3]
    pieces = set()

    def touched(name, first, stop):
        offset = where[name][0]
        pieces.update(range((offset + first) // size, (offset + stop - 1) // size + 1))

    path = os.path.join(tree, flipped)
    st = os.stat(path)
    at = rng.randrange(where[flipped][1])
    with open(path, "r+b") as f:
        f.seek(at)
        byte = f.read(1)[0]
        f.seek(at)
        f.write(bytes([byte ^ 0x5A]))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    touched(flipped, at, at + 1)
    keep = rng.randrange(where[truncated][1])
    os.truncate(os.path.join(tree, truncated), keep)
    touched(truncated, keep, where[truncated][1])
    os.remove(os.path.join(tree, deleted))
    touched(deleted, 0, where[deleted][1])
    cleared = rng.choice(executable) if executable else None
    if cleared:
        path = os.path.join(tree, cleared)
        os.chmod(path, os.stat(path).st_mode & ~0o111)
    return {"flipped": flipped, "truncated": truncated, "deleted": deleted, "executable": cleared,
            "pieces": sorted(pieces)}


def main(argv):
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="command", required=True)
    t = sub.add_parser("tree")
    t.add_argument("tree")
    t.add_argument("--version", required=True)
    t.add_argument("--extra", action="append")
    t.add_argument("--metafile-copy")
    t.add_argument("--no-partial", action="append")
    e = sub.add_parser("erased")
    e.add_argument("tree")
    e.add_argument("--version", required=True)
    for q in (t, e):
        q.add_argument("--sentinel")
        q.add_argument("--state")
    d = sub.add_parser("damage")
    d.add_argument("tree")
    d.add_argument("--version", required=True)
    d.add_argument("--seed", type=int, default=1)
    s = sub.add_parser("snapshot")
    s.add_argument("dir")
    s.add_argument("--state", required=True)
    m = sub.add_parser("sentinel")
    m.add_argument("dir")
    v = sub.add_parser("verdict")
    v.add_argument("tree")
    v.add_argument("--version", required=True)
    v.add_argument("--pending")
    v.add_argument("--build")
    g = sub.add_parser("digest")
    g.add_argument("dir")
    a = p.parse_args(argv)

    if a.command == "verdict":
        print(json.dumps(verdict(a.tree, a.version, a.pending, a.build)))
        return 0
    if a.command == "digest":
        state = json.dumps(snapshot(a.dir), sort_keys=True).encode()
        print(hashlib.sha256(state).hexdigest())
        return 0

    if a.command == "snapshot":
        with open(a.state, "w") as f:
            json.dump(snapshot(a.dir), f)
        return 0
    if a.command == "damage":
        print(json.dumps(damage(a.tree, a.version, a.seed)))
        return 0
    if a.command == "sentinel":
        make_sentinel(a.dir)
        return 0
    if a.command == "tree":
        problems, count = check_tree(a)
    else:
        kept = set(json.load(open(os.path.join(a.version, "ignore"))))
        present, _empty = walk(a.tree) if os.path.isdir(a.tree) else ([], [])
        problems = ["left after erase: %s" % n for n in sorted(set(present) - kept)]
        count = len(present)
    problems += sentinel_problems(a)
    for line in problems:
        print(line)
    if not problems:
        print("ok %d" % count)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
