#!/usr/bin/python3
"""Writes content versions for the repository tests, from a tree or from a
seeded recipe, with python's standard library and the xdelta3 program. The
layout, the piece objects, the deltas and the signing are those of
scripts/makecontent.py, the publisher's command; this adds the tests'
recipes, the layout model, the manifests and the self-check.

  content_producer.py version OUT --id ID (--tree DIR | --seed N | --evolve OLD) [options]
      metafile.json, model.json (the layout this producer made), manifest.json,
      ignore, and with --objects the piece objects pieces/<2 hex>/<digest>.vemrapiece;
      --install DIR also writes the version there as an installed tree
  content_producer.py layouts OUT --count N [--seed N]
      OUT/<n>/metafile.json and model.json for N seeded layouts (no objects)
  content_producer.py delta NEW OLD [--padded] [--gzip]
      NEW/delta/<new id>/<old id>/<digest>.vemradelta for each new piece that
      differs from the old piece at its place; each window's source segment
      starts at its first source piece (the free numbers are not read)
  content_producer.py documents ROOT --base-url URL --alias NAME=ID
                      [--catalog ID[:OLD]]... [--sign]
      alias.json, <id>/catalog.json, <new>/<old>/catalog.json; with --sign also
      their JWS forms under signed/ (ES256 by python3-cryptography) and the
      public key (SubjectPublicKeyInfo, Base64) in signed/key.txt
  content_producer.py product ROOT [--seed N] [--files N] [--big-size BYTES]
                      [--piece-size N] [--small] [--base-url URL]
      the end-to-end product: ROOT/v1 and ROOT/v2 as versions with objects,
      each with its installed form under tree/, v2's deltas against v1 and
      ROOT/product.json (what changed, which pieces are the same, where
      each piece's object is, which deltas exist); with --base-url also alias.json and the catalogs
      (v2/v1/catalog.json is the update path). Deterministic from the seed;
      --small makes a product fit for sanitizer builds
  content_producer.py check DIR
      (versions sit side by side in folders named by their ids)
      each object decodes to its piece and hashes to its digest; each delta,
      turned back into RFC 3284 form with its segment at the first source
      piece, decodes with xdelta3 -d to its target

The stream is the files in list order, each followed by its padding (zero
bytes); it is cut into pieces of one size. The last piece's digest covers only
the bytes that exist; with hashPadding false the digests leave the pads out.
"""

import argparse
import hashlib
import json
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import makecontent  # noqa: E402  (the layout, objects, deltas and signing a publisher uses)
import vcdiff  # noqa: E402
from makecontent import (FLAG_GZIP, FLAG_PAD, FLAG_VCDIFF, XDELTA3, decompress, object_path,  # noqa: E402
                         run, strip_header, write)


# ---------------------------------------------------------------- layout

class Version(makecontent.Version):
    """A version with the tests' layouts: seeded padding in the "files" or
    "list" form, or with pad_large the publisher's padding."""

    def __init__(self, piece_size, algorithm, hash_padding, padding_form):
        super().__init__(piece_size, algorithm, hash_padding, padding_form)
        self.pad_large = False  # pad only files of a piece or more, to the boundary

    def lay_out(self, rng):
        """Chooses each file's padding and builds the stream."""
        super().lay_out(None if self.pad_large else seeded_padding(self, rng))

    def unpadded_length(self, i):
        """The piece's bytes within the stream, less its padding: the "pad"
        list's ranges when the document has one, else the files' own pads."""
        first = i * self.piece_size
        last = min((i + 1) * self.piece_size, len(self.stream)) - 1
        if last < first:
            return 0
        if self.padding_form == "list":
            spans = self.ranges
        else:
            spans = [(a, b - a) for a, b in self.pad_spans]
        inside = 0
        for offset, size in spans:
            lo, hi = max(offset, first), min(offset + size - 1, last)
            if size > 0 and hi >= lo:
                inside += hi - lo + 1
        return last - first + 1 - inside

    def model(self):
        return {
            "pieceSize": self.piece_size,
            "algorithm": self.algorithm,
            "hashPadding": self.hash_padding,
            "count": self.count(),
            "totalLength": sum(len(f["data"]) for f in self.files),
            "totalPadding": sum(f["pad"] for f in self.files),
            "files": [{"name": f["name"], "offset": f["offset"], "size": len(f["data"]), "pad": f["pad"]}
                      for f in self.files],
            "pad": [[o, s] for o, s in self.ranges],
            "unpadded": [self.unpadded_length(i) for i in range(self.count())],
            "digests": [self.digest(i).hex() for i in range(self.count())],
        }

    def digests_index(self):
        return {self.digest(i).hex(): i for i in range(self.count())}


def seeded_padding(version, rng):
    """Padding picked by the seed: to the boundary, any length (which may
    cross a boundary) or none; in the "list" form sometimes as two touching
    ranges, and always after the last file with bytes."""
    ps = version.piece_size
    nonempty = [i for i, f in enumerate(version.files) if f["data"]]
    last = nonempty[-1] if nonempty else -1

    def pad(i, f, end):
        if not f["data"] or version.padding_form == "none":
            return 0
        amount = 0
        choice = rng.random()
        if choice < 0.4:
            amount = (-end) % ps
        elif choice < 0.7:
            amount = rng.randrange(0, 2 * ps + 1)  # may cross a piece boundary
        if version.padding_form == "list" and i == last and amount == 0:
            amount = rng.randrange(1, ps + 1)  # the last file needs a range after it
        if version.padding_form == "list" and amount:
            # Sometimes as two touching ranges, both absorbed by the file.
            if amount > 1 and rng.random() < 0.3:
                cut = rng.randrange(1, amount)
                version.ranges += [(end, cut), (end + cut, amount - cut)]
            else:
                version.ranges.append((end, amount))
        return amount
    return pad


WORDS = ["data", "Maps", "bin", "lib", "Sound", "tex", "x", "readme", "Level", "ui"]


def recipe(rng, count=None, piece_size=None, algorithm=None, hash_padding=None, form=None):
    """A seeded version: file count, size mix, empty files, links and modes;
    what is not given is picked by the seed."""
    picks = (rng.choice([16, 64, 100, 256, 1024, 4096]), rng.choice(["none", "files", "list", "list"]),
             rng.choice(["SHA1", "SHA256"]), rng.random() < 0.5)
    piece_size = piece_size or picks[0]
    form = form or picks[1]
    version = Version(piece_size, algorithm or picks[2], picks[3] if hash_padding is None else hash_padding, form)
    n = count if count is not None else rng.randrange(0, 25)
    used = set()
    for i in range(n):
        depth = rng.randrange(0, 3)
        parts = [rng.choice(WORDS) + str(rng.randrange(3)) for _ in range(depth)]
        name = "/".join(parts + ["f%d_%s.%s" % (i, rng.choice(WORDS), rng.choice(["dat", "BIN", "txt"]))])
        if name.lower() in used:
            continue
        used.add(name.lower())
        kind = rng.random()
        if kind < 0.15:
            size = 0
        elif kind < 0.5:
            size = rng.randrange(1, piece_size)
        elif kind < 0.8:
            size = rng.choice([piece_size - 1, piece_size, piece_size + 1])
        else:
            size = rng.randrange(piece_size, 5 * piece_size)
        data = rng.randbytes(size)
        attr, link = None, ""
        mode = rng.random()
        if mode < 0.15:
            attr = 4  # executable
        elif mode < 0.25:
            attr = 1  # read-only
        elif mode < 0.32 and version.files:
            attr, link, data = 8 | 0x20, version.files[-1]["name"], b""
        version.files.append({"name": name, "data": data, "mtime": rng.randrange(1_500_000_000, 1_700_000_000),
                              "attr": attr, "link": link})
    version.lay_out(rng)
    return version


def evolve(old_dir, rng):
    """A next version of a written one: some files changed in place, one
    grown, one removed, one added; same piece size, algorithm and forms."""
    old, model = load_version(old_dir)
    doc = json.load(open(os.path.join(old_dir, "metafile.json")))
    version = Version(old.piece_size, old.algorithm, old.hash_padding, old.padding_form)
    if "pad" not in doc and not any("pad" in f for f in doc["files"]):
        version.padding_form = "none"
    for entry, f in zip(doc["files"], old.files):
        data = bytearray(f["data"])
        if data and rng.random() < 0.3:
            for _ in range(rng.randrange(1, 4)):
                data[rng.randrange(len(data))] ^= 0xFF
        version.files.append({"name": entry["name"], "data": bytes(data), "mtime": entry.get("mtime", 0),
                              "attr": entry.get("attr"), "link": entry.get("link", "")})
    if len(version.files) > 2:
        del version.files[rng.randrange(len(version.files))]
        grown = version.files[rng.randrange(len(version.files))]
        if not grown["link"]:
            grown["data"] += rng.randbytes(version.piece_size // 2 + 1)
    version.files.append({"name": "added/new_%d.dat" % rng.randrange(1000),
                          "data": rng.randbytes(version.piece_size * 2),
                          "mtime": 1_600_000_000, "attr": None, "link": ""})
    version.lay_out(rng)
    return version


def from_tree(root, piece_size, algorithm, hash_padding, form, rng):
    version = Version(piece_size, algorithm, hash_padding, form)
    version.files = makecontent.tree_files(root)
    version.lay_out(rng)
    return version


# ---------------------------------------------------------------- objects

def write_objects(version, root, forms, rng):
    """forms: a list of (padded, compression, header); one is picked per piece."""
    return makecontent.write_objects(version, root, lambda _i: forms[rng.randrange(len(forms))])


def parse_forms(text):
    forms = []
    for item in text.split(";"):
        words = set(item.split(","))
        how = "gzip" if "gzip" in words else "zlib" if "zlib" in words else "none"
        forms.append(("pad" in words, how, "header" in words))
    return forms


# ---------------------------------------------------------------- deltas

def write_deltas(new, new_id, old, old_id, root, padded, gzipped, jobs=4):
    return makecontent.write_deltas(new, new_id, old, old_id, root, padded, gzipped, jobs)


def variant_to_standard(window):
    """Our window back in RFC 3284 form: file header, a source window, the
    RUN bytes back in the data section."""
    r = vcdiff.Reader(window)
    indicator = r.byte()
    length, _position, target_length = r.integer(), r.integer(), r.integer()
    r.integer()  # delta indicator
    data_length, inst_length, addr_length = r.integer(), r.integer(), r.integer()
    if indicator & 0x08:
        r.integer()
        r.integer()
    data = vcdiff.Reader(r.take(data_length))
    inst = vcdiff.Reader(r.take(inst_length))
    addr = r.take(addr_length)
    std_inst, std_data = bytearray(), bytearray()
    while inst.pos < inst.end:
        opcode = inst.byte()
        std_inst.append(opcode)
        for kind, size, _mode in vcdiff.CODE_TABLE[opcode]:
            if kind == vcdiff.NOOP:
                continue
            if size == 0:
                size = inst.integer()
                std_inst += vcdiff.encode_integer(size)
            if kind == vcdiff.ADD:
                std_data += data.take(size)
            elif kind == vcdiff.RUN:
                std_data.append(inst.byte())
    enc = vcdiff.encode_integer
    body = (enc(target_length) + b"\0" + enc(len(std_data)) + enc(len(std_inst)) + enc(len(addr)) +
            bytes(std_data) + bytes(std_inst) + addr)
    # The source segment starts at the window's first piece, whatever the
    # free numbers say.
    win = bytes([indicator & 0x03]) + (enc(length) + enc(0) if indicator & 0x03 else b"")
    return b"\xd6\xc3\xc4\x00\x00" + win + enc(len(body)) + body


# ---------------------------------------------------------------- documents

class Signer:
    """Compact JWS, ES256, with a new P-256 key for each run of the tests."""

    def __init__(self):
        from cryptography.hazmat.primitives.asymmetric import ec
        self.key = ec.generate_private_key(ec.SECP256R1())

    def public_spki(self):
        return makecontent.public_key_text(self.key)

    def sign(self, payload):
        return makecontent.jws(self.key, payload)


def write_documents(root, base_url, alias, catalogs, sign):
    docs = {}
    name, alias_id = alias.split("=", 1)
    docs["alias.json"] = {name: alias_id}
    for entry in catalogs:
        new, _, old = entry.partition(":")
        catalog = {"id": new, "metafile": "%s/%s/metafile.json" % (base_url.rstrip("/"), new), "config": {}}
        docs["%s/catalog.json" % new] = catalog
        if old:
            docs["%s/%s/catalog.json" % (new, old)] = catalog
    signer = Signer() if sign else None
    for rel, doc in docs.items():
        text = json.dumps(doc, indent=1).encode()
        write(os.path.join(root, rel), text)
        if signer:
            write(os.path.join(root, "signed", rel), signer.sign(text).encode())
    if signer:
        for rel in ("metafile.json",) + tuple("%s/metafile.json" % e.partition(":")[0] for e in catalogs):
            path = os.path.join(root, rel)
            if os.path.exists(path):
                write(os.path.join(root, "signed", rel), signer.sign(open(path, "rb").read()).encode())
        write(os.path.join(root, "signed", "key.txt"), signer.public_spki().encode())


# ---------------------------------------------------------------- version output

def write_version(version, out, version_id, objects, forms, rng):
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "metafile.json"), json.dumps(version.metafile(version_id), indent=1).encode())
    model = version.model()
    model["id"] = version_id
    if objects:
        model["objects"] = write_objects(version, out, forms, rng)
    write(os.path.join(out, "model.json"), json.dumps(model).encode())
    manifest = []
    for f in version.files:
        mode = file_mode(f)
        manifest.append({"name": f["name"], "sha256": hashlib.sha256(f["data"]).hexdigest(), "mode": mode,
                         "mtime": f["mtime"], "link": f["link"]})
    write(os.path.join(out, "manifest.json"), json.dumps(manifest, indent=1).encode())
    ignored = [f["name"] for f in version.files[:1]]
    write(os.path.join(out, "ignore"), json.dumps(ignored).encode())
    # The stream, for rebuilding versions and deltas.
    write(os.path.join(out, "stream.bin"), version.stream)


def file_mode(f):
    """The mode an installed file has: links 0777; else 0644 with execute
    where read is allowed (attr 4) and no write bits (attr 1)."""
    if f["link"]:
        return 0o777
    mode = 0o644
    if f["attr"] is not None and f["attr"] & 4:
        mode |= 0o111
    if f["attr"] is not None and f["attr"] & 1:
        mode &= ~0o222
    return mode


def write_tree(version, root):
    """The version as an installed tree: bytes, links, modes and times."""
    for f in version.files:
        path = os.path.join(root, f["name"])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if f["link"]:
            os.symlink(f["link"], path)
            continue
        with open(path, "wb") as out:
            out.write(f["data"])
        os.chmod(path, file_mode(f))
        os.utime(path, (f["mtime"], f["mtime"]))


def load_version(out):
    """A written version back from its model and stream."""
    model = json.load(open(os.path.join(out, "model.json")))
    version = Version(model["pieceSize"], model["algorithm"], model["hashPadding"], "list" if model["pad"] else "files")
    version.stream = open(os.path.join(out, "stream.bin"), "rb").read()
    version.ranges = [tuple(r) for r in model["pad"]]
    for f in model["files"]:
        end = f["offset"] + f["size"]
        version.files.append({"name": f["name"], "data": version.stream[f["offset"]:end], "pad": f["pad"],
                              "offset": f["offset"], "mtime": 0, "attr": None, "link": ""})
    version.index_pads()
    return version, model


# ---------------------------------------------------------------- product

PRODUCT_WORDS = ["bin", "data", "maps", "sound", "lib", "tex", "ui", "fonts", "video", "locale", "shaders", "cfg"]


def product_bytes(seed, tag, size):
    """Many bytes fast and the same for a seed: SHAKE-128 of the seed and a tag."""
    return hashlib.shake_128(("%d/%s" % (seed, tag)).encode()).digest(size)


def product_v1(seed, files, big_size, piece_size):
    """A product tree: files in deep folders, empty ones, executable and
    read-only ones, links, and three big files."""
    rng = random.Random(seed)
    folders = [""]
    for _ in range(150):
        parent = rng.choice(folders) if rng.random() < 0.7 else ""
        depth = len(parent.split("/")) if parent else 0
        if depth >= 6:
            parent = ""
        folders.append((parent + "/" if parent else "") + rng.choice(PRODUCT_WORDS) + str(rng.randrange(10)))
    folders = sorted(set(folders))
    deep = "/".join("d%d" % k for k in range(14))  # deeper than any walk would guess
    entries = []
    for i in range(files):
        roll = rng.random()
        folder = deep if roll < 0.01 else rng.choice(folders)
        name = (folder + "/" if folder else "") + "file%04d_%s.%s" % (i, rng.choice(PRODUCT_WORDS),
                                                                      rng.choice(["dat", "bin", "txt", "PAK"]))
        kind = rng.random()
        if kind < 0.1:
            size = 0
        elif kind < 0.8:
            size = rng.randrange(1, 8192)
        elif kind < 0.98:
            size = rng.randrange(8192, 131072)
        else:
            size = rng.randrange(131072, 1 << 20)
        attr, link = None, ""
        mode = rng.random()
        if mode < 0.05:
            attr = 4
        elif mode < 0.10:
            attr = 1
        elif mode < 0.11:
            attr = 5
        entries.append({"name": name, "data": rng.randbytes(size), "mtime": rng.randrange(1_500_000_000, 1_700_000_000),
                        "attr": attr, "link": link})
    # Links to earlier files, relative to their own folder.
    for k in range(max(3, files // 60)):
        target = entries[rng.randrange(len(entries))]
        folder = rng.choice(folders)
        name = (folder + "/" if folder else "") + "link%03d.lnk" % k
        entries.append({"name": name, "data": b"", "mtime": 1_600_000_000, "attr": 8 | 0x20,
                        "link": os.path.relpath(target["name"], os.path.dirname(name) or ".")})
    for k in range(3):
        entries.append({"name": "data/big/pack%d.pak" % k, "data": product_bytes(seed, "big%d" % k, big_size + 4099 * k),
                        "mtime": 1_650_000_000 + k, "attr": None, "link": ""})
    entries.sort(key=lambda f: f["name"].lower())
    version = Version(piece_size, "SHA1", True, "files")
    version.pad_large = True
    version.files = entries
    version.lay_out(rng)
    return version


def product_v2(v1, seed):
    """The update: a folder and some files removed, files changed in place,
    two big files patched and one grown, modes, times and a link changed,
    files added at the end. The rest keeps its place."""
    rng = random.Random(seed + 1)
    old = [dict(f) for f in v1.files]
    folders = {}
    for f in old:
        folder = os.path.dirname(f["name"])
        if folder and "/" in folder and not folder.startswith("data/big"):
            folders.setdefault(folder, []).append(f)
    candidates = sorted(k for k, v in folders.items() if len(v) >= 2) or sorted(folders)
    gone_folder = rng.choice(candidates) if candidates else None
    # No link may point at what goes.
    targets = {os.path.normpath(os.path.join(os.path.dirname(f["name"]), f["link"])) for f in old if f["link"]}
    removed = set()
    for f in old:
        plain = not f["link"] and f["name"] not in targets and not f["name"].startswith("data/big/")
        if plain and (os.path.dirname(f["name"]) == gone_folder or rng.random() < 0.01):
            removed.add(f["name"])
    files = [f for f in old if f["name"] not in removed]
    changed, modes, times = [], [], []
    for f in files:
        if f["link"] or f["name"].startswith("data/big/"):
            continue
        roll = rng.random()
        if f["data"] and roll < 0.03:
            data = bytearray(f["data"])
            for _ in range(rng.randrange(1, 4)):
                data[rng.randrange(len(data))] ^= 0xFF
            f["data"] = bytes(data)
            f["mtime"] += 1000
            changed.append(f["name"])
        elif roll < 0.035:
            # A plain file says so (attr 0): without attr the mode is left as it is.
            f["attr"] = 0 if f["attr"] == 4 else 4
            modes.append(f["name"])
        elif roll < 0.04:
            f["mtime"] += 77
            times.append(f["name"])
    bigs = [f for f in files if f["name"].startswith("data/big/")]
    for f in bigs[:2]:
        data = bytearray(f["data"])
        for _ in range(5):
            at = rng.randrange(len(data) - 64)
            data[at:at + 64] = product_bytes(seed, "patch%d" % at, 64)
        f["data"] = bytes(data)
        f["mtime"] += 1
        changed.append(f["name"])
    if bigs:
        bigs[-1]["data"] += product_bytes(seed, "grow", v1.piece_size + 3)
        bigs[-1]["mtime"] += 1
        changed.append(bigs[-1]["name"])
    links = [f for f in files if f["link"]]
    relinked = []
    if links:
        target = next(f for f in files if not f["link"] and f["data"])
        links[0]["link"] = os.path.relpath(target["name"], os.path.dirname(links[0]["name"]) or ".")
        relinked.append(links[0]["name"])
    added = []
    for k in range(max(5, len(old) // 50)):
        name = "added/extra%02d/new%03d.dat" % (k % 7, k)
        files.append({"name": name, "data": rng.randbytes(rng.randrange(0, 40000)), "mtime": 1_700_000_000 + k,
                      "attr": 4 if k % 9 == 0 else None, "link": ""})
        added.append(name)
    version = Version(v1.piece_size, v1.algorithm, v1.hash_padding, "files")
    version.pad_large = True
    version.files = files
    version.lay_out(rng)
    return version, {"removed": sorted(removed), "removedFolder": gone_folder, "changed": changed,
                     "modes": modes, "times": times, "relinked": relinked, "added": added}


PRODUCT_FORMS = "pad;header;pad,gzip,header;none"


def write_product(root, seed, files, big_size, piece_size, base_url, ids=("v1", "v2"), forms=PRODUCT_FORMS,
                  trees=True):
    rng = random.Random(seed + 2)
    v1 = product_v1(seed, files, big_size, piece_size)
    v2, changes = product_v2(v1, seed)
    forms = parse_forms(forms)
    for version, version_id in ((v1, ids[0]), (v2, ids[1])):
        out = os.path.join(root, version_id)
        write_version(version, out, version_id, True, forms, rng)
        if trees:
            write_tree(version, os.path.join(out, "tree"))
    made = write_deltas(v2, ids[1], v1, ids[0], os.path.join(root, ids[1]), True, False)
    same = [i for i in range(v2.count()) if i < v1.count() and v1.digest(i) == v2.digest(i)]
    summary = {
        "seed": seed, "ids": list(ids), "pieceSize": piece_size,
        "files": [len(v1.files), len(v2.files)], "pieces": [v1.count(), v2.count()],
        "bytes": [len(v1.stream), len(v2.stream)],
        "samePieces": same,
        # Where each piece's object is served, by version and index.
        "objects": [["%s/pieces/%s/%s.vemrapiece" % (vid, v.digest(i).hex()[:2], v.digest(i).hex())
                     for i in range(v.count())] for v, vid in ((v1, ids[0]), (v2, ids[1]))],
        "deltas": [{"index": d["index"], "path": "%s/delta/%s/%s/%s.vemradelta" % (
            ids[1], ids[1], ids[0], v2.digest(d["index"]).hex())} for d in made],
        "changes": changes,
    }
    write(os.path.join(root, "product.json"), json.dumps(summary, indent=1).encode())
    if base_url:
        write_documents(root, base_url, "product=%s" % ids[1], ["%s" % ids[0], "%s:%s" % (ids[1], ids[0])], False)
    return summary


# ---------------------------------------------------------------- self-check

def check(root):
    version, model = load_version(root)
    problems = []
    for digest_hex, info in model.get("objects", {}).items():
        body = open(object_path(root, digest_hex), "rb").read()
        flags, payload, _ = strip_header(body)
        if flags is None:
            flags = (FLAG_PAD if info["padded"] else 0) | (FLAG_GZIP if info["compression"] != "none" else 0)
        data = decompress(payload) if flags & FLAG_GZIP else payload
        i = info["index"]
        if data != version.piece_bytes(i, bool(flags & FLAG_PAD)):
            problems.append("object %s does not hold piece %d" % (digest_hex, i))
        hashed = version.piece_bytes(i, version.hash_padding)
        if hashlib.new(version.algorithm.lower(), hashed).hexdigest() != digest_hex:
            problems.append("object %s does not hash to its digest" % digest_hex)
    delta_root = os.path.join(root, "delta")
    for folder, _dirs, names in os.walk(delta_root):
        for name in names:
            problems += check_delta(root, version, os.path.join(folder, name))
    return problems


def check_delta(root, version, path):
    rel = os.path.relpath(path, os.path.join(root, "delta")).split(os.sep)
    old_dir = os.path.join(os.path.dirname(root.rstrip("/")), rel[1])
    old, _ = load_version(old_dir)
    flags, payload, pieces = strip_header(open(path, "rb").read())
    if flags is None or not flags & FLAG_VCDIFF:
        return ["delta %s has no vcdiff header" % path]
    window = decompress(payload) if flags & FLAG_GZIP else payload
    first, count = pieces
    source = b"".join(old.piece_bytes(k, False) for k in range(first, first + count))
    target_index = version.digests_index()[rel[2].split(".")[0]]
    expected = version.piece_bytes(target_index, bool(flags & FLAG_PAD))
    with tempfile.TemporaryDirectory() as work:
        src, std, out = (os.path.join(work, n) for n in ("src", "std", "out"))
        write(src, source)
        write(std, variant_to_standard(window))
        run([XDELTA3, "-d", "-f", "-s", src, std, out])
        if open(out, "rb").read() != expected:
            return ["delta %s does not rebuild its piece" % path]
    return []


# ---------------------------------------------------------------- main

def main(argv):
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="command", required=True)
    v = sub.add_parser("version")
    v.add_argument("out")
    v.add_argument("--id", required=True)
    v.add_argument("--tree")
    v.add_argument("--evolve", help="a written version to change into this one")
    v.add_argument("--seed", type=int)
    v.add_argument("--files", type=int)
    v.add_argument("--piece-size", type=int, default=64)
    v.add_argument("--algorithm", default="SHA1")
    v.add_argument("--hash-padding", default="true")
    v.add_argument("--padding", default="list", choices=["none", "files", "list"])
    v.add_argument("--objects", action="store_true")
    v.add_argument("--install")
    v.add_argument("--forms", default="pad,gzip;pad,zlib,header;gzip,header;none",
                   help="object forms, ';'-separated sets of pad, gzip|zlib, header")
    lay = sub.add_parser("layouts")
    lay.add_argument("out")
    lay.add_argument("--count", type=int, default=200)
    lay.add_argument("--seed", type=int, default=1)
    d = sub.add_parser("delta")
    d.add_argument("new")
    d.add_argument("old")
    d.add_argument("--padded", action="store_true")
    d.add_argument("--gzip", action="store_true")
    doc = sub.add_parser("documents")
    doc.add_argument("root")
    doc.add_argument("--base-url", required=True)
    doc.add_argument("--alias", required=True)
    doc.add_argument("--catalog", action="append", default=[])
    doc.add_argument("--sign", action="store_true")
    pr = sub.add_parser("product")
    pr.add_argument("root")
    pr.add_argument("--seed", type=int, default=1)
    pr.add_argument("--files", type=int)
    pr.add_argument("--big-size", type=int)
    pr.add_argument("--piece-size", type=int)
    pr.add_argument("--small", action="store_true", help="a product for sanitizer builds")
    pr.add_argument("--base-url")
    pr.add_argument("--ids", default="v1,v2", help="the two versions' ids, ','-separated")
    pr.add_argument("--forms", default=PRODUCT_FORMS)
    pr.add_argument("--no-trees", action="store_true", help="leave out the versions' installed trees")
    c = sub.add_parser("check")
    c.add_argument("dir")
    a = p.parse_args(argv)

    if a.command == "version":
        rng = random.Random(a.seed if a.seed is not None else 0)
        if a.evolve:
            version = evolve(a.evolve, rng)
        elif a.tree:
            version = from_tree(a.tree, a.piece_size, a.algorithm, a.hash_padding == "true", a.padding, rng)
        else:
            version = recipe(rng, a.files, a.piece_size, a.algorithm, a.hash_padding == "true", a.padding)
        write_version(version, a.out, a.id, a.objects, parse_forms(a.forms), rng)
        if a.install:
            write_tree(version, a.install)
    elif a.command == "layouts":
        for n in range(a.count):
            rng = random.Random(a.seed * 100003 + n)
            write_version(recipe(rng), os.path.join(a.out, str(n)), "layout%d" % n, False, [], rng)
    elif a.command == "delta":
        new, new_model = load_version(a.new)
        old, old_model = load_version(a.old)
        made = write_deltas(new, new_model["id"], old, old_model["id"], a.new, a.padded, a.gzip)
        print(json.dumps({"deltas": made}))
    elif a.command == "documents":
        write_documents(a.root, a.base_url, a.alias, a.catalog, a.sign)
    elif a.command == "product":
        files = a.files or (300 if a.small else 2100)
        big_size = a.big_size or (2 * 1024 * 1024 + 5 if a.small else 50 * 1024 * 1024 + 5)
        piece_size = a.piece_size or (65536 if a.small else 1048576)
        ids = tuple(a.ids.split(","))
        if len(ids) != 2:
            p.error("--ids needs two ids")
        summary = write_product(a.root, a.seed, files, big_size, piece_size, a.base_url, ids, a.forms,
                                not a.no_trees)
        print(json.dumps({k: summary[k] for k in ("files", "pieces", "bytes")}))
    elif a.command == "check":
        problems = check(a.dir)
        for line in problems:
            print(line, file=sys.stderr)
        return 1 if problems else 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
