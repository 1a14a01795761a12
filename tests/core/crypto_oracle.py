"""Reference values for the digest, HMAC and encoding tests.

Reads one command a line from stdin, writes one answer a line:
  digest ALG DATAHEX            lower-case hex digest (CRC: zlib crc32, 8 digits)
  hmac ALG KEYHEX DATAHEX       lower-case hex HMAC
  pbkdf2 PWHEX SALTHEX ITER LEN lower-case hex PBKDF2-HMAC-SHA1
  b64 DATAHEX / b64url DATAHEX / b32 DATAHEX   the encoded text ("-" for empty)
"""
import base64
import hashlib
import hmac
import zlib

import oracle_util


data = oracle_util.data


def answer(words):
    cmd = words[0]
    if cmd == "digest":
        alg, d = words[1].lower(), data(words[2])
        if alg == "crc":
            return "%08x" % zlib.crc32(d)
        return hashlib.new(alg, d).hexdigest()
    if cmd == "hmac":
        return hmac.new(data(words[2]), data(words[3]), words[1].lower()).hexdigest()
    if cmd == "pbkdf2":
        return hashlib.pbkdf2_hmac("sha1", data(words[1]), data(words[2]), int(words[3]), int(words[4])).hex()
    if cmd == "b64":
        return base64.b64encode(data(words[1])).decode() or "-"
    if cmd == "b64url":
        return base64.urlsafe_b64encode(data(words[1])).decode().rstrip("=") or "-"
    if cmd == "b32":
        return base64.b32encode(data(words[1])).decode() or "-"
    raise SystemExit("unknown command " + cmd)


oracle_util.serve(answer)
