#!/usr/bin/env python3
"""Reads a network log strictly: UTF-8 that must decode, JSON objects that
must not repeat a member. Prints the number of entries, or the problem."""

import json
import sys


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate member in %r" % keys)
    return dict(pairs)


def main(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", errors="strict")
    doc = json.loads(text, object_pairs_hook=no_duplicates)
    print(len(doc["log"]["entries"]))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1]))
    except Exception as e:  # noqa: BLE001 - the message is the answer
        print("invalid: %s" % e)
        sys.exit(1)
