"""Content for the launcher's repositories, made from a build folder.

The command is scripts/make-content (see main() for its arguments); the
pieces are shared with the repository tests' producer. A version is its
files laid end to end in one stream, each followed by its padding (zero
bytes), cut into pieces of one size; the metafile lists the files, their
padding and each piece's digest. What a content server holds for a version
ID below its base URL:

  alias.json                        {NAME: ID}: the version a repository is at
  ID/catalog.json                   {"id", "metafile": URL, "config": {...}}
  ID/OLD/catalog.json               the same, for an update from OLD
  ID/metafile.json                  the files and the piece digests
  ID/pieces/<2 hex>/<digest>.vemrapiece         one object per distinct piece
  ID/delta/ID/OLD/<digest>.vemradelta           a VCDIFF delta per changed piece

With a signing key every document is written as a compact JWS instead.
"""

import argparse
import base64
import bisect
import gzip
import hashlib
import json
import os
import re
import stat
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vcdiff  # noqa: E402

TAG = b"\x6e\x2b\x3b\x61"
FLAG_PAD, FLAG_GZIP, FLAG_VCDIFF = 1, 2, 4
ATTR_READ_ONLY, ATTR_EXECUTABLE, ATTR_LINK = 1, 4, 8 | 0x20
XDELTA3 = "/usr/bin/xdelta3"
# A delta's source is the old pieces around the new piece's place.
DELTA_SOURCE_PIECES = 3
DEFAULT_PIECE_SIZE = 1 << 20


class ContentError(Exception):
    pass


# ---------------------------------------------------------------- layout

def pad_large_files(version):
    """The default padding: a file of a piece or more ends on a piece
    boundary, so that a change in it leaves the pieces after it alone."""
    ps = version.piece_size

    def pad(_index, f, end):
        return (-end) % ps if len(f["data"]) >= ps else 0
    return pad


class Version:
    """One content version: files with their bytes, the padding and the pieces."""

    def __init__(self, piece_size, algorithm="SHA256", hash_padding=True, padding_form="files"):
        self.piece_size = piece_size
        self.algorithm = algorithm
        self.hash_padding = hash_padding
        self.padding_form = padding_form  # "none", "files" or "list"
        self.files = []  # dicts: name, data, mtime, attr, link, pad, offset
        self.ranges = []  # (offset, size) of the "pad" list
        self.stream = b""
        self._digests = {}

    def lay_out(self, pad=None):
        """Places the files and builds the stream. pad(index, file, end) gives
        the padding after a file that ends at stream offset end (a "list"
        policy also appends its ranges); by default pad_large_files."""
        pad = pad or pad_large_files(self)
        out = bytearray()
        self._digests = {}
        for i, f in enumerate(self.files):
            f["offset"] = len(out)
            out += f["data"]
            f["pad"] = pad(i, f, len(out))
            out += b"\0" * f["pad"]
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

    def piece_range(self, i):
        start = i * self.piece_size
        return start, min(start + self.piece_size, len(self.stream))

    def piece_bytes(self, i, padded):
        """The piece's bytes that exist, with or without its padding."""
        start, stop = self.piece_range(i)
        if padded:
            return self.stream[start:stop]
        return b"".join(self.stream[a:b] for a, b in self.unpadded_spans(start, stop))

    def unpadded_spans(self, start, stop):
        """The spans of [start, stop) that are file bytes, in order."""
        spans, at = [], start
        k = max(0, bisect.bisect_right(self.pad_starts, start) - 1)
        while k < len(self.pad_spans) and self.pad_spans[k][0] < stop:
            lo, hi = self.pad_spans[k]
            if hi > at:
                if lo > at:
                    spans.append((at, lo))
                at = max(at, hi)
            k += 1
        if at < stop:
            spans.append((at, stop))
        return spans

    def digest(self, i):
        if i not in self._digests:
            self._digests[i] = hashlib.new(self.algorithm.lower(), self.piece_bytes(i, self.hash_padding)).digest()
        return self._digests[i]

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


def tree_entries(root):
    """The files and links below root as (relative name, path), in name
    order. A link to a folder is listed as a link, never followed."""
    entries = []
    for folder, dirs, names in os.walk(root):
        entries += [os.path.join(folder, n) for n in names + [d for d in dirs if os.path.islink(os.path.join(folder, d))]]
    return sorted(((os.path.relpath(p, root).replace(os.sep, "/"), p) for p in entries), key=lambda e: e[0])


def tree_files(root, explicit_attr=False):
    """The files of a folder, for a version. A file's attributes say
    executable (4) and read-only (1), a link is 8|0x20 with its target; with
    explicit_attr a plain file says 0, so that an update takes its execute
    bit away."""
    files = []
    for rel, path in tree_entries(root):
        st = os.lstat(path)
        attr, link, data = (0 if explicit_attr else None), "", b""
        if stat.S_ISLNK(st.st_mode):
            attr, link = ATTR_LINK, os.readlink(path)
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                data = f.read()
            if st.st_mode & stat.S_IXUSR:
                attr = ATTR_EXECUTABLE
            elif not st.st_mode & stat.S_IWUSR:
                attr = ATTR_READ_ONLY
        else:
            raise ContentError("%s: neither a file, a folder nor a link" % path)
        files.append({"name": rel, "data": data, "mtime": int(st.st_mtime), "attr": attr, "link": link})
    return files


def keep_places(version, old):
    """Orders the files for an update and gives the padding that keeps them
    where the old version had them, so that their pieces stay the same:
    the old files in their old order, then the new ones. A file goes to its
    old offset when the files before it leave room (a removed file's place
    becomes padding); else the default padding applies."""
    places = {f["name"]: f["offset"] for f in old.files}
    version.files.sort(key=lambda f: (f["name"] not in places, places.get(f["name"], 0), f["name"]))
    default = pad_large_files(version)

    def pad(i, f, end):
        following = version.files[i + 1]["name"] if i + 1 < len(version.files) else None
        if following in places and places[following] >= end:
            return places[following] - end
        return default(i, f, end)
    return pad


def from_tree(root, piece_size, explicit_attr=False):
    """The version of a folder, laid out with the default padding."""
    version = Version(piece_size)
    version.files = tree_files(root, explicit_attr)
    version.lay_out()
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


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def piece_object(data, padded, how, header):
    """A piece object's bytes. how "smaller": gzip when that is smaller."""
    if how == "smaller":
        packed = compress(data, "gzip")
        how = "gzip" if len(packed) < len(data) else "none"
        body = packed if how == "gzip" else data
    else:
        body = compress(data, how)
    flags = (FLAG_PAD if padded else 0) | (FLAG_GZIP if how != "none" else 0)
    if header:
        body = TAG + b"\0" + bytes([flags]) + body
    return body, how


def write_objects(version, root, form_of):
    """One object per distinct piece; form_of(i) gives (padded, compression,
    header) of piece i. Returns digest hex -> what was written."""
    written = {}
    for i in range(version.count()):
        digest_hex = version.digest(i).hex()
        if digest_hex in written:
            continue
        padded, how, header = form_of(i)
        body, how = piece_object(version.piece_bytes(i, padded), padded, how, header)
        write(object_path(root, digest_hex), body)
        written[digest_hex] = {"index": i, "padded": padded, "compression": how, "header": header}
    return written


def strip_header(body):
    """(flags, payload, (first, count) of a delta) of an object; flags None
    when it has no header."""
    if len(body) >= 6 and body[:4] == TAG:
        flags = body[5]
        if flags & FLAG_VCDIFF:
            first, count = struct.unpack_from(">IB", body, 6)
            return flags, body[11:], (first, count)
        return flags, body[6:], None
    return None, body, None


# ---------------------------------------------------------------- deltas

def run(argv, **kw):
    result = subprocess.run(argv, capture_output=True, **kw)
    if result.returncode != 0:
        raise ContentError("%s failed: %s" % (argv[0], result.stderr.decode(errors="replace")))
    return result


def variant_window(source, target, first, count, work):
    """xdelta3's delta of target against source, as one window of the variant,
    and whether its source segment had to be moved to the window's start."""
    src, tgt, std = (os.path.join(work, n) for n in ("src", "tgt", "std"))
    with open(src, "wb") as f:
        f.write(source)
    with open(tgt, "wb") as f:
        f.write(target)
    run([XDELTA3, "-e", "-f", "-S", "none", "-A", "-n", "-s", src, tgt, std])
    try:
        records, _stats = vcdiff.to_variant(open(std, "rb").read(), source, target, (first, count))
    except ValueError as e:
        raise ContentError("xdelta3's delta does not convert: %s" % e)
    kind, position, _length, _target_length, size = struct.unpack_from("<BQQQI", records)
    if 29 + size != len(records):
        raise ContentError("more than one window")
    window = records[29:]
    if kind == 1 and position:
        return vcdiff.rebase_window(window, position), True
    return window, False


def delta_source(old, i):
    """(first, count) of the old pieces piece i's delta reads."""
    first = max(0, min(i, old.count() - 1) - 1)
    return first, min(255, old.count() - first, DELTA_SOURCE_PIECES)


def write_deltas(new, new_id, old, old_id, root, padded, gzipped, jobs=4):
    """The deltas of every new piece that differs from the old one at its
    place; xdelta3 runs for several pieces at once (the output does not
    depend on the order). gzipped: True, False or "smaller" (when that is
    smaller)."""
    from concurrent.futures import ThreadPoolExecutor
    tasks = []
    for i in range(new.count()):
        if i < old.count() and old.digest(i) == new.digest(i):
            continue
        first, count = delta_source(old, i)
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
        body = window
        packed = gzipped is True
        if gzipped == "smaller":
            candidate = compress(window, "gzip")
            packed = len(candidate) < len(window)
        if packed:
            body = compress(window, "gzip")
        flags = FLAG_VCDIFF | (FLAG_PAD if padded else 0) | (FLAG_GZIP if packed else 0)
        path = os.path.join(root, "delta", new_id, old_id, new.digest(i).hex() + ".vemradelta")
        write(path, TAG + b"\0" + bytes([flags]) + struct.pack(">IB", first, count) + body)
        made.append({"index": i, "first": first, "count": count, "padded": padded, "rebased": rebased})
    return made


# ---------------------------------------------------------------- signing

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def load_private_key(path):
    from cryptography.hazmat.primitives import serialization
    try:
        with open(path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
    except (OSError, ValueError, TypeError) as e:
        raise ContentError("%s: not a PEM private key without a passphrase (%s)" % (path, e))
    signing_algorithm(key)
    return key


def signing_algorithm(key):
    """The JWS algorithm of a key: ES256, ES384 or ES512 by its curve, RS256
    for RSA."""
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    if isinstance(key, ec.EllipticCurvePrivateKey):
        by_curve = {"secp256r1": "ES256", "secp384r1": "ES384", "secp521r1": "ES512"}
        if key.curve.name in by_curve:
            return by_curve[key.curve.name]
        raise ContentError("an EC key on %s cannot sign: use P-256, P-384 or P-521" % key.curve.name)
    if isinstance(key, rsa.RSAPrivateKey):
        if key.key_size < 2048:
            raise ContentError("an RSA key of %d bits is too short: use 2048 bits or more" % key.key_size)
        return "RS256"
    raise ContentError("only EC (P-256, P-384, P-521) and RSA keys can sign")


def public_key_text(key):
    """The public key as the skin's "keyStores" take it: Base64 of its DER
    SubjectPublicKeyInfo."""
    from cryptography.hazmat.primitives import serialization
    der = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(der).decode()


def jws(key, payload):
    """The compact JWS of payload (bytes) signed with key."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, padding
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
    algorithm = signing_algorithm(key)
    head = b64url(json.dumps({"alg": algorithm}, separators=(",", ":")).encode())
    signing_input = (head + "." + b64url(payload)).encode()
    digest = {"256": hashes.SHA256(), "384": hashes.SHA384(), "512": hashes.SHA512()}[algorithm[2:]]
    if algorithm.startswith("ES"):
        r, s = decode_dss_signature(key.sign(signing_input, ec.ECDSA(digest)))
        size = (key.curve.key_size + 7) // 8
        signature = r.to_bytes(size, "big") + s.to_bytes(size, "big")
    else:
        signature = key.sign(signing_input, padding.PKCS1v15(), digest)
    return signing_input.decode() + "." + b64url(signature)


def document_bytes(doc, key):
    text = json.dumps(doc, indent=1).encode()
    return jws(key, text).encode() if key else text


def read_document(path):
    """A document as this command writes it: JSON, or the payload of its JWS
    (not verified: it is read back from the publisher's own output)."""
    try:
        text = open(path, "rb").read().strip()
    except OSError as e:
        raise ContentError("%s: %s" % (path, e.strerror))
    try:
        if not text.startswith(b"{"):
            parts = text.split(b".")
            if len(parts) != 3:
                raise ValueError("neither JSON nor a compact JWS")
            text = b64url_decode(parts[1].decode())
        return json.loads(text)
    except (ValueError, UnicodeDecodeError) as e:
        raise ContentError("%s: unreadable (%s)" % (path, e))


# ---------------------------------------------------------------- a previous version

def read_version(root, version_id):
    """A version this command wrote, back from its metafile and its piece
    objects; every piece must be there and hash to its digest."""
    folder = os.path.join(root, version_id)
    doc = read_document(os.path.join(folder, "metafile.json"))
    try:
        pieces = doc["pieces"]
        version = Version(int(pieces["size"]), pieces.get("algorithm", "SHA1"),
                          str(pieces.get("hashPadding", "true")).lower() != "false",
                          "list" if doc.get("pad") else "files")
        version.ranges = sorted((int(r["offset"]), int(r["size"])) for r in doc.get("pad", []))
        digests = [base64.b64decode(d) for d in pieces["digests"]]
        at, k = 0, 0
        for entry in doc["files"]:
            size, pad = int(entry.get("size", 0)), int(entry.get("pad", 0))
            end = at + size
            # Ranges that start where the file's padding ends are more of it.
            while k < len(version.ranges) and version.ranges[k][0] < end:
                k += 1
            while k < len(version.ranges) and version.ranges[k][0] == end + pad:
                pad += version.ranges[k][1]
                k += 1
            version.files.append({"name": entry["name"], "size": size, "offset": at, "pad": pad,
                                  "mtime": entry.get("mtime", 0), "attr": entry.get("attr"),
                                  "link": entry.get("link", "")})
            at = end + pad
    except (KeyError, TypeError, ValueError) as e:
        raise ContentError("%s: not a metafile (%s)" % (os.path.join(folder, "metafile.json"), e))
    stream = bytearray(at)
    version.stream = stream
    for f in version.files:
        f["data"] = b""  # not yet: the spans only need offsets and pads
    version.pad_spans = [(f["offset"] + f["size"], f["offset"] + f["size"] + f["pad"]) for f in version.files
                         if f["pad"]]
    version.pad_starts = [a for a, _ in version.pad_spans]
    if version.count() != len(digests):
        raise ContentError("%s: %d digests for %d pieces" % (folder, len(digests), version.count()))
    for i, digest in enumerate(digests):
        path = object_path(folder, digest.hex())
        try:
            flags, payload, _ = strip_header(open(path, "rb").read())
        except OSError:
            raise ContentError("%s: piece %d is missing (%s)" % (folder, i, path))
        start, stop = version.piece_range(i)
        spans = version.unpadded_spans(start, stop)
        if flags is None:
            # No header: the length tells whether the padding is in.
            flags = FLAG_GZIP if payload[:2] == b"\x1f\x8b" else 0
            if len(payload) == stop - start:
                flags |= FLAG_PAD
        try:
            data = decompress(payload) if flags & FLAG_GZIP else payload
        except zlib.error as e:
            raise ContentError("%s: piece %d does not decompress (%s)" % (folder, i, e))
        if flags & FLAG_PAD:
            if len(data) != stop - start:
                raise ContentError("%s: piece %d has %d bytes, not %d" % (folder, i, len(data), stop - start))
            stream[start:stop] = data
        else:
            if len(data) != sum(b - a for a, b in spans):
                raise ContentError("%s: piece %d has the wrong length" % (folder, i))
            taken = 0
            for a, b in spans:
                stream[a:b] = data[taken:taken + b - a]
                taken += b - a
    version.stream = bytes(stream)
    for f in version.files:
        f["data"] = version.stream[f["offset"]:f["offset"] + f["size"]]
    for i, digest in enumerate(digests):
        if version.digest(i) != digest:
            raise ContentError("%s: piece %d does not hash to its digest" % (folder, i))
    return version


# ---------------------------------------------------------------- the command

ID = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$")


def content_id(version):
    """A version id from its files and pieces: the same build gives the same id."""
    doc = version.metafile("")
    del doc["id"]
    return hashlib.sha256(json.dumps(doc, sort_keys=True).encode()).hexdigest()[:16]


def catalog(base_url, version_id):
    root = base_url + version_id + "/"
    return {"id": version_id, "metafile": root + "metafile.json",
            "config": {"remote": {"type": "httpPiece", "url": root, "flags": "vcdiff"}}}


def make(build, out, base_url, name="game", version_id=None, previous=None, key=None, piece_size=None):
    """Writes the version of build below out; returns what was made."""
    if not os.path.isdir(build):
        raise ContentError("%s: not a folder" % build)
    inside = os.path.relpath(os.path.realpath(out), os.path.realpath(build))
    if inside != os.pardir and not inside.startswith(os.pardir + os.sep):
        raise ContentError("%s is inside the build folder: the next version would contain this one" % out)
    if not re.match(r"^https?://[^/?#]+/", base_url + "/"):
        raise ContentError("%s: the base URL must be an http:// or https:// URL" % base_url)
    if not base_url.endswith("/"):
        base_url += "/"
    if not name or any(ord(c) < 32 for c in name):
        raise ContentError("%r: not a repository name" % name)
    if piece_size is not None and not 1024 <= piece_size <= 1 << 26:
        raise ContentError("a piece size of %d bytes is out of range (1 KiB to 64 MiB)" % piece_size)
    old = old_id = None
    if previous:
        alias = read_document(os.path.join(previous, "alias.json"))
        old_id = alias.get(name) if isinstance(alias, dict) else None
        if not isinstance(old_id, str) or not ID.match(old_id):
            raise ContentError("%s: alias.json names no version of %r" % (previous, name))
        old = read_version(previous, old_id)
        if piece_size is not None and piece_size != old.piece_size:
            raise ContentError("an update keeps the previous version's piece size (%d)" % old.piece_size)
        piece_size = old.piece_size
        if not os.access(XDELTA3, os.X_OK):
            raise ContentError("%s is needed for the deltas (Debian's xdelta3)" % XDELTA3)

    version = Version(piece_size or DEFAULT_PIECE_SIZE)
    version.files = tree_files(build, explicit_attr=True)
    version.lay_out(keep_places(version, old) if old else None)
    version_id = version_id or content_id(version)
    if not ID.match(version_id):
        raise ContentError("%r: a version id is 1 to 64 letters, digits, '.', '_' or '-'" % version_id)
    if version_id == old_id:
        raise ContentError("the new version's id is the previous one's (%s)" % version_id)
    folder = os.path.join(out, version_id)
    if os.path.exists(folder):
        raise ContentError("%s exists: a version is never written over" % folder)

    os.makedirs(folder)
    write_objects(version, folder, lambda _i: (False, "smaller", True))
    write(os.path.join(folder, "metafile.json"), document_bytes(version.metafile(version_id), key))
    entry = catalog(base_url, version_id)
    write(os.path.join(folder, "catalog.json"), document_bytes(entry, key))
    made = []
    if old:
        made = write_deltas(version, version_id, old, old_id, folder, False, "smaller")
        write(os.path.join(folder, old_id, "catalog.json"), document_bytes(entry, key))
    # Last, and whole: a server that is serving out sees the new alias only
    # once everything it names is there.
    alias_path = os.path.join(out, "alias.json")
    write(alias_path + ".new", document_bytes({name: version_id}, key))
    os.replace(alias_path + ".new", alias_path)
    return {"id": version_id, "previous": old_id, "files": len(version.files), "pieces": version.count(),
            "bytes": len(version.stream), "deltas": len(made)}


def main(argv=None):
    p = argparse.ArgumentParser(
        prog="make-content",
        description="Writes the version of a build folder as a content server holds it: the alias, the "
                    "catalog, the metafile, the pieces and, against a previous version, the deltas.")
    p.add_argument("build", metavar="BUILD_DIR", help="the folder whose files are the version")
    p.add_argument("out", metavar="OUT_DIR", help="the folder to serve (made when missing)")
    p.add_argument("--base-url", required=True, metavar="URL",
                   help="the address OUT_DIR is served at (the catalog names the metafile by its full URL)")
    p.add_argument("--previous", metavar="OLD_OUT",
                   help="the OUT_DIR of the version before (may be OUT_DIR itself): deltas against it")
    p.add_argument("--sign-key", metavar="KEY.pem",
                   help="the publisher's private key (PEM, EC P-256/P-384/P-521 or RSA): sign every document")
    p.add_argument("--name", default="game", help="the repository's name in the alias (default: game)")
    p.add_argument("--id", help="the version's id (default: a digest of its files)")
    p.add_argument("--piece-size", type=int, metavar="BYTES",
                   help="bytes per piece (default %d; an update keeps the previous version's)" % DEFAULT_PIECE_SIZE)
    a = p.parse_args(argv)
    try:
        key = load_private_key(a.sign_key) if a.sign_key else None
        summary = make(a.build, a.out, a.base_url, a.name, a.id, a.previous, key, a.piece_size)
    except ContentError as e:
        print("make-content: %s" % e, file=sys.stderr)
        return 1
    print("make-content: version %s of %r: %d files, %d pieces, %d bytes" % (
        summary["id"], a.name, summary["files"], summary["pieces"], summary["bytes"]))
    if summary["previous"]:
        print("make-content: %d deltas from %s" % (summary["deltas"], summary["previous"]))
    if key:
        print("make-content: signed %s; the skin's keyStores take the public key %s" % (
            signing_algorithm(key), public_key_text(key)))
    return 0
