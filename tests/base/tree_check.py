#!/usr/bin/python3
"""Checks an installed tree against a version the content producer wrote.

  tree_check.py TREE VERSION [--pending DIR]
  tree_check.py digest DIR

The first form prints one JSON object: "problems" (missing files, wrong
bytes by sha256, modes, mtimes and links against manifest.json; piece
digests recomputed with hashlib from the tree's bytes against the
metafile's; .vemrapartial files left in TREE or the pending folder) and
"extra" (files in TREE that the version does not list). The second prints
one digest over every name, mode and byte below DIR (for sentinel trees).
"""

import base64
import hashlib
import json
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import content_producer  # noqa: E402


def walk(root):
    out = []
    for folder, dirs, names in os.walk(root):
        for n in names + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            out.append(os.path.relpath(os.path.join(folder, n), root))
    return sorted(out)


def tree_digest(root):
    h = hashlib.sha256()
    for rel in walk(root):
        p = os.path.join(root, rel)
        st = os.lstat(p)
        h.update(rel.encode() + b"\0" + str(stat.S_IMODE(st.st_mode)).encode() + b"\0")
        h.update(os.readlink(p).encode() if stat.S_ISLNK(st.st_mode) else open(p, "rb").read())
    return h.hexdigest()


def check(tree, version_dir, pending):
    problems = []
    manifest = json.load(open(os.path.join(version_dir, "manifest.json")))
    for f in manifest:
        p = os.path.join(tree, f["name"])
        if f["link"]:
            if not os.path.islink(p) or os.readlink(p) != f["link"]:
                problems.append(["link", f["name"]])
            continue
        if not os.path.lexists(p):
            problems.append(["missing", f["name"]])
            continue
        st = os.lstat(p)
        if hashlib.sha256(open(p, "rb").read()).hexdigest() != f["sha256"]:
            problems.append(["bytes", f["name"]])
        if stat.S_IMODE(st.st_mode) != f["mode"]:
            problems.append(["mode", f["name"], oct(stat.S_IMODE(st.st_mode)), oct(f["mode"])])
        if int(st.st_mtime) != f["mtime"]:
            problems.append(["mtime", f["name"], int(st.st_mtime), f["mtime"]])

    # The stream rebuilt from the tree, cut and hashed as the metafile says.
    version, model = content_producer.load_version(version_dir)
    stream = bytearray(len(version.stream))
    for f in model["files"]:
        p = os.path.join(tree, f["name"])
        if f["size"] and os.path.isfile(p) and not os.path.islink(p):
            data = open(p, "rb").read()[:f["size"]]
            stream[f["offset"]:f["offset"] + len(data)] = data
    version.stream = bytes(stream)
    digests = json.load(open(os.path.join(version_dir, "metafile.json")))["pieces"]["digests"]
    for i in range(version.count()):
        if base64.b64encode(version.digest(i)).decode() != digests[i]:
            problems.append(["piece", i])

    for root in [tree] + ([pending] if pending else []):
        if os.path.isdir(root):
            problems += [["partial", rel] for rel in walk(root) if rel.endswith(".vemrapartial")]
    listed = {f["name"] for f in manifest}
    extra = [rel for rel in walk(tree) if rel not in listed and not rel.endswith(".vemrapartial")]
    return {"problems": problems, "extra": extra}


def main(argv):
    if len(argv) == 2 and argv[0] == "digest":
        print(tree_digest(argv[1]))
        return 0
    pending = None
    if "--pending" in argv:
        i = argv.index("--pending")
        pending = argv[i + 1]
        del argv[i:i + 2]
    print(json.dumps(check(argv[0], argv[1], pending)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
