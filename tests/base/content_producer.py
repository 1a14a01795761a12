#!/usr/bin/python3
"""Writes content versions for the repository tests, from a tree or from a
seeded recipe, with python's standard library and the xdelta3 program.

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
import base64
import bisect
import gzip
import hashlib
import json
import os
import random
import stat
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core"))
import vcdiff_producer  # noqa: E402  (the standard-to-variant converter)

TAG = b"\x6e\x2b\x3b\x61"
FLAG_PAD, FLAG_GZIP, FLAG_VCDIFF = 1, 2, 4
XDELTA3 = "/usr/bin/xdelta3"


# ---------------------------------------------------------------- layout

class Version:
    """One content version: files with their bytes, the padding and the pieces."""

    def __init__(self, piece_size, algorithm, hash_padding, padding_form):
        self.piece_size = piece_size
        self.algorithm = algorithm
        self.hash_padding = hash_padding
        self.padding_form = padding_form  # "none", "files" or "list"
        self.files = []  # dicts: name, data, mtime, attr, link, pad, offset
        self.ranges = []  # (offset, size) of the "pad" list
        self.stream = b""
        self.pad_large = False  # pad only files of a piece or more, to the boundary
        self._digests = {}

    def lay_out(self, rng):
        """Chooses each file's padding and builds the stream."""
        ps = self.piece_size
        out = bytearray()
        self._digests = {}
        nonempty = [i for i, f in enumerate(self.files) if f["data"]]
        last = nonempty[-1] if nonempty else -1
        for i, f in enumerate(self.files):
            f["offset"] = len(out)
            out += f["data"]
            pad = 0
            if self.pad_large:
                pad = (-len(out)) % ps if len(f["data"]) >= ps else 0
            elif f["data"] and self.padding_form != "none":
                end = len(out)
                to_boundary = (-end) % ps
                choice = rng.random()
                if choice < 0.4:
                    pad = to_boundary
                elif choice < 0.7:
                    pad = rng.randrange(0, 2 * ps + 1)  # may cross a piece boundary
                if self.padding_form == "list" and i == last and pad == 0:
                    pad = rng.randrange(1, ps + 1)  # the last file needs a range after it
                if self.padding_form == "list" and pad:
                    # Sometimes as two touching ranges, both absorbed by the file.
                    if pad > 1 and rng.random() < 0.3:
                        cut = rng.randrange(1, pad)
                        self.ranges += [(end, cut), (end + cut, pad - cut)]
                    else:
                        self.ranges.append((end, pad))
            f["pad"] = pad
            out += b"\0" * pad
        self.stream = bytes(out)
        self.index_pads()

    def index_pads(self):
        """The padding spans [start, end) of the stream, in order."""
        self.pad_spans = []
        for f in self.files:
            end = f["offset"] + len(f["data"])
            if f["pad"]:
                self.pad_spans.append((end, end + f["pad"]))
        self.pad_starts = [a for a, _ in self.pad_spans]

    def count(self):
        return (len(self.stream) + self.piece_size - 1) // self.piece_size

    def piece_bytes(self, i, padded):
        """The piece's bytes that exist, with or without its padding."""
        start = i * self.piece_size
        chunk = self.stream[start:start + self.piece_size]
        if padded:
            return chunk
        stop = start + len(chunk)
        out, at = bytearray(), start
        k = max(0, bisect.bisect_right(self.pad_starts, start) - 1)
        while k < len(self.pad_spans) and self.pad_spans[k][0] < stop:
            lo, hi = self.pad_spans[k]
            if hi > at:
                out += self.stream[at:max(at, lo)]
                at = max(at, hi)
            k += 1
        if at < stop:
            out += self.stream[at:stop]
        return bytes(out)

    def digest(self, i):
        if i not in self._digests:
            self._digests[i] = hashlib.new(self.algorithm.lower(), self.piece_bytes(i, self.hash_padding)).digest()
        return self._digests[i]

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

    def metafile(self, version_id):
        files = []
        for f in self.files:
            entry = {"name": f["name"], "size": len(f["data"]), "mtime": f["mtime"]}
            if f["attr"] is not None:
                entry["attr"] = f["attr"]
            if f["link"]:
                entry["link"] = f["link"]
            if self.padding_form == "files" and f["pad"]:
                entry["pad"] = f["pad"]
            files.append(entry)
        doc = {"id": version_id, "files": files}
        if self.padding_form == "list":
            doc["pad"] = [{"offset": o, "size": s} for o, s in self.ranges]
        doc["pieces"] = {
            "size": self.piece_size,
            "algorithm": self.algorithm,
            "hashPadding": "true" if self.hash_padding else "false",
            "digests": [base64.b64encode(self.digest(i)).decode() for i in range(self.count())],
        }
        return doc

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
    entries = []
    for folder, dirs, names in os.walk(root):
        # A link to a folder is listed as a link, never followed.
        entries += [os.path.join(folder, n) for n in names + [d for d in dirs if os.path.islink(os.path.join(folder, d))]]
    for path in sorted(entries, key=lambda p: os.path.relpath(p, root)):
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        st = os.lstat(path)
        attr, link, data = None, "", b""
        if stat.S_ISLNK(st.st_mode):
            attr, link = 8 | 0x20, os.readlink(path)
        else:
            with open(path, "rb") as f:
                data = f.read()
            if st.st_mode & stat.S_IXUSR:
                attr = 4
            elif not st.st_mode & stat.S_IWUSR:
                attr = 1
        version.files.append({"name": rel, "data": data, "mtime": int(st.st_mtime), "attr": attr, "link": link})
    version.lay_out(rng)
    return version


# ---------------------------------------------------------------- objects

def compress(data, how):
    if how == "gzip":
        return gzip.compress(data, mtime=0)
    if how == "zlib":
        return zlib.compress(data)
    return data


def decompress(data):
    return zlib.decompress(data, 47)  # zlib or gzip header


def object_path(root, digest_hex):
    return os.path.join(root, "pieces", digest_hex[:2], digest_hex + ".vemrapiece")


def write_objects(version, root, forms, rng):
    """forms: a list of (padded, compression, header); one is picked per piece."""
    written = {}
    for i in range(version.count()):
        digest_hex = version.digest(i).hex()
        if digest_hex in written:
            continue
        padded, how, header = forms[rng.randrange(len(forms))]
        body = compress(version.piece_bytes(i, padded), how)
        flags = (FLAG_PAD if padded else 0) | (FLAG_GZIP if how != "none" else 0)
        if header:
            body = TAG + b"\0" + bytes([flags]) + body
        path = object_path(root, digest_hex)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)
        written[digest_hex] = {"index": i, "padded": padded, "compression": how, "header": header}
    return written


def parse_forms(text):
    forms = []
    for item in text.split(";"):
        words = set(item.split(","))
        how = "gzip" if "gzip" in words else "zlib" if "zlib" in words else "none"
        forms.append(("pad" in words, how, "header" in words))
    return forms


# ---------------------------------------------------------------- deltas

def run(argv, **kw):
    result = subprocess.run(argv, capture_output=True, **kw)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (argv[0], result.stderr.decode(errors="replace")))
    return result


def variant_window(source, target, first, count, work):
    """xdelta3's delta of target against source, as one window of the variant,
    and whether its source segment had to be moved to the window's start."""
    src, tgt, std, rec = (os.path.join(work, n) for n in ("src", "tgt", "std", "rec"))
    with open(src, "wb") as f:
        f.write(source)
    with open(tgt, "wb") as f:
        f.write(target)
    run([XDELTA3, "-e", "-f", "-S", "none", "-A", "-n", "-s", src, tgt, std])
    run([sys.executable, vcdiff_producer.__file__, "--pieces", "%d,%d" % (first, count), src, tgt, std, rec])
    records = open(rec, "rb").read()
    kind, position, length, target_length, size = struct.unpack_from("<BQQQI", records)
    if 29 + size != len(records):
        raise RuntimeError("more than one window")
    window = records[29:]
    if kind == 1 and position:
        return rebase_window(window, position), True
    return window, False


def rebase_window(window, position):
    """The window with its source segment moved to the first byte of its
    source pieces. xdelta3 trims the segment to the bytes it copies, but our
    windows read their source from the window's first piece, so every address
    moves up by the segment's position and the addresses are encoded again."""
    r = vcdiff_producer.Reader(window)
    indicator = r.byte()
    S, _position, target_length = r.integer(), r.integer(), r.integer()
    if r.integer() != 0:
        raise RuntimeError("compressed sections")
    data_length, inst_length, addr_length = r.integer(), r.integer(), r.integer()
    pieces = (r.integer(), r.integer()) if indicator & 0x08 else None
    data = vcdiff_producer.Reader(r.take(data_length))
    inst = vcdiff_producer.Reader(r.take(inst_length))
    cache = vcdiff_producer.AddressCache(vcdiff_producer.Reader(r.take(addr_length)))
    here = 0
    ops = []
    while inst.pos < inst.end:
        for kind, size, mode in vcdiff_producer.CODE_TABLE[inst.byte()]:
            if kind == vcdiff_producer.NOOP:
                continue
            if size == 0:
                size = inst.integer()
            if kind == vcdiff_producer.ADD:
                ops.append((kind, size, data.take(size)))
            elif kind == vcdiff_producer.RUN:
                ops.append((kind, size, inst.byte()))
            else:
                ops.append((kind, size, cache.decode(S + here, mode) + position))
            here += size
    S += position
    enc = vcdiff_producer.encode_integer
    new_inst, new_data, new_addr = bytearray(), bytearray(), bytearray()
    addresses = AddressEncoder()
    here = 0
    for kind, size, value in ops:
        if kind == vcdiff_producer.ADD:
            new_inst += bytes([1 + size]) if 1 <= size <= 17 else b"\x01" + enc(size)
            new_data += value
        elif kind == vcdiff_producer.RUN:
            new_inst += b"\x00" + enc(size) + bytes([value])
        else:
            mode, address = addresses.encode(value, S + here)
            base = 19 + 16 * mode
            new_inst += bytes([base + size - 3]) if 4 <= size <= 18 else bytes([base]) + enc(size)
            new_addr += address
        here += size
    out = bytearray([indicator])
    for v in (S, 0, target_length, 0, len(new_data), len(new_inst), len(new_addr)) + (pieces or ()):
        out += enc(v)
    return bytes(out + new_data + new_inst + new_addr)


class AddressEncoder:
    """The address cache of RFC 3284 (near 4, same 3), encoding side: each
    address in its shortest mode."""

    def __init__(self):
        self.near = [0] * 4
        self.next_near = 0
        self.same = [0] * (3 * 256)

    def encode(self, address, here):
        enc = vcdiff_producer.encode_integer
        choices = [(0, enc(address)), (1, enc(here - address))]
        choices += [(2 + i, enc(address - n)) for i, n in enumerate(self.near) if address >= n]
        if self.same[address % 768] == address:
            choices.append((6 + address % 768 // 256, bytes([address % 256])))
        best = min(choices, key=lambda c: len(c[1]))
        self.near[self.next_near] = address
        self.next_near = (self.next_near + 1) % 4
        self.same[address % 768] = address
        return best


def write_deltas(new, new_id, old, old_id, root, padded, gzipped, jobs=4):
    """The deltas of every new piece that differs from the old one at its
    place; xdelta3 runs for several pieces at once (the output does not
    depend on the order)."""
    from concurrent.futures import ThreadPoolExecutor
    tasks = []
    for i in range(new.count()):
        if i < old.count() and old.digest(i) == new.digest(i):
            continue
        first = max(0, min(i, old.count() - 1) - 1)
        count = min(255, old.count() - first, 3)
        if count > 0:
            tasks.append((i, first, count))
    with tempfile.TemporaryDirectory() as work:
        def one(task):
            i, first, count = task
            folder = os.path.join(work, str(i))
            os.mkdir(folder)
            source = b"".join(old.piece_bytes(k, False) for k in range(first, first + count))
            return variant_window(source, new.piece_bytes(i, padded), first, count, folder)
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            windows = list(pool.map(one, tasks))
    made = []
    for (i, first, count), (window, rebased) in zip(tasks, windows):
        flags = FLAG_VCDIFF | (FLAG_PAD if padded else 0) | (FLAG_GZIP if gzipped else 0)
        body = TAG + b"\0" + bytes([flags]) + struct.pack(">IB", first, count) + compress(
            window, "gzip" if gzipped else "none")
        path = os.path.join(root, "delta", new_id, old_id, new.digest(i).hex() + ".vemradelta")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)
        made.append({"index": i, "first": first, "count": count, "padded": padded, "rebased": rebased})
    return made


def variant_to_standard(window):
    """Our window back in RFC 3284 form: file header, a source window, the
    RUN bytes back in the data section."""
    r = vcdiff_producer.Reader(window)
    indicator = r.byte()
    length, _position, target_length = r.integer(), r.integer(), r.integer()
    r.integer()  # delta indicator
    data_length, inst_length, addr_length = r.integer(), r.integer(), r.integer()
    if indicator & 0x08:
        r.integer()
        r.integer()
    data = vcdiff_producer.Reader(r.take(data_length))
    inst = vcdiff_producer.Reader(r.take(inst_length))
    addr = r.take(addr_length)
    std_inst, std_data = bytearray(), bytearray()
    while inst.pos < inst.end:
        opcode = inst.byte()
        std_inst.append(opcode)
        for kind, size, _mode in vcdiff_producer.CODE_TABLE[opcode]:
            if kind == vcdiff_producer.NOOP:
                continue
            if size == 0:
                size = inst.integer()
                std_inst += vcdiff_producer.encode_integer(size)
            if kind == vcdiff_producer.ADD:
                std_data += data.take(size)
            elif kind == vcdiff_producer.RUN:
                std_data.append(inst.byte())
    enc = vcdiff_producer.encode_integer
    body = (enc(target_length) + b"\0" + enc(len(std_data)) + enc(len(std_inst)) + enc(len(addr)) +
            bytes(std_data) + bytes(std_inst) + addr)
    # The source segment starts at the window's first piece, whatever the
    # free numbers say.
    win = bytes([indicator & 0x03]) + (enc(length) + enc(0) if indicator & 0x03 else b"")
    return b"\xd6\xc3\xc4\x00\x00" + win + enc(len(body)) + body


def strip_header(body):
    if len(body) >= 6 and body[:4] == TAG:
        flags = body[5]
        if flags & FLAG_VCDIFF:
            first, count = struct.unpack_from(">IB", body, 6)
            return flags, body[11:], (first, count)
        return flags, body[6:], None
    return None, body, None


# ---------------------------------------------------------------- documents

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Signer:
    """Compact JWS, ES256, with a new P-256 key."""

    def __init__(self):
        from cryptography.hazmat.primitives.asymmetric import ec
        self.key = ec.generate_private_key(ec.SECP256R1())

    def public_spki(self):
        from cryptography.hazmat.primitives import serialization
        der = self.key.public_key().public_bytes(serialization.Encoding.DER,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)
        return base64.b64encode(der).decode()

    def sign(self, payload):
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
        head = b64url(json.dumps({"alg": "ES256", "typ": "JWT"}, separators=(",", ":")).encode())
        body = b64url(payload)
        r, s = decode_dss_signature(self.key.sign((head + "." + body).encode(), ec.ECDSA(hashes.SHA256())))
        return head + "." + body + "." + b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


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


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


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


def digests_index(self):
    return {self.digest(i).hex(): i for i in range(self.count())}


Version.digests_index = digests_index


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
