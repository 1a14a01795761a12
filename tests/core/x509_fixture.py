"""Certificates for the X.509, chain, store and PKCS#7 tests.

  x509_fixture.py DIR

Writes into DIR, for each certificate NAME: NAME.der, NAME.pem and, when the
test signs with it, NAME.key (PKCS#8 PEM). Regular certificates come from
python3-cryptography's builder; the hand-made and hostile ones are DER
written here and signed with the keys.
"""
import datetime
import os
import sys
import warnings

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

warnings.filterwarnings('ignore')  # SHA-1 signatures are made on purpose
OUT = sys.argv[1]
NOT_BEFORE = datetime.datetime(2020, 1, 1)
NOT_AFTER = datetime.datetime(2040, 1, 1)
KEYS = {}


def key(name, kind='rsa'):
    if name not in KEYS:
        if kind == 'rsa':
            KEYS[name] = rsa.generate_private_key(65537, 2048)
        elif kind == 'p256':
            KEYS[name] = ec.generate_private_key(ec.SECP256R1())
        else:
            KEYS[name] = ec.generate_private_key(ec.SECP384R1())
    return KEYS[name]


def write(name, der, signing_key=None):
    with open(os.path.join(OUT, name + '.der'), 'wb') as f:
        f.write(der)
    try:
        pem = x509.load_der_x509_certificate(der).public_bytes(serialization.Encoding.PEM)
    except Exception:
        import base64
        body = base64.b64encode(der).decode()
        pem = ('-----BEGIN CERTIFICATE-----\n' + '\n'.join(body[i:i + 64] for i in range(0, len(body), 64)) +
               '\n-----END CERTIFICATE-----\n').encode()
    with open(os.path.join(OUT, name + '.pem'), 'wb') as f:
        f.write(pem)
    if signing_key is not None:
        with open(os.path.join(OUT, name + '.key'), 'wb') as f:
            f.write(signing_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption()))


def name(cn, o=None, ou=None):
    attrs = []
    if o:
        attrs.append(x509.NameAttribute(NameOID.ORGANIZATION_NAME, o))
    if ou:
        attrs.append(x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, ou))
    attrs.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
    return x509.Name(attrs)


SERIAL = [0x1000]


def cert(out, subject, subject_key, issuer=None, issuer_key=None, ca=None, pathlen=None, digest=hashes.SHA256(),
         san=None, san_critical=False, eku=None, extra=(), serial=None, bc=True, usage=None):
    """Builds and writes a certificate; returns (certificate, key)."""
    issuer = issuer or subject
    issuer_key = issuer_key or subject_key
    SERIAL[0] += 1
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key(subject_key.public_key()).serial_number(serial or SERIAL[0] * 0x1000003)
         .not_valid_before(NOT_BEFORE).not_valid_after(NOT_AFTER))
    # Key identifiers, so that the standard verifier picks issuers by key as well as name.
    b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(subject_key.public_key()), critical=False)
    b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False)
    if bc:
        b = b.add_extension(x509.BasicConstraints(ca=bool(ca), path_length=pathlen), critical=True)
    if usage or ca:
        b = b.add_extension(usage or x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                            critical=True)
    if san:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in san]), critical=san_critical)
    if eku:
        b = b.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    for ext, critical in extra:
        b = b.add_extension(ext, critical=critical)
    c = b.sign(issuer_key, digest)
    write(out, c.public_bytes(serialization.Encoding.DER), subject_key)
    return c


CODE = [ExtendedKeyUsageOID.CODE_SIGNING]

# The RSA hierarchy.
root_key = key('root')
root_name = name('Test Root', 'Kethra Test', 'Trust')
cert('root', root_name, root_key, ca=True)
inter_key = key('inter')
inter_name = name('Test Intermediate', 'Kethra Test')
cert('inter', inter_name, inter_key, root_name, root_key, ca=True)
cert('inter-twin', inter_name, key('inter-twin'), root_name, root_key, ca=True)
leaf_key = key('leaf')
cert('leaf', name('leaf.example.com', 'Kethra Test', 'Builds'), leaf_key, inter_name, inter_key,
     san=['leaf.example.com', '*.cdn.example.com'], eku=CODE + [ExtendedKeyUsageOID.SERVER_AUTH])
for label, digest in (('sha1', hashes.SHA1()), ('sha384', hashes.SHA384()), ('sha512', hashes.SHA512())):
    cert('leaf-' + label, name('leaf-%s.example.com' % label), leaf_key, inter_name, inter_key, digest=digest,
         eku=CODE)
cert('leaf-tls', name('tls.example.com'), key('tls'), inter_name, inter_key, san=['tls.example.com'],
     eku=[ExtendedKeyUsageOID.SERVER_AUTH])
cert('leaf-noeku', name('noeku.example.com'), key('noeku'), inter_name, inter_key)
cert('leaf-critical-san', name('critical.example.com'), leaf_key, inter_name, inter_key,
     san=['critical.example.com', 'alt.example.com'], san_critical=True)
cert('leaf-direct', name('direct.example.com'), leaf_key, root_name, root_key, eku=CODE)

# Issuers that are no certification authority.
ee_name = name('End Entity Issuer')
cert('ee-issuer', ee_name, key('ee'), inter_name, inter_key, ca=False)
cert('leaf-by-ee', name('by-ee.example.com'), key('by-ee'), ee_name, key('ee'))
nobc_name = name('No Constraints Issuer')
cert('nobc-issuer', nobc_name, key('nobc'), inter_name, inter_key, bc=False)
cert('leaf-by-nobc', name('by-nobc.example.com'), key('by-nobc'), nobc_name, key('nobc'))
# A certification authority whose key usage leaves out keyCertSign.
nokcs_name = name('No Certificate Signing Issuer')
cert('nokcs-issuer', nokcs_name, key('nokcs'), inter_name, inter_key, ca=True,
     usage=x509.KeyUsage(True, False, False, False, False, False, True, False, False))
cert('leaf-by-nokcs', name('by-nokcs.example.com'), key('by-nokcs'), nokcs_name, key('nokcs'))

# A cycle of names: A is issued by B and B by A.
a_name, b_name = name('Cycle A'), name('Cycle B')
cert('cycle-a', a_name, key('cycle-a'), b_name, key('cycle-b'), ca=True)
cert('cycle-b', b_name, key('cycle-b'), a_name, key('cycle-a'), ca=True)
cert('leaf-cycle', name('cycle.example.com'), key('cycle-leaf'), a_name, key('cycle-a'))

cert('selfsigned', name('Self Signed'), key('selfsigned'), ca=True)

# Constraints that only the standard verifier reads: names, path length.
nc_name = name('Constrained Intermediate')
cert('inter-nc', nc_name, key('nc'), root_name, root_key, ca=True,
     extra=[(x509.NameConstraints([x509.DNSName('allowed.example')], None), True)])
cert('leaf-nc', name('leaf.forbidden.example'), key('nc-leaf'), nc_name, key('nc'),
     san=['leaf.forbidden.example'])
pl_name, sub_name = name('Path Zero Intermediate'), name('Below Path Zero')
cert('inter-pl0', pl_name, key('pl0'), root_name, root_key, ca=True, pathlen=0)
cert('inter-sub', sub_name, key('sub'), pl_name, key('pl0'), ca=True)
cert('leaf-pl', name('pathlen.example.com'), key('pl-leaf'), sub_name, key('sub'))

# The elliptic-curve hierarchy.
ec_root_key = key('ecroot', 'p256')
ec_root_name = name('Test EC Root', 'Kethra Test')
cert('ecroot', ec_root_name, ec_root_key, ca=True)
cert('ecleaf', name('ec.example.com'), key('ecleaf', 'p256'), ec_root_name, ec_root_key, eku=CODE,
     san=['ec.example.com'])
cert('ec384leaf', name('ec384.example.com'), key('ec384leaf', 'p384'), ec_root_name, ec_root_key,
     digest=hashes.SHA384(), eku=CODE)

# ---- hand-made DER ----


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


def integer(value):
    b = value.to_bytes((value.bit_length() + 8) // 8 or 1, 'big')
    return tlv(0x02, b)


def dn(*pairs):
    return seq(*[tlv(0x31, seq(oid(t), tlv(0x0C, v.encode()))) for t, v in pairs])


SHA256_RSA = '1.2.840.113549.1.1.11'
ROOT_DN = dn(('2.5.4.10', 'Kethra Test'), ('2.5.4.11', 'Trust'), ('2.5.4.3', 'Test Root'))
VALIDITY = seq(tlv(0x17, b'200101000000Z'), tlv(0x17, b'400101000000Z'))


def spki(k):
    return k.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def ext(ext_oid, value, critical=False):
    return seq(oid(ext_oid), *([tlv(0x01, b'\xff')] if critical else []), tlv(0x04, value))


def handmade(out, subject, version=2, inner=SHA256_RSA, outer=None, serial=None, extensions=None,
             public=None, sign_digest=hashes.SHA256(), signer=root_key, bits=None, issuer=ROOT_DN):
    alg_inner = seq(oid(inner), tlv(0x05, b''))
    alg_outer = seq(oid(outer or inner), tlv(0x05, b''))
    fields = []
    if version is not None:
        fields.append(tlv(0xA0, integer(version)))
    fields += [serial if serial is not None else integer(0x4242), alg_inner, issuer, VALIDITY, subject,
               public if public is not None else spki(leaf_key)]
    if extensions:
        fields.append(tlv(0xA3, seq(*extensions)))
    tbs = seq(*fields)
    if bits is None:
        bits = b'\x00' + signer.sign(tbs, padding.PKCS1v15(), sign_digest)
    der = seq(tbs, alg_outer, tlv(0x03, bits))
    write(out, der)
    return der


def san(*names):
    return ext('2.5.29.17', seq(*[tlv(0x82, n) for n in names]))


handmade('v1', dn(('2.5.4.3', 'Version One')), version=None)
handmade('v0-explicit', dn(('2.5.4.3', 'Explicit Zero')), version=0)
handmade('md5', dn(('2.5.4.3', 'MD5 Signed')), inner='1.2.840.113549.1.1.4', sign_digest=hashes.MD5())
handmade('dsa-sha1', dn(('2.5.4.3', 'DSA Signed')), inner='1.2.840.10040.4.3', sign_digest=hashes.SHA1())
handmade('alg-mismatch', dn(('2.5.4.3', 'Mismatch')), outer='1.2.840.113549.1.1.5')
handmade('empty-bits', dn(('2.5.4.3', 'Empty Bits')), bits=b'')
handmade('country-only', dn(('2.5.4.6', 'ZZ')))
handmade('san-nul', dn(('2.5.4.3', 'Nul')), extensions=[san(b'bank.example\0.evil.example')])
handmade('san-long', dn(('2.5.4.3', 'Long')), extensions=[san(b'a' * 396 + b'.com')])
# Names beyond dNSName: addresses, and subjects that name nothing themselves.
handmade('san-ip', dn(('2.5.4.3', 'Address')),
         extensions=[ext('2.5.29.17', seq(tlv(0x87, bytes([127, 0, 0, 1])), tlv(0x87, bytes(15) + b'\x01'),
                                          tlv(0x82, b'www.example.com')))])
handmade('san-ip-as-dns', dn(('2.5.4.3', '127.0.0.1')), extensions=[san(b'127.0.0.1', b'::1')])
handmade('empty-subject-san', seq(), extensions=[ext('2.5.29.17', seq(tlv(0x82, b'www.example.com')), True)])
handmade('country-only-san', dn(('2.5.4.6', 'ZZ')), extensions=[san(b'www.example.com')])
# Teletex names, read as ISO 8859-1.
handmade('t61-name', seq(tlv(0x31, seq(oid('2.5.4.10'), tlv(0x14, b'\xc9cole'))),
                         tlv(0x31, seq(oid('2.5.4.3'), tlv(0x14, b'Caf\xe9 Fran\xe7ais')))))
handmade('bc-empty-bool', dn(('2.5.4.3', 'Empty Boolean')),
         extensions=[ext('2.5.29.19', seq(tlv(0x01, b'')), True)])
handmade('serial-1mb', dn(('2.5.4.3', 'Big Serial')), serial=tlv(0x02, b'\x01' + b'\x00' * (1 << 20)))
handmade('modulus-zero', dn(('2.5.4.3', 'Zero Modulus')),
         public=seq(seq(oid('1.2.840.113549.1.1.1'), tlv(0x05, b'')),
                    tlv(0x03, b'\x00' + seq(integer(0), integer(65537)))))
handmade('deep-name', b'\x30\x80' * 10000 + b'\x00\x00' * 10000)

# Host names: a table of alternative-name sets, or a common name only.
HOSTS = {
    'host-plain': (b'Plain', [b'www.example.com']),
    'host-wild': (b'Wild', [b'*.example.com']),
    'host-star': (b'Star', [b'*']),
    'host-star-com': (b'StarCom', [b'*.com']),
    'host-partial': (b'Partial', [b'f*.example.com']),
    'host-inner': (b'Inner', [b'www.*.example.com']),
    'host-idna': (b'Idna', [b'*.xn--bcher-kva.example']),
    'host-upper': (b'Upper', [b'WWW.Example.COM']),
    'host-cn': (b'www.example.com', None),
    'host-cn-wild': (b'*.example.com', None),
    'host-cn-and-san': (b'cn.example.com', [b'san.example.com']),
    'host-nul': (b'Nul', [b'bank.example\0.evil.example']),
    'host-long': (b'Long', [b'a' * 396 + b'.com']),
}
for out, (cn, names) in HOSTS.items():
    handmade(out, dn(('2.5.4.3', cn.decode())), extensions=[san(*names)] if names else None)
handmade('leaf-by-empty-bool', dn(('2.5.4.3', 'by-empty-bool.example.com')), signer=leaf_key,
         issuer=dn(('2.5.4.3', 'Empty Boolean')), public=spki(key('by-empty-bool')))
