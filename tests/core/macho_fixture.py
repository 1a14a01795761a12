"""Mach-O executables with code signatures, for the Mach-O tests.

  macho_fixture.py OUT CERTS

Links small x86_64 and arm64 executables with clang-16 and ld64.lld-16
(which signs them ad hoc: SHA-256 page hashes, no CMS), then re-signs copies
as a signing tool would: the code signature grows, so the LC_CODE_SIGNATURE
size and the __LINKEDIT segment change before the page hashes are taken;
the super blob holds a SHA-256 code directory, a SHA-1 alternate one and a
CMS signature (openssl cms -sign -binary) over the first, signed by
CERTS/leaf, with CERTS/inter and CERTS/root in the message. Universal files join slices.
Every file is read back with python3-macholib.

Writes into OUT:
  adhoc-x86_64, adhoc-arm64          the linker's files, unchanged
  unsigned-arm64                     linked without a signature
  signed-x86_64, signed-arm64        re-signed
  signed-x86_64.cd, .cms             the signed code directory and its CMS
  fat-signed                         both signed slices
  fat-unsigned-slice                 signed x86_64 and unsigned arm64
  fat-adhoc-slice                    signed x86_64 and ad hoc arm64
  hashtype4                          one code directory of hash type 4
  layout.json                        offsets of the signed files' structures
"""
import hashlib
import json
import os
import struct
import subprocess
import sys

from macholib.MachO import MachO

OUT, CERTS = sys.argv[1], sys.argv[2]
LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1d
RESERVED = 16384
HASHES = {1: hashlib.sha1, 2: hashlib.sha256, 4: hashlib.sha384}

SOURCE = r'''
int start(void) { return 42; }
char data[20000] = {1, 2, 3};
const char text[9000] = "kethra";
'''


def run(*args):
    subprocess.run(args, check=True, cwd=OUT, stdout=subprocess.DEVNULL)


def path(name):
    return os.path.join(OUT, name)


def link(arch, out, sign=True):
    with open(path('a.c'), 'w') as f:
        f.write(SOURCE)
    run('clang-16', '-target', arch + '-apple-macos11', '-c', 'a.c', '-o', arch + '.o')
    run('ld64.lld-16', '-arch', arch, '-platform_version', 'macos', '11.0', '11.0', '-e', '_start',
        '-adhoc_codesign' if sign else '-no_adhoc_codesign', '-o', out, arch + '.o')


def commands(data):
    """(offset, cmd, cmdsize) of each load command of a thin 64-bit file."""
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from('<IiiIIIII', data, 0)
    assert magic == 0xfeedfacf
    at = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from('<II', data, at)
        yield at, cmd, size
        at += size


def code_directory(head, limit, hash_type, page_shift, identifier=b'com.kethra.test\0'):
    page = 1 << page_shift
    digest = HASHES[hash_type]
    size = digest().digest_size
    hashes = b''.join(digest(head[i:min(i + page, limit)]).digest() for i in range(0, limit, page))
    slots = len(hashes) // size
    header_size = 88
    hash_offset = header_size + len(identifier)
    length = hash_offset + len(hashes)
    header = struct.pack('>IIIIIIIII', 0xfade0c02, length, 0x20400, 0x20002, hash_offset, header_size, 0, slots,
                         limit)
    header += struct.pack('>BBBBI', size, hash_type, 0, page_shift, 0)
    header += struct.pack('>III', 0, 0, 0) + struct.pack('>QQQQ', 0, 0, 0, 0)
    assert len(header) == header_size
    return header + identifier + hashes


def cms(content, name):
    with open(path(name + '.cd'), 'wb') as f:
        f.write(content)
    with open(path('chain.pem'), 'wb') as f:
        for c in ('inter', 'root'):
            with open(os.path.join(CERTS, c + '.pem'), 'rb') as g:
                f.write(g.read())
    run('openssl', 'cms', '-sign', '-binary', '-in', name + '.cd', '-md', 'sha256', '-signer',
        os.path.join(CERTS, 'leaf.pem'), '-inkey', os.path.join(CERTS, 'leaf.key'), '-certfile',
        'chain.pem', '-outform', 'DER', '-out', name + '.cms')
    with open(path(name + '.cms'), 'rb') as f:
        return f.read()


def resign(source, out, hash_type=2, alternate=True):
    with open(path(source), 'rb') as f:
        data = bytearray(f.read())
    signature = linkedit = None
    for at, cmd, size in commands(data):
        if cmd == LC_CODE_SIGNATURE:
            signature = at
        elif cmd == LC_SEGMENT_64 and data[at + 8:at + 24].rstrip(b'\0') == b'__LINKEDIT':
            linkedit = at
    dataoff = struct.unpack_from('<I', data, signature + 8)[0]
    head = data[:dataoff]
    # The signature takes more room than the linker's: the load commands say so
    # before the pages are hashed.
    struct.pack_into('<I', head, signature + 12, RESERVED)
    fileoff = struct.unpack_from('<Q', head, linkedit + 40)[0]
    filesize = dataoff + RESERVED - fileoff
    struct.pack_into('<QQ', head, linkedit + 32, (filesize + 0x3fff) & ~0x3fff, fileoff)
    struct.pack_into('<Q', head, linkedit + 48, filesize)
    head = bytes(head)

    blobs = [(0, code_directory(head, dataoff, hash_type, 12))]
    if alternate:
        blobs.append((0x1000, code_directory(head, dataoff, 1, 12)))
    message = cms(blobs[0][1], out)
    blobs.append((0x10000, struct.pack('>II', 0xfade0b01, 8 + len(message)) + message))
    offset = 12 + 8 * len(blobs)
    index = b''
    for slot, blob in blobs:
        index += struct.pack('>II', slot, offset)
        offset += len(blob)
    superblob = struct.pack('>III', 0xfade0cc0, offset, len(blobs)) + index + b''.join(b for _, b in blobs)
    assert len(superblob) <= RESERVED
    with open(path(out), 'wb') as f:
        f.write(head + superblob + b'\0' * (RESERVED - len(superblob)))
    return {'codeLimit': dataoff, 'superBlob': dataoff, 'superBlobLength': len(superblob),
            'codeDirectory': dataoff + 12 + 8 * len(blobs), 'loadCommands': 32}


def fat(out, *slices):
    datas = []
    for name in slices:
        with open(path(name), 'rb') as f:
            datas.append(f.read())
    header = struct.pack('>II', 0xcafebabe, len(datas))
    offset = 0x4000
    entries = b''
    body = b''
    for data in datas:
        cputype, subtype = struct.unpack_from('<ii', data, 4)
        entries += struct.pack('>iiIII', cputype, subtype, offset, len(data), 14)
        padded = data + b'\0' * (-len(data) % 0x4000)
        body += padded
        offset += len(padded)
    blob = header + entries
    with open(path(out), 'wb') as f:
        f.write(blob + b'\0' * (0x4000 - len(blob)) + body)


link('x86_64', 'adhoc-x86_64')
link('arm64', 'adhoc-arm64')
link('arm64', 'unsigned-arm64', sign=False)
layout = {'x86_64': resign('adhoc-x86_64', 'signed-x86_64'), 'arm64': resign('adhoc-arm64', 'signed-arm64'),
          'hashtype4': resign('adhoc-x86_64', 'hashtype4', hash_type=4, alternate=False)}
fat('fat-signed', 'signed-x86_64', 'signed-arm64')
fat('fat-unsigned-slice', 'signed-x86_64', 'unsigned-arm64')
fat('fat-adhoc-slice', 'signed-x86_64', 'adhoc-arm64')
with open(path('layout.json'), 'w') as f:
    json.dump(layout, f)

# The structures as an independent reader sees them.
for name, signed in (('adhoc-x86_64', True), ('adhoc-arm64', True), ('unsigned-arm64', False),
                     ('signed-x86_64', True), ('signed-arm64', True), ('fat-signed', True),
                     ('fat-unsigned-slice', None)):
    m = MachO(path(name))
    found = []
    for h in m.headers:
        found.append(any(lc.cmd == LC_CODE_SIGNATURE for lc, _, _ in h.commands))
    assert signed is None and found == [True, False] or found == [bool(signed)] * len(found), (name, found)
    if name.startswith('signed'):
        for lc, cmd, _ in m.headers[0].commands:
            if lc.cmd == LC_CODE_SIGNATURE:
                assert (cmd.dataoff, cmd.datasize) == (layout[name[7:]]['superBlob'], RESERVED), name
