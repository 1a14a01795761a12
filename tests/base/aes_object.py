#!/usr/bin/python3
"""Writes an encrypted piece object, with python3-cryptography and hashlib.

  aes_object.py PASSWORD IN OUT [--trailing N] [--check-hash NAME] [--hash NAME]

Layout: 6 unused bytes; L (16-bit big-endian) and L bytes of a password
check block; a length byte, a hash name and that hash's digest of the
plain check block; the count of trailing bytes to drop; m (32-bit
big-endian) and m bytes of payload, continuing the check block's
AES-256-CBC stream; a length byte, a hash name and that hash's digest of
every byte before that length byte. Key and IV: PBKDF2-HMAC-SHA1 of the
password with an empty salt and 10000 iterations, 48 bytes (key, then IV).
The payload is IN padded with zero bytes to a multiple of 16.
"""

import argparse
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ITERATIONS = 10000


def make(password, plain, trailing=None, check_hash="SHA256", whole_hash="SHA1"):
    material = hashlib.pbkdf2_hmac("sha1", password, b"", ITERATIONS, 48)
    key, iv = material[:32], material[32:]
    check = os.urandom(48)
    if trailing is None:
        trailing = (-len(plain)) % 16
    payload = plain + b"\0" * trailing
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    sealed = encryptor.update(check + payload) + encryptor.finalize()
    out = bytearray(b"\x6e\x2b\x3b\x61\0\x08")
    out += struct.pack(">H", len(check)) + sealed[:len(check)]
    name = check_hash.encode()
    out += bytes([len(name)]) + name + hashlib.new(check_hash.lower(), check).digest()
    out += bytes([trailing]) + struct.pack(">I", len(payload)) + sealed[len(check):]
    name = whole_hash.encode()
    out += bytes([len(name)]) + name + hashlib.new(whole_hash.lower(), bytes(out)).digest()
    return bytes(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("password")
    p.add_argument("input")
    p.add_argument("output")
    p.add_argument("--trailing", type=int)
    p.add_argument("--check-hash", default="SHA256")
    p.add_argument("--hash", default="SHA1")
    a = p.parse_args()
    plain = open(a.input, "rb").read()
    with open(a.output, "wb") as f:
        f.write(make(a.password.encode(), plain, a.trailing, a.check_hash, a.hash))
    return 0


if __name__ == "__main__":
    sys.exit(main())
