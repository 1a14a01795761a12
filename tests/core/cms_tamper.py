"""Changes one thing in a CMS SignedData message (DER), for the PKCS#7 tests.

  cms_tamper.py MODE IN OUT [CERT.der ...]

Modes: digest (a messageDigest byte flipped), dup-digest (the messageDigest
attribute twice), two-values (its SET with two values), digest-oid OID (the
signer's digest algorithm), certs (the certificate set replaced by the given
certificates, none for an empty set), many N CERT (N copies of one), swap
(the first two signers in the other order).
"""
import sys

from asn1crypto import cms, x509

mode, src, dst = sys.argv[1:4]
rest = sys.argv[4:]
with open(src, 'rb') as f:
    info = cms.ContentInfo.load(f.read())
signed = info['content']
signer = signed['signer_infos'][0]


def message_digest_index(attrs):
    for i, attr in enumerate(attrs):
        if attr['type'].native == 'message_digest':
            return i
    raise SystemExit('no messageDigest attribute')


def load(path):
    with open(path, 'rb') as f:
        return cms.CertificateChoices(name='certificate', value=x509.Certificate.load(f.read()))


if mode == 'digest':
    attrs = signer['signed_attrs']
    attr = attrs[message_digest_index(attrs)]
    value = bytearray(attr['values'][0].native)
    value[0] ^= 1
    attr['values'] = [bytes(value)]
elif mode == 'dup-digest':
    attrs = signer['signed_attrs']
    attrs.append(attrs[message_digest_index(attrs)].copy())
elif mode == 'two-values':
    attrs = signer['signed_attrs']
    attr = attrs[message_digest_index(attrs)]
    value = attr['values'][0].native
    attr['values'] = [value, value]
elif mode == 'digest-oid':
    signer['digest_algorithm'] = {'algorithm': rest[0]}
elif mode == 'swap':
    # Byte surgery: an encoder would sort the SET again.
    infos = signed['signer_infos']
    first, second = infos[0].dump(), infos[1].dump()
    raw = info.dump()
    if raw.count(first + second) != 1:
        raise SystemExit('signer infos not found')
    with open(dst, 'wb') as f:
        f.write(raw.replace(first + second, second + first))
    sys.exit(0)
elif mode == 'certs':
    signed['certificates'] = [load(p) for p in rest]
elif mode == 'many':
    signed['certificates'] = [load(rest[1])] * int(rest[0])
else:
    raise SystemExit('unknown mode ' + mode)

with open(dst, 'wb') as f:
    f.write(info.dump(force=True))
