#!/usr/bin/python3
"""Oracle for the JSON differential test.

  json_oracle.py generate DIR   writes documents made by python's json into DIR
  json_oracle.py compare DIR    checks every DIR/<name>.dump (a tree written by
                                the C++ side) against DIR/<name>.json (the
                                python document, when present) and against
                                DIR/<name>.out.json and DIR/<name>.indented.json
                                (the C++ writer's output), all read by python;
                                and every DIR/<name>.scan (what an observer was
                                told, value by value) against DIR/<name>.json.

A dump has one line per item: depth, kind, key in hex (or -), text in hex (or -).
"""

import glob
import json
import math
import os
import random

import oracle_util

HAND_MADE = [
    '{"a": 1, "b": [true, false, null], "c": {"d": "e"}}',
    '[]',
    '{}',
    '[[], {}, [[[]]], {"x": {}}]',
    '"just a string"',
    '0',
    '-0',
    '-12.5e-3',
    '1E+2',
    '123456789012345678901234567890',
    '{"unicode": "\\u00e9\\u4e2d\\ud83d\\ude00\\uFFFE", "raw": "\u00e9\u4e2d\U0001F600"}',
    '{"esc": "\\"\\\\\\/\\b\\f\\n\\r\\t", "ctl": "\\u0001\\u001f\\u007f\\u0085\\u00a0"}',
    '{"": "", " ": " ", "k\\u0000z": "v\\u0000w"}',
    '  \n\t{ "spaced" :  [ 1 , 2 ] }  \n',
    '{"dup": 1, "dup": 2}',
    '[1e308, -1e-308, 5e-324, 0.1, 100, 1.50, 1.7e12, 9007199254740993]',
    '{"a\\\\b": 1, "c/d": "e\\\\f"}',
    '[' * 30 + ']' * 30,
    '{"files": [{"name": "data/a.pak", "size": 1048576, "pieces": ["0f1e", "2d3c"]}]}',
]


def random_text(rng):
    chars = []
    for _ in range(rng.randrange(0, 12)):
        pick = rng.random()
        if pick < 0.5:
            chars.append(chr(rng.randrange(0x20, 0x7F)))
        elif pick < 0.6:
            chars.append(chr(rng.randrange(0, 0x20)))
        elif pick < 0.65:
            chars.append(rng.choice('"\\/\x7f'))
        elif pick < 0.85:
            c = rng.randrange(0x80, 0x10000)
            while 0xD800 <= c <= 0xDFFF:
                c = rng.randrange(0x80, 0x10000)
            chars.append(chr(c))
        else:
            chars.append(chr(rng.randrange(0x10000, 0x110000)))
    return ''.join(chars)


def random_number(rng):
    pick = rng.random()
    if pick < 0.3:
        return rng.randrange(-2**70, 2**70)
    if pick < 0.5:
        return rng.randrange(-1000, 1000)
    if pick < 0.8:
        return rng.uniform(-1e6, 1e6)
    return rng.choice([0.0, -0.0, 1e300, -1e-300, 5e-324, 1.7976931348623157e308, 0.1, 1e12, 2.5e-5])


def random_value(rng, depth):
    pick = rng.random()
    if depth < 6 and pick < 0.2:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    if depth < 6 and pick < 0.4:
        return {random_text(rng).lstrip('#.') or 'k': random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))}
    if pick < 0.6:
        return random_text(rng)
    if pick < 0.8:
        return random_number(rng)
    return rng.choice([True, False, None])


def generate(directory):
    for i, text in enumerate(HAND_MADE):
        with open(os.path.join(directory, 'hand%03d.json' % i), 'wb') as f:
            f.write(text.encode('utf-8'))
    rng = random.Random(20240611)
    styles = [dict(), dict(ensure_ascii=False), dict(indent=2), dict(separators=(',', ':'), ensure_ascii=False)]
    for i in range(200):
        value = random_value(rng, 0)
        text = json.dumps(value, **styles[i % len(styles)])
        with open(os.path.join(directory, 'py%03d.json' % i), 'wb') as f:
            f.write(text.encode('utf-8'))


def norm(value):
    if isinstance(value, tuple) and value and value[0] == 'd':
        return ('d', [(k, norm(v)) for k, v in value[1]])
    if isinstance(value, list):
        return ('l', [norm(v) for v in value])
    if isinstance(value, bool):
        return ('b', value)
    if isinstance(value, (int, float)):
        try:
            return ('n', float(value))
        except OverflowError:
            return ('n', math.copysign(math.inf, value))
    if isinstance(value, str):
        return ('s', value)
    if value is None:
        return ('z',)
    raise ValueError('unexpected %r' % (value,))


def load_python(path):
    with open(path, 'rb') as f:
        data = f.read()
    # strict: our output must be valid UTF-8 and valid JSON
    text = data.decode('utf-8')
    return norm(json.loads(text, object_pairs_hook=lambda pairs: ('d', pairs)))


def load_dump(path):
    root = []
    stack = [('root', root)]
    with open(path, 'r') as f:
        for depth, kind, key, raw in oracle_util.dump_lines(f.read()):
            text = None if raw is None else raw.decode('utf-8')
            del stack[depth + 1:]
            if kind == 1:
                value = ('z',)
            elif kind == 2:
                value = ('b', text == 'true')
            elif kind in (3, 4):
                value = ('n', float(text))
            elif kind == 5:
                value = ('s', text or '')
            elif kind == 6:
                value = ('l', [])
            elif kind == 7:
                value = ('d', [])
            else:
                raise ValueError('item of kind %d in %s' % (kind, path))
            parent_kind, parent = stack[depth]
            if parent_kind == 'd':
                parent.append((key, value))
            else:
                parent.append(value)
            if kind in (6, 7):
                stack.append((value[0], value[1]))
    if len(root) != 1:
        raise ValueError('%s: root holds %d items' % (path, len(root)))
    return root[0]


def same(a, b):
    if a[0] != b[0]:
        return False
    if a[0] == 'n':
        return a[1] == b[1] or (math.isnan(a[1]) and math.isnan(b[1]))
    if a[0] == 'l':
        return len(a[1]) == len(b[1]) and all(same(x, y) for x, y in zip(a[1], b[1]))
    if a[0] == 'd':
        return len(a[1]) == len(b[1]) and all(k1 == k2 and same(v1, v2) for (k1, v1), (k2, v2) in zip(a[1], b[1]))
    return a == b


KINDS = {'s': 1, 'n': 2, 'd': 3, 'l': 4, 'b': 5, 'z': 6}


def utf8(text):
    # A lone surrogate has no UTF-8 form: U+FFFD stands in for it.
    return ''.join('\ufffd' if 0xD800 <= ord(c) <= 0xDFFF else c for c in text).encode('utf-8')


def expected_listing(data):
    """What an observer-only read of a document reports, value by value:
    (path, kind, text); containers as they open, numbers as written."""
    literal = lambda text: ('n', text)  # noqa: E731
    value = json.loads(data.decode('utf-8'), object_pairs_hook=lambda pairs: ('d', pairs),
                       parse_int=literal, parse_float=literal)
    out = []

    def walk(value, components):
        path = b'\\'.join(components)
        if isinstance(value, tuple) and value[0] == 'd':
            out.append((path, 3, b''))
            for key, member in value[1]:
                walk(member, components + [utf8(key)])
        elif isinstance(value, list):
            out.append((path, 4, b''))
            for index, entry in enumerate(value):
                walk(entry, components + [str(index).encode()])
        elif isinstance(value, tuple):
            out.append((path, 2, value[1].encode()))
        elif isinstance(value, bool):
            out.append((path, 5, b'true' if value else b'false'))
        elif value is None:
            out.append((path, 6, b'null'))
        else:
            out.append((path, 1, utf8(value)))

    walk(value, [])
    return out


def check_listing(path, data):
    """The problems of DIR/<name>.scan against the document's own reading; a
    position is where the value's text starts when it is copied as read (for a
    string, consumed bytes less the decoded text's length)."""
    problems = []
    seen = []
    with open(path) as f:
        for line in f.read().splitlines():
            p, kind, text, position = line.split(' ')
            p = b'' if p == '-' else bytes.fromhex(p)
            text = b'' if text == '-' else bytes.fromhex(text)
            seen.append((p, int(kind), text))
            at, end = int(position), int(position) + len(text)
            if int(kind) in (2, 5, 6):
                good = data[at:end] == text
            elif int(kind) == 1:
                good = data[end - 1:end] == b'"'
            else:
                good = at > 0 and data[at - 1:at] in (b'{', b'[')
            if not good:
                problems.append('%s: %r at %d does not match the document' % (path, text, at))
    wanted = expected_listing(data)
    if seen != wanted:
        for k, (a, b) in enumerate(zip(seen, wanted)):
            if a != b:
                problems.append('%s: value %d is %r, python reads %r' % (path, k, a, b))
                break
        else:
            problems.append('%s: %d values, python reads %d' % (path, len(seen), len(wanted)))
    return problems


def compare(directory):
    failures = 0
    for scan in sorted(glob.glob(os.path.join(directory, '*.scan'))):
        with open(scan[:-len('.scan')] + '.json', 'rb') as f:
            problems = check_listing(scan, f.read())
        for problem in problems:
            print(problem)
        failures += len(problems)
    dumps = sorted(glob.glob(os.path.join(directory, '*.dump')))
    for dump in dumps:
        base = dump[:-len('.dump')]
        try:
            tree = load_dump(dump)
        except Exception as e:  # noqa: BLE001
            print('%s: bad dump: %s' % (dump, e))
            failures += 1
            continue
        for suffix in ('.json', '.out.json', '.indented.json'):
            path = base + suffix
            if not os.path.exists(path):
                continue
            try:
                value = load_python(path)
            except Exception as e:  # noqa: BLE001
                print('%s: python cannot read it: %s' % (path, e))
                failures += 1
                continue
            if not same(value, tree):
                print('%s: differs from the tree\n  python: %r\n  tree:   %r' % (path, value, tree))
                failures += 1
    print('%d dumps checked, %d failures' % (len(dumps), failures))
    return 1 if failures or not dumps else 0


if __name__ == '__main__':
    oracle_util.main(__doc__, generate, compare)
