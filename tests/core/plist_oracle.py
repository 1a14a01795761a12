#!/usr/bin/python3
"""Oracle for the property-list differential test (python's plistlib).

  plist_oracle.py generate DIR   writes DIR/<name>.bin and DIR/<name>.xml,
                                 made by plistlib from a table of values and
                                 from random trees
  plist_oracle.py compare DIR    for every DIR/<file>.dump (the tree the C++
                                 side loaded from <file>) checks it against
                                 plistlib's reading of <file>, and checks
                                 DIR/<file>.out (the C++ side's saved XML)
                                 read back by plistlib

A dump has one line per item: depth, kind, key in hex (or -), text in hex (or
-); "=" is the empty key. A file the C++ side refused has <file>.failed.
Dates load as text ("2001-01-01T00:00:00.000Z") and save as whole seconds.
"""

import datetime
import glob
import math
import os
import plistlib
import random
import struct

import oracle_util

EPOCH = datetime.datetime(1970, 1, 1)


def table():
    deep = 'leaf'
    for i in range(16):
        deep = {'level%d' % i: [deep]} if i % 2 else [deep, i]
    return {
        'simple': {'a': 'b'},
        'ints': {'zero': 0, 'one': 1, 'b255': 255, 'b256': 256, 'w65535': 65535, 'w65536': 65536,
                 'i2_31': 2 ** 31, 'i2_32': 2 ** 32, 'max': 2 ** 63 - 1, 'minus': -1, 'min': -2 ** 63},
        'reals': [0.0, -0.0, 3.14159265, 1e300, 5e-324, 0.1, 1.7e12, 123456789.123456789,
                  float('inf'), float('-inf'), -2.5e-10],
        'strings': ['', 'ascii', '\u00e9t\u00e9', '\u4e2d\u6587', '\U0001F600 smile', 'a & b < c > d "q" \'s\'',
                    ' lead and trail ', 'line1\nline2\n', 'tab\there', '   ', ']]>', '<![CDATA[x]]>',
                    '<!-- not a comment -->', '2001-01-01T00:00:00Z'],
        'data': [b'', b'\x00\x01\xff', bytes(range(256)), b'x' * 1000],
        'dates': [datetime.datetime(2001, 1, 1), datetime.datetime(1960, 5, 6, 7, 8, 9),
                  datetime.datetime(2038, 1, 19, 3, 14, 8), datetime.datetime(9999, 12, 31, 23, 59, 59),
                  datetime.datetime(1970, 1, 1)],
        'bools': {'t': True, 'f': False, 'list': [True, False, True]},
        'empties': {'array': [], 'dict': {}, 'nested': [[], {}, [[]]]},
        'keys': {'': 'empty key', 'key with space': 1, '\u00fc': 2, '&<>"': 3, 'z': 4, 'A': 5, 'a': 6},
        'toparray': [1, 'two', 3.0, {'four': 4}],
        'deep': {'deep': deep},
        'shared': {'k%d' % i: 'same value' for i in range(50)},
        'big': {'items': [{'name': 'item%d' % i, 'size': i * 1000, 'ok': i % 2 == 0} for i in range(1000)]},
        'mixed': {'files': [{'path': 'data/a.pak', 'size': 1048576, 'sha': b'\x12\x34' * 10,
                             'when': datetime.datetime(2020, 2, 29, 12, 0, 0), 'ratio': 0.75}]},
    }


def random_text(rng):
    out = []
    for _ in range(rng.randrange(0, 10)):
        pick = rng.random()
        if pick < 0.6:
            out.append(chr(rng.randrange(0x20, 0x7F)))
        elif pick < 0.7:
            out.append(rng.choice('\t\n &<>"\''))
        elif pick < 0.9:
            c = rng.randrange(0xA0, 0xFFFE)
            while 0xD800 <= c <= 0xDFFF:
                c = rng.randrange(0xA0, 0xFFFE)
            out.append(chr(c))
        else:
            out.append(chr(rng.randrange(0x10000, 0x110000)))
    return ''.join(out)


def random_value(rng, depth):
    pick = rng.randrange(10 if depth < 6 else 7)
    if pick == 0:
        return rng.random() < 0.5
    if pick == 1:
        return rng.choice([rng.randrange(-2 ** 63, 2 ** 63), rng.randrange(0, 300), -rng.randrange(1, 70000)])
    if pick == 2:
        return rng.choice([rng.random() * 10 ** rng.randrange(-20, 20), -rng.random(), float(rng.randrange(100))])
    if pick in (3, 4):
        return random_text(rng)
    if pick == 5:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
    if pick == 6:
        return EPOCH + datetime.timedelta(seconds=rng.randrange(-2 ** 31, 2 ** 33))
    if pick == 7:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))}


def generate(directory):
    cases = table()
    rng = random.Random(1234)
    for i in range(40):
        cases['random%02d' % i] = {random_text(rng): random_value(rng, 0) for _ in range(rng.randrange(1, 6))}
    for name, value in cases.items():
        with open(os.path.join(directory, name + '.xml'), 'wb') as f:
            f.write(plistlib.dumps(value, fmt=plistlib.FMT_XML))
        # Unsorted keys check that the reader sorts them itself.
        with open(os.path.join(directory, name + '.bin'), 'wb') as f:
            f.write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False))


def parse_dump(text):
    """The dumped tree as python values, with the C++ kinds kept apart."""
    root = []
    stack = [(root, 'list')]
    for depth, kind, key, raw in oracle_util.dump_lines(text, 'surrogateescape'):
        del stack[depth + 1:]
        raw = b'' if raw is None else raw
        text_value = raw.decode('utf-8', 'surrogateescape')
        if kind == 1:
            v = None
        elif kind == 2:
            v = text_value == 'true'
        elif kind == 3:
            v = int(text_value)
        elif kind == 4:
            v = float('nan') if text_value == 'null' else float(text_value)
        elif kind == 5:
            v = text_value
        elif kind == 0:
            v = raw
        elif kind == 6:
            v = []
        else:
            v = {}
        container, ckind = stack[-1]
        if ckind == 'list':
            container.append(v)
        else:
            container.setdefault(key, v)  # repeated keys: the first stays
        if kind in (6, 7):
            stack.append((v, 'list' if kind == 6 else 'dict'))
    return root


def date_text(d, fraction=True):
    if fraction:
        return d.strftime('%Y-%m-%dT%H:%M:%S.') + '%03d' % (d.microsecond // 1000) + 'Z'
    return '%04d-%02d-%02dT%02d:%02d:%02dZ' % (d.year, d.month, d.day, d.hour, d.minute, d.second)


def normal(value, whole_seconds=False):
    """Dates become the text the C++ side gives them; floats compare by bits."""
    if isinstance(value, datetime.datetime):
        if whole_seconds:
            value = value.replace(microsecond=0)
        return date_text(value)
    if isinstance(value, bool):
        return ('bool', value)
    if isinstance(value, float):
        return ('nan',) if math.isnan(value) else ('float', struct.pack('>d', value))
    if isinstance(value, dict):
        return {k: normal(v, whole_seconds) for k, v in value.items()}
    if isinstance(value, list):
        return [normal(v, whole_seconds) for v in value]
    return value


def first_difference(a, b, path='$'):
    if type(a) is not type(b):
        return '%s: %r != %r' % (path, a, b)
    if isinstance(a, dict):
        if set(a) != set(b):
            return '%s: keys %r != %r' % (path, sorted(a), sorted(b))
        for k in a:
            d = first_difference(a[k], b[k], '%s.%r' % (path, k))
            if d:
                return d
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return '%s: %d entries != %d' % (path, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, '%s[%d]' % (path, i))
            if d:
                return d
        return None
    return None if a == b else '%s: %r != %r' % (path, a, b)


def compare(directory):
    problems = []
    checked = 0
    for source in sorted(glob.glob(os.path.join(directory, '*.bin')) + glob.glob(os.path.join(directory, '*.xml'))):
        name = os.path.basename(source)
        with open(source, 'rb') as f:
            expected = plistlib.loads(f.read())
        binary = source.endswith('.bin')
        if os.path.exists(source + '.failed'):
            problems.append('%s: refused by the C++ reader' % name)
            continue
        with open(source + '.dump', 'rb') as f:
            dump = parse_dump(f.read().decode('ascii'))
        checked += 1
        if len(dump) != 1:
            problems.append('%s: %d root items' % (name, len(dump)))
            continue
        d = first_difference(normal(expected), normal(dump[0]))
        if d:
            problems.append('%s: loaded %s' % (name, d))
        out = source + '.out'
        if not os.path.exists(out):
            problems.append('%s: not saved' % name)
            continue
        with open(out, 'rb') as f:
            saved = f.read()
        try:
            again = plistlib.loads(saved, fmt=plistlib.FMT_XML)
        except Exception as e:  # noqa: BLE001 - any parse failure is the finding
            problems.append('%s: saved XML not readable: %s' % (name, e))
            continue
        d = first_difference(normal(expected, True), normal(again, True))
        if d:
            problems.append('%s: saved %s' % (name, d))
        if not binary:
            # The same layout as plistlib's for the format's fixed parts.
            if not saved.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC '):
                problems.append('%s: saved header %r' % (name, saved[:80]))
    return oracle_util.report(problems, checked)


if __name__ == '__main__':
    oracle_util.main(__doc__, generate, compare)
