"""The launcher's VCDIFF window variant, made from standard deltas (RFC 3284,
as "xdelta3 -e -S none -A -n" writes them).

The variant differs from a standard window: no file header, the header is
indicator, S, two free numbers (here the segment position and the target
length), delta indicator, the three section lengths, optional piece index and
count (indicator bit 0x08), then the sections; a RUN's byte follows its size
in the instruction section instead of sitting in the data section.

to_variant() decodes a standard delta on its own (address caches included),
optionally checks that it rebuilds the target, and gives one record per
window: little-endian kind u8 (0 none, 1 source file, 2 target so far),
segment position u64, segment length u64, target length u64, window length
u32, window bytes. rebase_window() moves a window's source segment to the
start of its source pieces.
"""

import struct

NOOP, ADD, RUN, COPY = 0, 1, 2, 3


def default_code_table():
    table = [((RUN, 0, 0), (NOOP, 0, 0))]
    table += [((ADD, s, 0), (NOOP, 0, 0)) for s in range(0, 18)]
    for mode in range(9):
        table.append(((COPY, 0, mode), (NOOP, 0, 0)))
        table += [((COPY, s, mode), (NOOP, 0, 0)) for s in range(4, 19)]
    for mode in range(6):
        for add in range(1, 5):
            for copy in range(4, 7):
                table.append(((ADD, add, 0), (COPY, copy, mode)))
    for mode in range(6, 9):
        for add in range(1, 5):
            table.append(((ADD, add, 0), (COPY, 4, mode)))
    for mode in range(9):
        table.append(((COPY, 4, mode), (ADD, 1, 0)))
    assert len(table) == 256
    return table


CODE_TABLE = default_code_table()


class Reader:
    def __init__(self, data, pos=0, end=None):
        self.data = data
        self.pos = pos
        self.end = len(data) if end is None else end

    def byte(self):
        if self.pos >= self.end:
            raise ValueError("truncated")
        b = self.data[self.pos]
        self.pos += 1
        return b

    def integer(self):
        value = 0
        for _ in range(10):
            b = self.byte()
            value = (value << 7) | (b & 0x7F)
            if not b & 0x80:
                return value
        raise ValueError("integer too long")

    def take(self, n):
        if self.pos + n > self.end:
            raise ValueError("section past end")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk


def encode_integer(value):
    assert value >= 0
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


class AddressCache:
    """RFC 3284 section 5.1, near 4 and same 3."""

    def __init__(self, addresses):
        self.near = [0] * 4
        self.next_near = 0
        self.same = [0] * (3 * 256)
        self.addresses = addresses

    def decode(self, here, mode):
        if mode == 0:
            address = self.addresses.integer()
        elif mode == 1:
            address = here - self.addresses.integer()
        elif 2 <= mode <= 5:
            address = self.near[mode - 2] + self.addresses.integer()
        elif 6 <= mode <= 8:
            address = self.same[(mode - 6) * 256 + self.addresses.byte()]
        else:
            raise ValueError("bad mode")
        if not 0 <= address < here:
            raise ValueError("address out of range")
        self.near[self.next_near] = address
        self.next_near = (self.next_near + 1) % 4
        self.same[address % 768] = address
        return address


class AddressEncoder:
    """The same cache, encoding side: each address in its shortest mode."""

    def __init__(self):
        self.near = [0] * 4
        self.next_near = 0
        self.same = [0] * (3 * 256)

    def encode(self, address, here):
        choices = [(0, encode_integer(address)), (1, encode_integer(here - address))]
        choices += [(2 + i, encode_integer(address - n)) for i, n in enumerate(self.near) if address >= n]
        if self.same[address % 768] == address:
            choices.append((6 + address % 768 // 256, bytes([address % 256])))
        best = min(choices, key=lambda c: len(c[1]))
        self.near[self.next_near] = address
        self.next_near = (self.next_near + 1) % 4
        self.same[address % 768] = address
        return best


def new_stats():
    return {"windows": 0, "kinds": [0, 0, 0, 0], "modes": [0] * 9, "source_copies": 0,
            "target_copies": 0, "overlapping_copies": 0, "target_windows": 0}


def convert_window(win, segment, check, stats):
    """Returns (variant instruction section, variant data section) and, when
    checking, the standard decoding of the window."""
    S = len(segment) if segment is not None else 0
    data = Reader(win["data"])
    inst = Reader(win["inst"])
    cache = AddressCache(Reader(win["addr"]))
    new_inst = bytearray()
    new_data = bytearray()
    out = bytearray()
    here = 0  # position within the target window
    while inst.pos < inst.end:
        opcode = inst.byte()
        new_inst.append(opcode)
        for kind, size, mode in CODE_TABLE[opcode]:
            if kind == NOOP:
                continue
            if size == 0:
                size = inst.integer()
                new_inst += encode_integer(size)
            stats["kinds"][kind] += 1
            if kind == ADD:
                chunk = data.take(size)
                new_data += chunk
                if check:
                    out += chunk
            elif kind == RUN:
                byte = data.byte()
                new_inst.append(byte)
                if check:
                    out += bytes([byte]) * size
            else:
                stats["modes"][mode] += 1
                address = cache.decode(S + here, mode)
                if address < S:
                    stats["source_copies"] += 1
                    if check:
                        if address + size > S:
                            raise ValueError("source copy past segment")
                        out += segment[address:address + size]
                else:
                    stats["target_copies"] += 1
                    if check:
                        at = address - S
                        if at + size > len(out):
                            stats["overlapping_copies"] += 1
                            for i in range(size):
                                out.append(out[at + i])
                        else:
                            out += out[at:at + size]
            here += size
    if data.pos != data.end or cache.addresses.pos != cache.addresses.end:
        raise ValueError("sections not used up")
    if here != win["target_length"]:
        raise ValueError("window length mismatch")
    return bytes(new_inst), bytes(new_data), out


def to_variant(delta, source, target=None, pieces=None):
    """The records of a standard delta's windows in the variant, and the
    statistics. With target given, the delta must rebuild it. pieces: the
    (index, count) of the source pieces the windows name, or None."""
    check = target is not None
    r = Reader(delta)
    if r.take(4) != b"\xd6\xc3\xc4\x00":
        raise ValueError("not a standard delta")
    header = r.byte()
    if header & 0x03:
        raise ValueError("secondary compression or custom code table")
    if header & 0x04:
        r.take(r.integer())

    stats = new_stats()
    rebuilt = bytearray()
    records = bytearray()
    while r.pos < r.end:
        indicator = r.byte()
        kind = 0
        position = length = 0
        if indicator & 0x03:
            if indicator & 0x03 == 0x03:
                raise ValueError("both source and target window")
            kind = 1 if indicator & 0x01 else 2
            length = r.integer()
            position = r.integer()
        r.integer()  # length of the delta encoding
        target_length = r.integer()
        if r.byte() != 0:
            raise ValueError("compressed sections")
        data_length, inst_length, addr_length = r.integer(), r.integer(), r.integer()
        if indicator & 0x04:
            r.take(4)  # xdelta3's checksum
        win = {"data": r.take(data_length), "inst": r.take(inst_length), "addr": r.take(addr_length),
               "target_length": target_length}
        if kind == 1:
            segment = source[position:position + length]
        elif kind == 2:
            segment = bytes(rebuilt[position:position + length]) if check else b"\0" * length
            stats["target_windows"] += 1
        else:
            segment = None
        if kind and len(segment) != length:
            raise ValueError("segment outside its file")
        new_inst, new_data, out = convert_window(win, segment, check, stats)
        if check:
            rebuilt += out
        stats["windows"] += 1

        variant = bytearray([(indicator & 0x03) | (0x08 if pieces else 0)])
        for value in (length, position, target_length, 0, len(new_data), len(new_inst), addr_length):
            variant += encode_integer(value)
        if pieces:
            variant += encode_integer(pieces[0]) + encode_integer(pieces[1])
        variant += new_data + new_inst + win["addr"]
        records += struct.pack("<BQQQI", kind, position, length, target_length, len(variant)) + variant

    if check and bytes(rebuilt) != target:
        raise ValueError("the standard delta does not rebuild the target")
    return bytes(records), stats


def rebase_window(window, position):
    """The window with its source segment moved to the first byte of its
    source pieces. xdelta3 trims the segment to the bytes it copies, but the
    launcher reads a window's source from its first piece, so every address
    moves up by the segment's position and the addresses are encoded again."""
    r = Reader(window)
    indicator = r.byte()
    S, _position, target_length = r.integer(), r.integer(), r.integer()
    if r.integer() != 0:
        raise ValueError("compressed sections")
    data_length, inst_length, addr_length = r.integer(), r.integer(), r.integer()
    pieces = (r.integer(), r.integer()) if indicator & 0x08 else None
    data = Reader(r.take(data_length))
    inst = Reader(r.take(inst_length))
    cache = AddressCache(Reader(r.take(addr_length)))
    here = 0
    ops = []
    while inst.pos < inst.end:
        for kind, size, mode in CODE_TABLE[inst.byte()]:
            if kind == NOOP:
                continue
            if size == 0:
                size = inst.integer()
            if kind == ADD:
                ops.append((kind, size, data.take(size)))
            elif kind == RUN:
                ops.append((kind, size, inst.byte()))
            else:
                ops.append((kind, size, cache.decode(S + here, mode) + position))
            here += size
    S += position
    new_inst, new_data, new_addr = bytearray(), bytearray(), bytearray()
    addresses = AddressEncoder()
    here = 0
    for kind, size, value in ops:
        if kind == ADD:
            new_inst += bytes([1 + size]) if 1 <= size <= 17 else b"\x01" + encode_integer(size)
            new_data += value
        elif kind == RUN:
            new_inst += b"\x00" + encode_integer(size) + bytes([value])
        else:
            mode, address = addresses.encode(value, S + here)
            base = 19 + 16 * mode
            new_inst += bytes([base + size - 3]) if 4 <= size <= 18 else bytes([base]) + encode_integer(size)
            new_addr += address
        here += size
    out = bytearray([indicator])
    for v in (S, 0, target_length, 0, len(new_data), len(new_inst), len(new_addr)) + (pieces or ()):
        out += encode_integer(v)
    return bytes(out + new_data + new_inst + new_addr)
