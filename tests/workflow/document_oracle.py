#!/usr/bin/python3
"""Oracle for workflow documents: PyYAML (safe loader) or python's json.

  document_oracle.py yaml|json DOC OURS  exits 0 when DOC read by PyYAML or
                                         json is the value OURS (the JSON the
                                         C++ side wrote of the definitions it
                                         loaded from DOC), else prints both

Numbers compare as floats (the definitions keep no int/float distinction
that matters to a task); NaN equals NaN.
"""

import json
import math
import sys

import yaml


def normal(value):
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, (int, float)):
        return ("nan",) if math.isnan(value) else float(value)
    if isinstance(value, dict):
        return {str(k): normal(v) for k, v in value.items()}
    if isinstance(value, list):
        return [normal(v) for v in value]
    raise TypeError(type(value))


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("yaml", "json"):
        print(__doc__)
        return 2
    kind, doc, ours = sys.argv[1:]
    with open(doc, "rb") as f:
        data = f.read()
    theirs = yaml.safe_load(data) if kind == "yaml" else json.loads(data)
    with open(ours, "rb") as f:
        mine = json.loads(f.read())
    if normal(theirs) == normal(mine):
        return 0
    print("python:", json.dumps(theirs, sort_keys=True))
    print("ours:  ", json.dumps(mine, sort_keys=True))
    return 1


if __name__ == "__main__":
    sys.exit(main())
