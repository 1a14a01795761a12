#!/usr/bin/env python3
"""Makes the server certificates of the TLS refusal table in the folder
given, with python3-cryptography: one root that the clients trust (ca.pem)
and, per row, what a server presents:

  ROW.pem    the server's certificate
  ROW.key    its key
  ROW.chain  the certificates sent after it (missing when none)
  ROW.pin    the standard Base64 SHA-256 thumbprint of ROW.pem (DER)

Rows: good (under an intermediate), expired, notyet, sha1, md5, rsa1024,
nonca (issued by a plain server certificate), nokeycertsign (issued by a CA
whose key usage leaves out keyCertSign), pathlen (a CA under a CA of path
length 0), wronghost (for b.test), selfsigned, pinned, pinned-expired,
pinned-sha1 (self-signed), emptysubject (no subject, the host in its
alternative names), ipsan (127.0.0.1 as an iPAddress) and ipdns
(127.0.0.1 as a dNSName). Every host name is a.test unless said.
"""

import base64
import datetime
import hashlib
import ipaddress
import os
import sys
import warnings

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

warnings.simplefilter('ignore')  # MD5 and SHA-1 signatures are the point here

NOW = datetime.datetime.utcnow()
DAY = datetime.timedelta(days=1)
SERIAL = [1000]


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, 'Refusal Table'),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def ec_key():
    return ec.generate_private_key(ec.SECP256R1())


def pem(certificate):
    return certificate.public_bytes(serialization.Encoding.PEM)


def make(subject, key, issuer, issuer_key, ca=False, pathlen=None, usage=None, san=('a.test',), ips=(),
         digest=hashes.SHA256(), before=NOW - DAY, after=NOW + 3650 * DAY):
    SERIAL[0] += 1
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
         .serial_number(SERIAL[0]).not_valid_before(before).not_valid_after(after)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=pathlen), critical=True))
    if ca:
        usage = usage or x509.KeyUsage(False, False, False, False, False, True, True, False, False)
    if usage:
        b = b.add_extension(usage, critical=True)
    names = [x509.DNSName(n) for n in san] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    if names:
        # A subject that names nothing leaves the names to this extension, critical then.
        b = b.add_extension(x509.SubjectAlternativeName(names), critical=len(subject) == 0)
    return b.sign(issuer_key, digest)


def main(folder):
    os.chdir(folder)

    def row(label, certificate, key, *chain):
        with open(label + '.pem', 'wb') as f:
            f.write(pem(certificate))
        with open(label + '.key', 'wb') as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        if chain:
            with open(label + '.chain', 'wb') as f:
                f.write(b''.join(pem(c) for c in chain))
        der = certificate.public_bytes(serialization.Encoding.DER)
        with open(label + '.pin', 'w') as f:
            f.write(base64.b64encode(hashlib.sha256(der).digest()).decode())

    # RSA, so that it can sign with MD5 too.
    root_key = rsa.generate_private_key(65537, 2048)
    root_name = name('Table Root')
    root = make(root_name, root_key, root_name, root_key, ca=True, san=())
    with open('ca.pem', 'wb') as f:
        f.write(pem(root))

    def leaf(issuer_name=root_name, issuer_key=root_key, key=None, subject=None, **extra):
        key = key or ec_key()
        certificate = make(name('a.test') if subject is None else subject, key, issuer_name, issuer_key, **extra)
        return certificate, key

    inter_key = ec_key()
    inter = make(name('Table Intermediate'), inter_key, root_name, root_key, ca=True, san=())
    row('good', *leaf(name('Table Intermediate'), inter_key), inter)
    row('expired', *leaf(before=NOW - 20 * DAY, after=NOW - 10 * DAY))
    row('notyet', *leaf(before=NOW + 10 * DAY, after=NOW + 20 * DAY))
    row('sha1', *leaf(digest=hashes.SHA1()))
    row('md5', *leaf(digest=hashes.MD5()))
    row('rsa1024', *leaf(key=rsa.generate_private_key(65537, 1024)))

    plain_key = ec_key()
    plain = make(name('plain.test'), plain_key, root_name, root_key, san=('plain.test',))
    row('nonca', *leaf(name('plain.test'), plain_key), plain)

    signing_key = ec_key()
    no_signing = make(name('Table No Signing CA'), signing_key, root_name, root_key, ca=True, san=(),
                      usage=x509.KeyUsage(True, False, False, False, False, False, True, False, False))
    row('nokeycertsign', *leaf(name('Table No Signing CA'), signing_key), no_signing)

    zero_key, below_key = ec_key(), ec_key()
    zero = make(name('Table Path Zero'), zero_key, root_name, root_key, ca=True, pathlen=0, san=())
    below = make(name('Table Below Zero'), below_key, name('Table Path Zero'), zero_key, ca=True, san=())
    row('pathlen', *leaf(name('Table Below Zero'), below_key), below, zero)

    row('wronghost', *leaf(san=('b.test',)))

    def self_signed(label, **extra):
        key = ec_key() if 'sha1' not in label else rsa.generate_private_key(65537, 2048)
        row(label, make(name('a.test'), key, name('a.test'), key, **extra), key)

    self_signed('selfsigned')
    self_signed('pinned')
    self_signed('pinned-expired', before=NOW - 20 * DAY, after=NOW - 10 * DAY)
    self_signed('pinned-sha1', digest=hashes.SHA1())

    row('emptysubject', *leaf(subject=x509.Name([])))
    row('ipsan', *leaf(san=(), ips=('127.0.0.1',)))
    row('ipdns', *leaf(san=('127.0.0.1',)))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
