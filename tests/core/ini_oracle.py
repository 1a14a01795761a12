#!/usr/bin/python3
"""Oracle for the INI differential test (configparser.RawConfigParser with
keys kept as written and "=" as the only delimiter).

  ini_oracle.py generate DIR  writes files made by configparser into
                              DIR/gen_<n>.ini (UTF-8, or UTF-16 with a mark)
  ini_oracle.py check DIR     for every DIR/<name>.ours.json (sections the C++
                              reader made of DIR/<name>.ini) checks that
                              configparser reads <name>.ini and <name>.out.ini
                              (the C++ writer's output) as the same sections.
"""

import configparser
import os
import random

import oracle_util

CHARS = "abcXYZ019 _-.:/\\\u00e9\u4e2d\U0001F600;#\"'{}[]()"


def parser():
    p = configparser.RawConfigParser(delimiters=("=",), interpolation=None, strict=True)
    p.optionxform = str
    return p


def text(rng, first):
    while True:
        s = "".join(rng.choice(CHARS) for _ in range(rng.randint(1, 12))).strip()
        if s and not (first and s[0] in "#;[."):
            return s


def generate(directory):
    rng = random.Random(26)
    for n in range(30):
        p = parser()
        for s in range(rng.randint(1, 4)):
            name = text(rng, True).replace("]", "") or "s"
            if p.has_section(name):
                continue
            p.add_section(name)
            for _ in range(rng.randint(0, 5)):
                key = text(rng, True).replace("=", "")
                if key and key == key.strip():
                    p.set(name, key, text(rng, False))
        encoding = "utf-16" if n % 3 == 0 else "utf-8"
        with open(os.path.join(directory, "gen_%d.ini" % n), "w", encoding=encoding) as out:
            p.write(out, space_around_delimiters=False)


def sections(path):
    with open(path, "rb") as f:
        raw = f.read()
    encoding = "utf-16" if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else "utf-8-sig"
    p = parser()
    p.read_string(raw.decode(encoding))
    return {private(s): {private(k): v for k, v in p.items(s)} for s in p.sections()}


def private(key):
    # A Dictionary takes keys that begin with "." or "#" as private ones.
    return "." + key[1:] if key[:1] in (".", "#") else key


def check(directory):
    return oracle_util.check_ours(directory, (".ini", ".out.ini"), lambda mine: mine, sections, "configparser", "files")


if __name__ == "__main__":
    oracle_util.main(__doc__, generate, check, "check")
