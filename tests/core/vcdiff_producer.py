#!/usr/bin/python3
"""Turns a standard delta file (xdelta3 -e -S none -A -n) into the launcher's
window variant, one window per record, after decoding the standard delta on
its own (address caches included) and checking it rebuilds the target. The
conversion is scripts/vcdiff.py's, which the content commands use too.

  vcdiff_producer.py [--no-check] [--pieces INDEX,COUNT] SOURCE TARGET DELTA OUT

SOURCE may be "-" when the delta was made without one. OUT holds, per
window, little-endian: kind u8 (0 none, 1 source file, 2 target so far),
segment position u64, segment length u64, target length u64, window
length u32, window bytes. A JSON line of statistics goes to stdout.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import vcdiff  # noqa: E402


def main(argv):
    check = True
    pieces = None
    args = []
    i = 0
    while i < len(argv):
        if argv[i] == "--no-check":
            check = False
        elif argv[i] == "--pieces":
            i += 1
            pieces = tuple(int(x) for x in argv[i].split(","))
        else:
            args.append(argv[i])
        i += 1
    source_path, target_path, delta_path, out_path = args
    source = b"" if source_path == "-" else open(source_path, "rb").read()
    target = open(target_path, "rb").read() if check else None
    records, stats = vcdiff.to_variant(open(delta_path, "rb").read(), source, target, pieces)
    with open(out_path, "wb") as f:
        f.write(records)
    print(json.dumps(stats))


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except (ValueError, OSError) as e:
        print("vcdiff_producer: %s" % e, file=sys.stderr)
        sys.exit(1)
