#!/usr/bin/env python3
"""The merged document a loader should make, by python's own json and yaml:

  include_oracle.py FOLDER ENTRY OURS

Loads FOLDER/ENTRY (JSON, or YAML for .yaml/.yml), replaces its "include"
list by the documents it names (relative file names in FOLDER, a query
ignored, loaded the
same way first), merged in list order over the document: dictionaries merge
key by key, anything else is replaced. Compares the result with the JSON file
OURS; prints "same", or both documents, and exits 1 when they differ.
"""

import json
import os
import sys

import yaml


def load(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        data = f.read()
    if name.endswith((".yaml", ".yml")):
        document = yaml.safe_load(data)
    else:
        document = json.loads(data)
    includes = document.pop("include", []) if isinstance(document, dict) else []
    if isinstance(includes, str):
        includes = [includes]
    for child in includes:
        merge(document, load(folder, child.split("?")[0]))
    return document


def merge(target, source):
    for key, value in source.items():
        if isinstance(value, dict) and isinstance(target.get(key), dict):
            merge(target[key], value)
        else:
            target[key] = value


def main():
    folder, entry, ours = sys.argv[1:4]
    expected = load(folder, entry)
    with open(ours, "rb") as f:
        actual = json.loads(f.read())
    if actual == expected:
        print("same")
        return 0
    print("expected", json.dumps(expected, sort_keys=True))
    print("actual  ", json.dumps(actual, sort_keys=True))
    return 1


if __name__ == "__main__":
    sys.exit(main())
