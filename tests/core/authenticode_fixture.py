"""An Authenticode-style signed message (SignedData over SpcIndirectDataContent
with the image digest inside), for the PKCS#7 tests.

  authenticode_fixture.py OUT DIGESTHEX SIGNER.der SIGNER.key [CERT.der ...] [--alter]

The signer's issuer and serial come from its certificate (asn1crypto); the
signed attributes carry the messageDigest of the indirect data and are signed
with RSA and SHA-256. --alter changes the indirect data after signing.
"""
import hashlib
import sys

from asn1crypto import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

args = [a for a in sys.argv[1:] if not a.startswith('--')]
alter = '--alter' in sys.argv
out, digest_hex, signer_path, key_path = args[:4]
cert_paths = args[4:]


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, 'big')
        length = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + length + content


def seq(*parts):
    return tlv(0x30, b''.join(parts))


def oid(dotted):
    arcs = [int(a) for a in dotted.split('.')]
    body = bytes([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.insert(0, 0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(chunk)
    return tlv(0x06, body)


SHA256 = seq(oid('2.16.840.1.101.3.4.2.1'), tlv(0x05, b''))
INDIRECT = '1.3.6.1.4.1.311.2.1.4'

with open(signer_path, 'rb') as f:
    signer = x509.Certificate.load(f.read())
with open(key_path, 'rb') as f:
    key = serialization.load_pem_private_key(f.read(), None)

image_digest = bytes.fromhex(digest_hex)
spc_value = seq(oid('1.3.6.1.4.1.311.2.1.15'), seq()) + seq(SHA256, tlv(0x04, image_digest))
attrs = (seq(oid('1.2.840.113549.1.9.3'), tlv(0x31, oid(INDIRECT))) +
         seq(oid('1.2.840.113549.1.9.4'), tlv(0x31, tlv(0x04, hashlib.sha256(spc_value).digest()))))
signature = key.sign(tlv(0x31, attrs), padding.PKCS1v15(), hashes.SHA256())
if alter:
    spc_value = spc_value[:-1] + bytes([spc_value[-1] ^ 1])

serial = signer.serial_number
signer_info = seq(
    tlv(0x02, b'\x01'),
    seq(signer.issuer.dump(), tlv(0x02, serial.to_bytes((serial.bit_length() + 8) // 8, 'big'))),
    SHA256,
    tlv(0xA0, attrs),
    seq(oid('1.2.840.113549.1.1.1'), tlv(0x05, b'')),
    tlv(0x04, signature))
certs = b''
for path in [signer_path] + cert_paths:
    with open(path, 'rb') as f:
        certs += f.read()
signed_data = seq(tlv(0x02, b'\x01'), tlv(0x31, SHA256), seq(oid(INDIRECT), tlv(0xA0, tlv(0x30, spc_value))),
                  tlv(0xA0, certs), tlv(0x31, signer_info))
with open(out, 'wb') as f:
    f.write(seq(oid('1.2.840.113549.1.7.2'), tlv(0xA0, signed_data)))
