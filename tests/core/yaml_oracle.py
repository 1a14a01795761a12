#!/usr/bin/python3
"""Oracle for the YAML differential test (PyYAML, safe loader and dumper).

  yaml_oracle.py generate DIR  writes documents made by PyYAML's dumper into
                               DIR/gen_<n>.yaml
  yaml_oracle.py check DIR     for every DIR/<name>.ours.json (the tree the C++
                               reader made of DIR/<name>.yaml) checks that
                               PyYAML reads <name>.yaml and <name>.out.yaml (the
                               C++ writer's output) as the same value.

In .ours.json numbers are {"n": text} so that their text reaches python;
numbers are compared by value.
"""

import os
import random
import re

import yaml

import oracle_util


def ours(value):
    if isinstance(value, dict) and set(value) == {"n"} and isinstance(value["n"], str):
        text = value["n"]
        try:
            return float(int(text, 0))
        except ValueError:
            return float(text)
    if isinstance(value, dict):
        return {k: ours(v) for k, v in value.items()}
    if isinstance(value, list):
        return [ours(v) for v in value]
    return value


def private(key):
    # A Dictionary takes keys that begin with "." or "#" as private ones.
    return "." + key[1:] if key[:1] in (".", "#") else key


def normal(value):
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, dict):
        return {private(str(k)): normal(v) for k, v in value.items()}
    if isinstance(value, list):
        return [normal(v) for v in value]
    raise TypeError(type(value))


WORDS = ["plain", "true", "null", "42", "-7", "1.5", "yes", "a: b", "x #y", "#h", "- d", "*a", "&b", "'q'",
         '"dq"', "back\\slash", "tab\tin", " lead", "trail ", "", "[x]", "{y}", "...", "---", "@r", "%p",
         "\u00e9t\u00e9", "\U0001F600", "ends:", "0x1F", "1e3", "1E+3", "a,b", "~", "?", "!tag", "|", ">"]


def scalar(rng):
    pick = rng.random()
    if pick < 0.5:
        return rng.choice(WORDS) + (rng.choice(WORDS) if rng.random() < 0.3 else "")
    if pick < 0.65:
        return rng.randint(-10**12, 10**12)
    if pick < 0.8:
        # PyYAML writes 1e-05 as 1.0e-05 and reads it as a float; here an
        # exponent makes a String, so dotted exponents are left out.
        return rng.choice([0.5, -2.25, 0.00125, 3.0e+15, 123.456])
    if pick < 0.9:
        return rng.choice([True, False])
    return None


def value(rng, depth):
    if depth > 3 or rng.random() < 0.4:
        return scalar(rng)
    if rng.random() < 0.5:
        return [value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    keys = [rng.choice(WORDS) + str(i) for i in range(rng.randint(0, 4))]
    return {k: value(rng, depth + 1) for k in keys}


def generate(directory):
    rng = random.Random(10)
    n = 0
    while n < 60:
        doc = value(rng, 0)
        if not isinstance(doc, (list, dict)):
            doc = {"top": doc}
        text = yaml.safe_dump(doc, allow_unicode=True, width=1 << 30, default_flow_style=False)
        # Explicit "? " keys are outside the subset read here.
        if re.search(r"^[ -]*\? ", text, re.M):
            continue
        n += 1
        with open(os.path.join(directory, "gen_%d.yaml" % (n - 1)), "w", encoding="utf-8") as out:
            out.write(text)


def theirs(path):
    with open(path, encoding="utf-8") as f:
        return normal(yaml.safe_load(f.read()))


def check(directory):
    return oracle_util.check_ours(directory, (".yaml", ".out.yaml"), ours, theirs, "PyYAML", "documents",
                                  refused=yaml.YAMLError)


if __name__ == "__main__":
    oracle_util.main(__doc__, generate, check, "check")
