"""Flat installer packages (xar archives), for the package tests.

  pkg_fixture.py OUT CERTS
  pkg_fixture.py OUT CERTS --big SIZE

A xar writer: the 28-byte big-endian header, the zlib-compressed XML table
of contents (laid out as real ones: checksum, signature with
KeyInfo/X509Data/X509Certificate, x-signature, nested file entries) and the
heap: the TOC's SHA-1 checksum at offset 0, the signatures, then the files
(one stored, one compressed, one nested two folders down). The raw RSA
signature is `openssl dgst -sha1 -sign` over the compressed TOC; the CMS one
is `openssl cms -sign -binary` over the checksum. Signed by CERTS/leaf (or
the certificate the variant names), with CERTS/inter and CERTS/root.

Writes OUT/NAME.pkg for each variant below and OUT/layout.json (the heap
start and the heap offset of every file, by path). With --big, only
OUT/big.pkg, a CMS-signed package that also holds a file of SIZE random
bytes (for the benchmark).
"""
import base64
import hashlib
import json
import os
import struct
import subprocess
import sys
import zlib

OUT, CERTS = sys.argv[1], sys.argv[2]

FILES = [
    ('Distribution', b'<installer-gui-script minSpecVersion="1"/>\n', 'stored'),
    ('Payload/Contents/readme.txt', b'kethra readme\n' * 40, 'gzip'),
    ('Payload/Contents/Deep/tool.bin', bytes(range(256)) * 8, 'stored'),
]


def cert_b64(name):
    with open(os.path.join(CERTS, name + '.der'), 'rb') as f:
        return base64.b64encode(f.read()).decode()


def run(*args, data=None):
    return subprocess.run(args, check=True, input=data, stdout=subprocess.PIPE).stdout


def rsa_sign(signer, toc):
    return run('openssl', 'dgst', '-sha1', '-sign', os.path.join(CERTS, signer + '.key'), data=toc)


def cms_sign(signer, checksum):
    chain = os.path.join(OUT, 'chain.pem')
    with open(chain, 'wb') as f:
        for c in ('inter', 'root'):
            with open(os.path.join(CERTS, c + '.pem'), 'rb') as g:
                f.write(g.read())
    return run('openssl', 'cms', '-sign', '-binary', '-md', 'sha256', '-signer',
               os.path.join(CERTS, signer + '.pem'), '-inkey', os.path.join(CERTS, signer + '.key'), '-certfile',
               chain, '-outform', 'DER', data=checksum)


def number(n, options):
    return ('0' + str(n)) if options.get('leading_zero') else str(n)


def build(name, signer='leaf', rsa=True, cms=True, toc_style='sha1', header_checksum=1, file_style='sha1',
          drop=None, **options):
    certs = ''.join('<X509Certificate>%s</X509Certificate>' % cert_b64(c) for c in (signer, 'inter', 'root'))
    key_info = ('<KeyInfo xmlns="http://www.w3.org/2000/09/xmldsig#"><X509Data>%s</X509Data></KeyInfo>' % certs)
    cms_size = len(cms_sign(signer, b'\0' * 20)) if cms else 0
    heap_files = 20 + (256 if rsa else 0) + cms_size

    # The heap's file part and each file's entry.
    heap = b''
    entries = {}
    for path, content, encoding in FILES:
        # xar's "x-gzip" data is a zlib stream.
        archived = zlib.compress(content) if encoding == 'gzip' else content
        digest = hashlib.new(file_style)
        digest.update(archived)
        data = ['<length>%s</length>' % number(len(archived), options),
                '<offset>%s</offset>' % number(heap_files + len(heap), options),
                '<size>%d</size>' % len(content),
                '<encoding style="application/%s"/>' % ('x-gzip' if encoding == 'gzip' else 'octet-stream'),
                '<extracted-checksum style="%s">%s</extracted-checksum>' %
                (file_style, hashlib.new(file_style, content).hexdigest()),
                '<archived-checksum style="%s">%s</archived-checksum>' % (file_style, digest.hexdigest())]
        if drop and path.endswith(drop[0]):
            data = [d for d in data if not d.startswith('<' + drop[1])]
        entries[path] = (heap_files + len(heap), '<data>%s</data>' % ''.join(data))
        heap += archived

    def tree(prefix, depth, ids):
        out = ''
        names = sorted({p[len(prefix):].split('/')[0] for p, _, _ in FILES if p.startswith(prefix)})
        for n in names:
            full = prefix + n
            ids[0] += 1
            if full in entries:
                out += ('<file id="%d">%s<mode>0644</mode><name>%s</name><type>file</type></file>' %
                        (ids[0], entries[full][1], n))
            else:
                out += ('<file id="%d"><mode>0755</mode><name>%s</name><type>directory</type>%s</file>' %
                        (ids[0], n, tree(full + '/', depth + 1, ids)))
        return out

    toc = ('<?xml version="1.0" encoding="UTF-8"?>\n<xar>\n <toc>\n'
           '  <checksum style="%s"><offset>0</offset><size>20</size></checksum>\n'
           '  <creation-time>2024-01-01T00:00:00Z</creation-time>\n' % toc_style)
    if rsa:
        toc += '  <signature style="RSA"><offset>20</offset><size>256</size>%s</signature>\n' % key_info
    if cms:
        toc += ('  <x-signature style="CMS"><offset>%d</offset><size>%d</size>%s</x-signature>\n' %
                (20 + (256 if rsa else 0), cms_size, key_info))
    toc += '  ' + tree('', 0, [0]) + '\n </toc>\n</xar>\n'
    compressed = zlib.compress(toc.encode())
    checksum = hashlib.sha1(compressed).digest()
    signatures = b''
    if rsa:
        signatures += rsa_sign(signer, compressed)
    if cms:
        message = cms_sign(signer, checksum)
        assert len(message) == cms_size
        signatures += message
    header = b'xar!' + struct.pack('>HHQQI', 28, 1, len(compressed), len(toc.encode()), header_checksum)
    with open(os.path.join(OUT, name + '.pkg'), 'wb') as f:
        f.write(header + compressed + checksum + signatures + heap)
    return {'heap': 28 + len(compressed), 'files': {p: o for p, (o, _) in entries.items()}}


if len(sys.argv) == 5 and sys.argv[3] == '--big':
    FILES.append(('Payload/big.bin', os.urandom(int(sys.argv[4])), 'stored'))
    build('big', rsa=False)
    sys.exit(0)

layout = {
    'cms': build('cms'),                      # both signatures: the CMS one decides
    'rsa': build('rsa', cms=False),
    'cms-only': build('cms-only', rsa=False),
    'rsa-tls': build('rsa-tls', signer='leaf-tls', cms=False),  # a server's certificate
    'rsa-noeku': build('rsa-noeku', signer='leaf-noeku', cms=False),
    'sha256-files': build('sha256-files', file_style='sha256'),
    'leading-zero': build('leading-zero', leading_zero=True),
    'type-mismatch': build('type-mismatch', toc_style='md5'),
    'md5': build('md5', toc_style='md5', header_checksum=2),
    'md5-files': build('md5-files', file_style='md5'),
    'no-archived-checksum': build('no-archived-checksum', drop=('tool.bin', 'archived-checksum')),
    'no-length': build('no-length', drop=('readme.txt', 'length')),
}
with open(os.path.join(OUT, 'layout.json'), 'w') as f:
    json.dump(layout, f)
