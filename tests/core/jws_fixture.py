"""Keys, certificates, JWK sets and tokens for the JWS and JWK-set tests.

  jws_fixture.py DIR

Writes into DIR:
  NAME.der            certificates: root, inter (RSA authorities), leaf-ALG for
                      each public-key algorithm (its key, issued by inter),
                      cert-b, cert-sha1, cert-384 (RSA, signed with SHA-256,
                      SHA-1 and SHA-384);
  thumbprints.json    per certificate the SHA-1 and SHA-256 fingerprints that
                      openssl prints, in base64url ("sha1", "sha256") and in
                      padded base64 ("sha1-b64", "sha256-b64");
  key-NAME.b64        text for a key store: the HMAC secrets hs256/384/512 and
                      the SubjectPublicKeyInfo of each leaf key (key-ALG);
  jwks.json           the public leaf keys exported by jwcrypto with "alg",
                      "use", "kid", "x5t" and "x5t#S256", plus the members the
                      store tests name (see MEMBERS below);
  NAME.jwt            compact tokens (see the TOKENS comments).

The tokens of the main set are minted by jwcrypto; the edge cases are put
together here from python's hmac and python3-cryptography.
"""
import base64
import datetime
import hashlib
import hmac
import json
import os
import subprocess
import sys
import warnings

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID
from jwcrypto import jwe, jwk, jws
from jwcrypto.common import json_encode

warnings.filterwarnings('ignore')  # a SHA-1 signature is made on purpose
OUT = sys.argv[1]
NOW = 1700000000  # the wall clock of the claim tests

ALGS = ['RS256', 'RS384', 'RS512', 'ES256', 'ES384', 'ES512']
CURVES = {'ES256': ec.SECP256R1(), 'ES384': ec.SECP384R1(), 'ES512': ec.SECP521R1()}
DIGESTS = {'256': hashes.SHA256(), '384': hashes.SHA384(), '512': hashes.SHA512()}


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b'=').decode()


def b64(data):
    return base64.b64encode(data).decode()


def write(name, data):
    mode = 'wb' if isinstance(data, bytes) else 'w'
    with open(os.path.join(OUT, name), mode) as f:
        f.write(data)


def der_of(certificate):
    return certificate.public_bytes(serialization.Encoding.DER)


def spki(private_key):
    return private_key.public_key().public_bytes(serialization.Encoding.DER,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)


SERIAL = [0x2000]


def cert(name, subject_cn, subject_key, issuer_cn=None, issuer_key=None, ca=False, digest=hashes.SHA256()):
    issuer_cn = issuer_cn or subject_cn
    issuer_key = issuer_key or subject_key
    SERIAL[0] += 1
    b = (x509.CertificateBuilder()
         .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject_cn)]))
         .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_cn)]))
         .public_key(subject_key.public_key()).serial_number(SERIAL[0])
         .not_valid_before(datetime.datetime(2020, 1, 1)).not_valid_after(datetime.datetime(2040, 1, 1))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    c = b.sign(issuer_key, digest)
    write(name + '.der', der_of(c))
    return c


def openssl_fingerprint(name, digest):
    """The fingerprint as openssl prints it, as bytes."""
    text = subprocess.run(['openssl', 'x509', '-inform', 'DER', '-in', os.path.join(OUT, name + '.der'),
                           '-noout', '-fingerprint', '-' + digest], check=True, capture_output=True,
                          text=True).stdout
    return bytes.fromhex(text.strip().split('=', 1)[1].replace(':', ''))


def compact(header, payload, sign):
    """A compact token from a header dict, payload bytes and sign(signing input)."""
    signing_input = (b64u(json.dumps(header, separators=(',', ':')).encode()) + '.' + b64u(payload)).encode()
    return signing_input.decode() + '.' + b64u(sign(signing_input))


def ecdsa_rs(key, digest):
    """Signs as JWS does: R || S, each half the curve's size."""
    def sign(data):
        r, s = decode_dss_signature(key.sign(data, ec.ECDSA(digest)))
        size = (key.curve.key_size + 7) // 8
        return r.to_bytes(size, 'big') + s.to_bytes(size, 'big')
    return sign


# ---- certificates ----
root_key = rsa.generate_private_key(65537, 2048)
inter_key = rsa.generate_private_key(65537, 2048)
root = cert('root', 'JWS Test Root', root_key, ca=True)
inter = cert('inter', 'JWS Test Intermediate', inter_key, 'JWS Test Root', root_key, ca=True)

KEYS = {}
LEAVES = {}
for alg in ALGS:
    KEYS[alg] = (ec.generate_private_key(CURVES[alg]) if alg.startswith('ES')
                 else rsa.generate_private_key(65537, 2048))
    LEAVES[alg] = cert('leaf-' + alg, 'Signer ' + alg, KEYS[alg], 'JWS Test Intermediate', inter_key)
other_key = rsa.generate_private_key(65537, 2048)
cert('cert-b', 'Listed By SHA-1 Thumbprint', other_key, 'JWS Test Intermediate', inter_key)
cert('cert-sha1', 'SHA-1 Signed', other_key, 'JWS Test Intermediate', inter_key, digest=hashes.SHA1())
cert('cert-384', 'SHA-384 Signed', other_key, 'JWS Test Intermediate', inter_key, digest=hashes.SHA384())

CERTS = ['root', 'inter', 'cert-b', 'cert-sha1', 'cert-384'] + ['leaf-' + a for a in ALGS]
THUMBS = {}
for name in CERTS:
    t = {'sha1': openssl_fingerprint(name, 'sha1'), 'sha256': openssl_fingerprint(name, 'sha256')}
    THUMBS[name] = {'sha1': b64u(t['sha1']), 'sha256': b64u(t['sha256']),
                    'sha1-b64': b64(t['sha1']), 'sha256-b64': b64(t['sha256'])}
write('thumbprints.json', json.dumps(THUMBS, indent=1))

# ---- key stores ----
SECRETS = {'hs256': os.urandom(32), 'hs384': os.urandom(48), 'hs512': os.urandom(64)}
for name, secret in SECRETS.items():
    write('key-%s.b64' % name, b64(secret))
for alg in ALGS:
    write('key-%s.b64' % alg, b64(spki(KEYS[alg])))

# ---- the JWK set ----
JWKS = jwk.JWKSet()


def member(private_key, **params):
    d = jwk.JWK.from_pyca(private_key).export_public(as_dict=True)
    d.update(params)
    JWKS.add(jwk.JWK(**d))


for alg in ALGS:
    t = THUMBS['leaf-' + alg]
    member(KEYS[alg], alg=alg, use='sig', kid=alg + '-key', x5t=t['sha1'], **{'x5t#S256': t['sha256']})
# MEMBERS: a key for encryption only; RS256's key with its "alg" in lower case;
# certificates listed by one thumbprint (cert-b by "x5t", cert-384 by
# "x5t#S256" under RS384, cert-sha1 by both).
enc_key = rsa.generate_private_key(65537, 2048)
member(enc_key, alg='RS256', use='enc', kid='enc-key')
member(KEYS['RS256'], alg='rs256', use='sig', kid='lower-key')
member(other_key, alg='RS256', use='sig', kid='cert-b', x5t=THUMBS['cert-b']['sha1'])
member(other_key, alg='RS384', use='sig', kid='cert-384', **{'x5t#S256': THUMBS['cert-384']['sha256']})
member(other_key, alg='RS256', use='sig', kid='cert-sha1', x5t=THUMBS['cert-sha1']['sha1'],
       **{'x5t#S256': THUMBS['cert-sha1']['sha256']})
write('jwks.json', JWKS.export(private_keys=False))


# ---- tokens ----
def payload(**claims):
    body = {'sub': 'tester', 'iss': 'jws-fixture'}
    body.update(claims)
    return json.dumps(body, separators=(',', ':')).encode()


def minted(name, alg, key, header, body=None):
    """A token made by jwcrypto."""
    s = jws.JWS(body or payload())
    s.add_signature(key, alg=alg, protected=json_encode(dict(header, alg=alg, typ='JWT')))
    write(name + '.jwt', s.serialize(compact=True))


def x5c(*names):
    return [b64(der_of(c)) for c in names]


# Main set: hsNNN (key store key-hsNNN); key-ALG (key store key-ALG, no key
# id); kid-ALG, x5t-ALG, x5tS256-ALG (the JWK set); x5c-ALG (leaf, inter and
# root: the JWK set by the leaf's thumbprint, or a thumbprint store pinning root).
for bits in ('256', '384', '512'):
    minted('hs' + bits, 'HS' + bits, jwk.JWK(kty='oct', k=b64u(SECRETS['hs' + bits])), {})
for alg in ALGS:
    key = jwk.JWK.from_pyca(KEYS[alg])
    t = THUMBS['leaf-' + alg]
    minted('key-' + alg, alg, key, {})
    minted('kid-' + alg, alg, key, {'kid': alg + '-key'})
    minted('x5t-' + alg, alg, key, {'x5t': t['sha1']})
    minted('x5tS256-' + alg, alg, key, {'x5t#S256': t['sha256']})
    minted('x5c-' + alg, alg, key, {'x5c': x5c(LEAVES[alg], inter, root)})

rs256 = jwk.JWK.from_pyca(KEYS['RS256'])
# The JWK-set cases: the lower-case member, an unknown kid beside a listed
# x5t, the encryption key, 33 certificates.
minted('jwks-lower', 'RS256', rs256, {'kid': 'lower-key'})
minted('jwks-kid-miss-x5t', 'RS256', rs256, {'kid': 'nope', 'x5t': THUMBS['leaf-RS256']['sha1']})
minted('jwks-enc', 'RS256', jwk.JWK.from_pyca(enc_key), {'kid': 'enc-key'})
minted('x5c-33', 'RS256', rs256, {'x5c': x5c(*([LEAVES['RS256']] * 31 + [inter, root]))})


def hs(secret, digest=hashlib.sha256, cut=None):
    return lambda data: hmac.new(secret, data, digest).digest()[:cut]


hs256 = SECRETS['hs256']
write('alg-none.jwt', compact({'alg': 'none'}, payload(), lambda data: b'sig'))
write('alg-unknown.jwt', compact({'alg': 'XX256'}, payload(), hs(hs256)))
write('hs256-lower.jwt', compact({'alg': 'hs256'}, payload(), hs(hs256)))
write('hs256-short.jwt', compact({'alg': 'HS256'}, payload(), hs(hs256, cut=31)))
write('hs256-kid.jwt', compact({'alg': 'HS256', 'kid': 'HS256-key'}, payload(), hs(hs256)))
# "crit": an extension this system does not process, an empty list, a text,
# a number, and a header it does process.
for label, crit in (('unknown', {'crit': ['ext'], 'ext': 1}), ('empty', {'crit': []}), ('text', {'crit': 'alg'}),
                    ('number', {'crit': [5]}), ('known', {'crit': ['alg']})):
    write('crit-%s.jwt' % label, compact(dict({'alg': 'HS256'}, **crit), payload(), hs(hs256)))
# HMAC with the published key's DER as the secret: refused by a key store
# that holds that key.
write('confusion.jwt', compact({'alg': 'HS256'}, payload(), hs(spki(KEYS['RS256']))))

es256 = ecdsa_rs(KEYS['ES256'], hashes.SHA256())
while True:  # R with a leading zero byte, so that the halves are not read by length
    token = compact({'alg': 'ES256'}, payload(), es256)
    raw = base64.urlsafe_b64decode(token.split('.')[2] + '==')
    if raw[0] == 0:
        write('es256-zero-r.jwt', token)
        break
token = compact({'alg': 'ES256'}, payload(), es256)
head, body, sig = token.split('.')
raw = base64.urlsafe_b64decode(sig + '==')
write('es256-sig63.jwt', head + '.' + body + '.' + b64u(raw[:63]))
write('es256-sig65.jwt', head + '.' + body + '.' + b64u(raw + b'\x01'))
# An ES256 header with a P-384 key signing a SHA-256 digest.
write('es256-p384.jwt', compact({'alg': 'ES256'}, payload(), ecdsa_rs(KEYS['ES384'], hashes.SHA256())))

e = jwe.JWE(payload(), json_encode({'alg': 'RSA-OAEP', 'enc': 'A256GCM'}))
e.add_recipient(jwk.JWK.from_pyca(enc_key))
write('jwe.jwt', e.serialize(compact=True))

# Claims, HS256 under key-hs256, against the wall clock NOW.
write('exp-now.jwt', compact({'alg': 'HS256'}, payload(exp=NOW), hs(hs256)))
write('exp-later.jwt', compact({'alg': 'HS256'}, payload(exp=NOW + 1), hs(hs256)))
write('exp-past.jwt', compact({'alg': 'HS256'}, payload(exp=NOW - 100), hs(hs256)))
write('exp-text.jwt', compact({'alg': 'HS256'}, payload(exp=str(NOW + 1000)), hs(hs256)))
write('nbf-ahead.jwt', compact({'alg': 'HS256'}, payload(nbf=NOW + 1), hs(hs256)))
write('nbf-now.jwt', compact({'alg': 'HS256'}, payload(nbf=NOW), hs(hs256)))
write('nbf-null.jwt', compact({'alg': 'HS256'}, payload(nbf=None), hs(hs256)))
write('no-claims.jwt', compact({'alg': 'HS256'}, payload(), hs(hs256)))
write('exp-nbf-float.jwt', compact({'alg': 'HS256'}, payload(exp=NOW + 0.5, nbf=NOW - 0.5), hs(hs256)))
