"""Reference values for the cipher tests.

Reads one command a line from stdin, writes one answer a line ("-" for empty):
  rc4 KEYHEX DATAHEX                 RC4 of the data by the plain RC4 below,
                                     checked against python's ARC4 for the key
                                     sizes that ARC4 takes (5 to 32 bytes)
  gcm KEYHEX NONCEHEX AADHEX PTHEX   AES-GCM: ciphertext hex, a blank, tag hex
  dec MODE KEYHEX IVHEX CTHEX        `openssl enc -d -nopad` (MODE ecb or cbc)
"""
import subprocess
import warnings

import oracle_util

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

warnings.filterwarnings("ignore")


data = oracle_util.data


def out(b):
    return b.hex() or "-"


def plain_rc4(key, text):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255
        s[i], s[j] = s[j], s[i]
    i = j = 0
    res = bytearray()
    for c in text:
        i = (i + 1) & 255
        j = (j + s[i]) & 255
        s[i], s[j] = s[j], s[i]
        res.append(c ^ s[(s[i] + s[j]) & 255])
    return bytes(res)


def answer(w):
    if w[0] == "rc4":
        key, text = data(w[1]), data(w[2])
        mine = plain_rc4(key, text)
        if len(key) * 8 in algorithms.ARC4.key_sizes:
            theirs = Cipher(algorithms.ARC4(key), mode=None).encryptor().update(text)
            if theirs != mine:
                raise SystemExit("python RC4 disagrees with ARC4")
        return out(mine)
    if w[0] == "gcm":
        sealed = AESGCM(data(w[1])).encrypt(data(w[2]), data(w[4]), data(w[3]) or None)
        return out(sealed[:-16]) + " " + out(sealed[-16:])
    if w[0] == "dec":
        bits = len(data(w[2])) * 8
        cmd = ["openssl", "enc", "-d", "-aes-%d-%s" % (bits, w[1]), "-K", w[2], "-nopad", "-nosalt"]
        if w[1] != "ecb":
            cmd += ["-iv", w[3]]
        return out(subprocess.run(cmd, input=data(w[4]), capture_output=True, check=True).stdout)
    raise SystemExit("unknown command " + w[0])


oracle_util.serve(answer)
