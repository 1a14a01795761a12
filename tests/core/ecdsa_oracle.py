"""ECDSA reference vectors and checks for the curve tests.

  ecdsa_oracle.py make
      one line per curve and digest:
      OID HASH DIGESTHEX UNCOMPRESSEDHEX COMPRESSEDHEX SIGNATUREHEX PRIVATEHEX
  ecdsa_oracle.py check < lines "OID HASH UNCOMPRESSEDHEX DIGESTHEX SIGNATUREHEX"
      one line per input: 1 when the signature verifies, else 0

python3-cryptography makes the keys and signatures; for secp192k1 and
secp224k1, which it lacks, the openssl command line does.
"""
import hashlib
import os
import subprocess
import sys
import tempfile

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed

PYTHON_CURVES = {
    "1.2.840.10045.3.1.1": ec.SECP192R1,
    "1.3.132.0.33": ec.SECP224R1,
    "1.3.132.0.10": ec.SECP256K1,
    "1.2.840.10045.3.1.7": ec.SECP256R1,
    "1.3.132.0.34": ec.SECP384R1,
    "1.3.132.0.35": ec.SECP521R1,
}
OPENSSL_CURVES = {"1.3.132.0.31": "secp192k1", "1.3.132.0.32": "secp224k1"}
HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}
MESSAGE = b"curve test message"


def compressed(point):
    size = (len(point) - 1) // 2
    x, y = point[1:1 + size], point[1 + size:]
    return bytes([2 | (y[-1] & 1)]) + x


def run(args, data=None):
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def make_python(oid, curve):
    for name, algorithm in HASHES.items():
        key = ec.generate_private_key(curve())
        point = key.public_key().public_bytes(serialization.Encoding.X962,
                                              serialization.PublicFormat.UncompressedPoint)
        digest = hashlib.new(name, MESSAGE).digest()
        signature = key.sign(digest, ec.ECDSA(Prehashed(algorithm())))
        d = key.private_numbers().private_value
        size = (key.curve.key_size + 7) // 8
        yield oid, name, digest, point, signature, d.to_bytes(size, "big")


def make_openssl(oid, curve):
    with tempfile.TemporaryDirectory() as tmp:
        message = os.path.join(tmp, "message")
        with open(message, "wb") as f:
            f.write(MESSAGE)
        for name in HASHES:
            pem = os.path.join(tmp, "key.pem")
            run(["openssl", "ecparam", "-name", curve, "-genkey", "-noout", "-out", pem])
            der = run(["openssl", "ec", "-in", pem, "-pubout", "-outform", "DER", "-conv_form", "uncompressed"])
            private = run(["openssl", "ec", "-in", pem, "-outform", "DER"])
            signature = run(["openssl", "dgst", "-" + name, "-sign", pem, message])
            field = {"secp192k1": 24, "secp224k1": 28}[curve]
            point = der[-(1 + 2 * field):]
            # ECPrivateKey: SEQUENCE { INTEGER 1, OCTET STRING d, ... }
            d = private[7:7 + private[6]]
            yield oid, name, hashlib.new(name, MESSAGE).digest(), point, signature, d


def make():
    for oid, curve in PYTHON_CURVES.items():
        for row in make_python(oid, curve):
            emit(row)
    for oid, curve in OPENSSL_CURVES.items():
        for row in make_openssl(oid, curve):
            emit(row)


def emit(row):
    oid, name, digest, point, signature, d = row
    print(oid, name, digest.hex(), point.hex(), compressed(point).hex(), signature.hex(), d.hex())


def check_line(oid, name, point, digest, signature):
    if oid in PYTHON_CURVES:
        key = ec.EllipticCurvePublicKey.from_encoded_point(PYTHON_CURVES[oid](), point)
        try:
            key.verify(signature, digest, ec.ECDSA(Prehashed(HASHES[name]())))
            return "1"
        except InvalidSignature:
            return "0"
    with tempfile.TemporaryDirectory() as tmp:
        curve = OPENSSL_CURVES[oid]
        # SubjectPublicKeyInfo for a named curve, written by hand.
        curve_oid = {"secp192k1": "06052b8104001f", "secp224k1": "06052b81040020"}[curve]
        algorithm = bytes.fromhex("06072a8648ce3d0201" + curve_oid)
        algorithm = bytes([0x30, len(algorithm)]) + algorithm
        bits = bytes([0x03, len(point) + 1, 0]) + point
        spki = bytes([0x30, len(algorithm) + len(bits)]) + algorithm + bits
        paths = {}
        for label, data in (("pub.der", spki), ("digest", digest), ("sig", signature)):
            paths[label] = os.path.join(tmp, label)
            with open(paths[label], "wb") as f:
                f.write(data)
        result = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                                 paths["pub.der"], "-in", paths["digest"], "-sigfile", paths["sig"]],
                                capture_output=True)
        return "1" if result.returncode == 0 else "0"


def check():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        oid, name, point, digest, signature = words
        print(check_line(oid, name, bytes.fromhex(point), bytes.fromhex(digest), bytes.fromhex(signature)))


if __name__ == "__main__":
    {"make": make, "check": check}[sys.argv[1]]()
