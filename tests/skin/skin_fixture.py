#!/usr/bin/python3
"""Skin packages for the skin tests, made with python's zipfile, hashlib and
python3-cryptography's AESGCM, and checks of what the reader produced.

  skin_fixture.py zip ARCHIVE
      the test archive (stored, deflated, mixed-case, empty and folder
      entries); prints one line per entry: name<TAB>method<TAB>size<TAB>
      compressed size<TAB>crc<TAB>mtime
  skin_fixture.py container OUT PAYLOAD [options]
      a "QVXSS1" container enciphering PAYLOAD, written to OUT:
        --iterations D   (default 64)     --salt S    (default 16)
        --nonce L        (default 12)     --flip tag|cipher|salt
        --extra-length N (declares N more ciphertext bytes than there are)
        --wrap plain|elf|elf-outside|pe|pe-after-table (default plain)
  skin_fixture.py tables DIR
      localisation tables written by python's json under DIR/locale: fr.json
      (ASCII with escapes), fr-CA.yaml (JSON in UTF-8), broken.json (cut off
      after its first member); prints the string values a table should
      answer: table<TAB>key hex<TAB>value hex
  skin_fixture.py gzcheck RAW ARCHIVE NAME
      checks a raw read of a deflated entry: the gzip header, that python's
      gzip inflates it to the entry's bytes, the stored deflate data and the
      trailer against zlib.crc32; prints "ok" or the problems
"""

import gzip
import hashlib
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

DATE = (2021, 3, 14, 15, 9, 26)


def pseudo_random(n, seed):
    out = bytearray()
    while len(out) < n:
        seed = (seed * 1103515245 + 12345) & 0xffffffff
        out.append(seed >> 16 & 0xff)
    return bytes(out)


def entries():
    text = b''.join(b'<p>line %d of the page</p>\n' % i for i in range(4000))
    big = b''.join(b'%08d some repeating words\n' % i for i in range(60000))
    return [
        ('index.html', zipfile.ZIP_DEFLATED, text),
        ('app.json', zipfile.ZIP_DEFLATED, b'{"name": "skin"}'),
        ('Images/Logo.PNG', zipfile.ZIP_STORED, pseudo_random(3000, 7)),
        ('MixedCase.Txt', zipfile.ZIP_DEFLATED, b'mixed case entry\n' * 50),
        ('thousand.bin', zipfile.ZIP_STORED, bytes(range(256)) * 3 + bytes(range(232))),
        ('data/big.txt', zipfile.ZIP_DEFLATED, big),
        ('empty.txt', zipfile.ZIP_STORED, b''),
        ('folder/', zipfile.ZIP_STORED, b''),
        ('locale/en.json', zipfile.ZIP_DEFLATED, b'{"title": "Title"}'),
    ]


def write_zip(path):
    with zipfile.ZipFile(path, 'w') as z:
        for name, method, data in entries():
            info = zipfile.ZipInfo(name, date_time=DATE)
            info.compress_type = method
            if name.endswith('/'):
                info.external_attr = 0o40755 << 16 | 0x10
            z.writestr(info, data)
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            print('%s\t%d\t%d\t%d\t%d\t%d' % (info.filename, info.compress_type, info.file_size,
                                              info.compress_size, info.CRC,
                                              int(time.mktime(info.date_time + (0, 0, -1)))))


def unscramble(material, iterations):
    m = bytearray(material)
    if iterations >= 96 and len(m) >= 2:
        m[0], m[1] = m[1], m[0]
        i = 2
        while i + 2 < len(m):
            m[i], m[i + 1] = m[i + 1], m[i]
            i += 2
    return bytes(m)


def container(payload, iterations, salt_length, nonce_length, flip, extra_length):
    material = pseudo_random(iterations // 32, 11)
    salt = pseudo_random(salt_length, 13)
    nonce = pseudo_random(nonce_length, 17)
    key = hashlib.pbkdf2_hmac('sha1', unscramble(material, iterations), salt, iterations, 32)
    sealed = AESGCM(key).encrypt(nonce, payload, None)
    cipher, tag = bytearray(sealed[:-16]), bytearray(sealed[-16:])
    salt = bytearray(salt)
    if flip == 'tag':
        tag[5] ^= 0x01
    elif flip == 'cipher':
        cipher[len(cipher) // 2] ^= 0x80
    elif flip == 'salt':
        salt[0] ^= 0x01
    return (b'QVXSS1' + struct.pack('>II', iterations, len(salt)) + bytes(salt) +
            struct.pack('>I', len(nonce)) + nonce + struct.pack('>I', len(cipher) + extra_length) +
            material + bytes(cipher) + bytes(tag))


def pe_file(blob, table_first):
    """A PE32+ file of one section, with blob after the image and a
    certificate table (before the blob when table_first)."""
    headers = bytearray(512)
    headers[0:2] = b'MZ'
    struct.pack_into('<I', headers, 60, 64)
    headers[64:68] = b'PE\0\0'
    struct.pack_into('<HHIIIHH', headers, 68, 0x8664, 1, 0, 0, 0, 240, 0x22)
    optional = 88
    struct.pack_into('<H', headers, optional, 0x20b)
    struct.pack_into('<I', headers, optional + 36, 512)   # file alignment
    struct.pack_into('<I', headers, optional + 60, 512)   # size of headers
    struct.pack_into('<I', headers, optional + 108, 16)   # directories
    section = optional + 240
    headers[section:section + 8] = b'.text\0\0\0'
    struct.pack_into('<IIII', headers, section + 8, 512, 0x1000, 512, 512)
    image = bytes(headers) + b'\xc3' * 512
    table = struct.pack('<IHH', 16, 0x200, 2) + b'\0' * 8
    if table_first:
        body = image + table + blob
        table_at = len(image)
    else:
        body = image + b'junk before' + blob + b'junk after'
        table_at = len(body)
        body += table
    out = bytearray(body)
    struct.pack_into('<II', out, optional + 112 + 8 * 4, table_at, len(table))
    return bytes(out)


def elf_file(out, blob, outside):
    with tempfile.TemporaryDirectory() as d:
        section = os.path.join(d, 'section')
        with open(section, 'wb') as f:
            f.write(b'no container here' if outside else blob)
        subprocess.run(['objcopy', '--add-section', '.skinstore=' + section, '/bin/true', out], check=True)
    if outside:
        with open(out, 'ab') as f:
            f.write(blob)


def make_container(args):
    out, payload_path = args[0], args[1]
    options = {'--iterations': '64', '--salt': '16', '--nonce': '12', '--flip': '', '--extra-length': '0',
               '--wrap': 'plain'}
    rest = args[2:]
    for i in range(0, len(rest), 2):
        options[rest[i]] = rest[i + 1]
    with open(payload_path, 'rb') as f:
        payload = f.read()
    blob = container(payload, int(options['--iterations']), int(options['--salt']), int(options['--nonce']),
                     options['--flip'], int(options['--extra-length']))
    wrap = options['--wrap']
    if wrap == 'plain':
        data = pseudo_random(333, 5) + blob + b'trailing bytes'
    elif wrap == 'pe':
        data = pe_file(blob, False)
    elif wrap == 'pe-after-table':
        data = pe_file(blob, True)
    elif wrap in ('elf', 'elf-outside'):
        elf_file(out, blob, wrap == 'elf-outside')
        return
    else:
        raise SystemExit('unknown wrap ' + wrap)
    with open(out, 'wb') as f:
        f.write(data)


def gzcheck(raw_path, archive, name):
    with open(raw_path, 'rb') as f:
        raw = f.read()
    problems = []
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo(name)
        data = z.read(name)
        with open(archive, 'rb') as f:
            f.seek(info.header_offset)
            local = f.read(30)
            name_length, extra_length = struct.unpack('<HH', local[26:30])
            f.seek(info.header_offset + 30 + name_length + extra_length)
            stored = f.read(info.compress_size)
    mtime = int(time.mktime(info.date_time + (0, 0, -1)))
    if raw[:4] != b'\x1f\x8b\x08\x00':
        problems.append('header starts %s' % raw[:4].hex())
    if struct.unpack('<I', raw[4:8])[0] != mtime & 0xffffffff:
        problems.append('mtime %d, expected %d' % (struct.unpack('<I', raw[4:8])[0], mtime))
    if raw[8:10] != b'\0\0':
        problems.append('xfl/os %s' % raw[8:10].hex())
    if raw[10:-8] != stored:
        problems.append('deflate data differs from the stored data')
    crc, size = struct.unpack('<II', raw[-8:])
    if crc != zlib.crc32(data):
        problems.append('trailer crc %08x, zlib.crc32 %08x' % (crc, zlib.crc32(data)))
    if size != len(data) & 0xffffffff:
        problems.append('trailer size %d, expected %d' % (size, len(data)))
    try:
        if gzip.GzipFile(fileobj=io.BytesIO(raw)).read() != data:
            problems.append('gzip inflates to other bytes')
    except Exception as e:  # noqa: BLE001 - any failure is the finding
        problems.append('gzip: %s' % e)
    print('\n'.join(problems) if problems else 'ok')


TABLES = {
    'fr': ({'title': 'Titre', 'quote': 'il a dit "oui" \\ non', 'accent': 'D\u00e9j\u00e0 vu',
            'emoji': 'caf\u00e9 \U0001F600', 'tab': 'a\tb', 'count': 3, 'flag': True,
            'nested': {'inner': 'dedans'}}, True),
    'fr-CA': ({'title': 'Titre canadien', 'only': 'seulement ici \u2603'}, False),
}


def tables(folder):
    os.makedirs(os.path.join(folder, 'locale'), exist_ok=True)
    for name, (table, ascii_only) in TABLES.items():
        extension = '.json' if ascii_only else '.yaml'
        with open(os.path.join(folder, 'locale', name + extension), 'w', encoding='utf-8') as f:
            json.dump(table, f, ensure_ascii=ascii_only, indent=2)
        for key, value in table.items():
            if isinstance(value, str):
                print('%s\t%s\t%s' % (name, key.encode().hex(), value.encode().hex()))
    with open(os.path.join(folder, 'locale', 'broken.json'), 'w') as f:
        f.write(json.dumps({'first': 'kept', 'second': 'lost'})[:-12])


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    command = sys.argv[1]
    if command == 'zip':
        write_zip(sys.argv[2])
    elif command == 'container':
        make_container(sys.argv[2:])
    elif command == 'tables':
        tables(sys.argv[2])
    elif command == 'gzcheck':
        gzcheck(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == '__main__':
    main()
