"""Data-store blocks and carriers for the data-store tests.

  datastore_fixture.py blocks DIR
      Writes DIR/NAME.area (an area holding a block, or a broken one) and,
      when the block is valid, DIR/NAME.expect (its payload) for each case.
  datastore_fixture.py pe IN OUT BLOCK
      Copies the signed PE file IN to OUT with BLOCK appended to its
      certificate table's entry, which grows with the directory entry.

Blocks follow the format: "QVXDATASTORE" and text (version 1), or "QVXDS",
a version digit, the area size in KiB (16 bits), the payload length (32
bits), for version '3' the inflated length (32 bits), the CRC-32 (zlib.crc32
over the header with the CRC zeroed and the whole area) and the area; all
big-endian.
"""
import gzip
import os
import random
import struct
import sys
import zlib


def block(version, payload, area_kib=None, length=None, inflated=0, crc=None, area_bytes=None):
    """A "QVXDS" block; the area is the payload padded to whole KiB, or
    area_bytes bytes of it when given (to cut the block short)."""
    if area_kib is None:
        area_kib = max(1, (len(payload) + 1023) // 1024)
    length = len(payload) if length is None else length
    area = payload + bytes(range(256)) * (area_kib * 4)
    area = area[:area_kib * 1024]
    head = b'QVXDS' + version + struct.pack('>HI', area_kib, length)
    if version == b'3':
        head += struct.pack('>I', inflated)
    if crc is None:
        crc = zlib.crc32(head + b'\0\0\0\0' + area)
    if area_bytes is not None:
        area = area[:area_bytes]
    return head + struct.pack('>I', crc) + area


def blocks(out):
    rnd = random.Random(23)
    data = bytes(rnd.getrandbits(8) for _ in range(1024))
    text = b'{"config": "signed text"}'
    document = b''.join(b'line %05d of the configuration\n' % i for i in range(600))
    zlibbed = zlib.compress(document, 9)
    gzipped = gzip.compress(document)
    junk = b'\x7fjunk before the block\0'
    cases = {
        # name: (area bytes, expected payload or None)
        'v1': (junk + b'QVXDATASTORE' + text + b'\0after the text', text),
        'v1-long': (b'QVXDATASTORE' + b'x' * 5000, b'x' * 4096),
        'v1-area-end': (junk + b'QVXDATASTORE' + b'y' * 100, b'y' * 100),
        'v1-and-v2': (block(b'2', data) + b'QVXDATASTORE' + text + b'\0', text),
        'v1-digit': (junk + block(b'1', text), text),
        'v2-full': (block(b'2', data), data),
        'v2-too-long': (block(b'2', data, length=1025), None),
        'v2-empty': (block(b'2', b''), b''),
        'v3-stored': (block(b'3', zlibbed), zlibbed),
        'v3-zlib': (junk + block(b'3', zlibbed, inflated=len(document)), document),
        'v3-gzip': (block(b'3', gzipped, inflated=len(document)), document),
        'v3-truncated': (block(b'3', zlibbed[:len(zlibbed) // 2], inflated=len(document)), None),
        'v3-ends-early': (block(b'3', zlibbed, inflated=len(document) + 10), None),
        'v3-runs-over': (block(b'3', zlibbed, inflated=len(document) - 10), None),
        'v3-not-deflate': (block(b'3', data, inflated=4096), None),
        'v3-4gib': (block(b'3', zlibbed, inflated=0xffffffff), None),
        'v2-4gib': (block(b'2', text, length=0xffffffff, area_kib=0xffff, area_bytes=2000), None),
        'v2-past-end': (block(b'2', text, area_kib=2, area_bytes=1500), None),
        'v2-huge-area': (block(b'2', text, area_kib=0xffff, area_bytes=2000), None),
        'bad-crc': (block(b'2', text, crc=0x12345678), None),
        'version-4': (block(b'4', text), None),
        'header-cut': (junk + b'QVXDS2\0', None),
        'no-magic': (junk * 10, None),
    }
    for name, (area, expect) in cases.items():
        with open(os.path.join(out, name + '.area'), 'wb') as f:
            f.write(area)
        if expect is not None:
            with open(os.path.join(out, name + '.expect'), 'wb') as f:
                f.write(expect)
    # What the CRC message must name for the bad block.
    good = block(b'2', text)
    with open(os.path.join(out, 'bad-crc.crc'), 'w') as f:
        f.write('0x%08x != 0x%08x' % (0x12345678, struct.unpack('>I', good[12:16])[0]))


def pe(source, target, store):
    with open(source, 'rb') as f:
        image = bytearray(f.read())
    with open(store, 'rb') as f:
        data = f.read()
    nt = struct.unpack_from('<I', image, 60)[0]
    magic = struct.unpack_from('<H', image, nt + 24)[0]
    entry = nt + 24 + (144 if magic == 0x20b else 128)
    at, size = struct.unpack_from('<II', image, entry)
    assert at and at + size == len(image), 'the certificate table must end the file'
    length = struct.unpack_from('<I', image, at)[0]
    assert length == size, 'one certificate entry'
    # Packaging puts the block after the signature, inside the one entry of
    # the table (verifiers read the signature's DER and skip what follows),
    # and keeps the entry 8-byte aligned.
    image += data
    image += b'\0' * (-len(image) % 8)
    struct.pack_into('<I', image, at, len(image) - at)
    struct.pack_into('<I', image, entry + 4, len(image) - at)
    with open(target, 'wb') as f:
        f.write(image)


if __name__ == '__main__':
    if sys.argv[1] == 'blocks':
        blocks(sys.argv[2])
    elif sys.argv[1] == 'pe':
        pe(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit('unknown command ' + sys.argv[1])
