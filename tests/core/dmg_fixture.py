"""A disk image (UDIF) for the disk-image tests.

  dmg_fixture.py OUT.dmg PARTITION STORE OFFSET_SHIFT

The data fork is PARTITION's bytes as one raw partition (padded to whole
sectors), described by a "blkx" property list (plistlib) with one "mish"
block. STORE's bytes lie at offset 1000, before the data fork, and the
"koly" trailer names them in its reserved area (offset at byte 296, length
at 304). OFFSET_SHIFT is added to the stored offset (to make a trailer that
points elsewhere).
"""
import plistlib
import struct
import sys
import uuid

out, partition_path, store_path, shift = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with open(partition_path, 'rb') as f:
    partition = f.read()
with open(store_path, 'rb') as f:
    store = f.read()
partition += b'\0' * (-len(partition) % 512)
sectors = len(partition) // 512

RAW, END = 0x00000001, 0xffffffff
mish = struct.pack('>4sIQQQII', b'mish', 1, 0, sectors, 0, 0x208, 0) + b'\0' * 24
mish += struct.pack('>II', 0, 0) + b'\0' * 128  # no checksum
chunks = [(RAW, 0, sectors, 0, len(partition)), (END, sectors, 0, len(partition), 0)]
mish += struct.pack('>I', len(chunks))
for kind, first, count, offset, length in chunks:
    mish += struct.pack('>IIQQQQ', kind, 0, first, count, offset, length)

plist = plistlib.dumps({'resource-fork': {'blkx': [{
    'Attributes': '0x0050', 'CFName': 'disk image (raw : 1)', 'Data': mish, 'ID': '1',
    'Name': 'disk image (raw : 1)'}]}})

# The store comes first and the data fork after it, where its offset says.
store_at = 1000
fork_at = store_at + len(store)
xml_at = fork_at + len(partition)
koly = struct.pack('>4sIIIQQQQQII16s', b'koly', 4, 512, 1, 0, fork_at, len(partition), 0, 0, 1, 1,
                   uuid.uuid4().bytes)
koly += struct.pack('>II', 0, 0) + b'\0' * 128   # data checksum: none
koly += struct.pack('>QQ', xml_at, len(plist))    # at 216
koly += b'\0' * (296 - len(koly))
koly += struct.pack('>QQ', store_at + shift, len(store))  # the data store, in the reserved area
koly += b'\0' * (352 - len(koly))
koly += struct.pack('>II', 0, 0) + b'\0' * 128   # master checksum: none
koly += struct.pack('>IQ', 1, sectors)
koly += b'\0' * (512 - len(koly))
assert len(koly) == 512
with open(out, 'wb') as f:
    f.write(b'\x5a' * store_at + store + partition + plist + koly)
