"""Parts the python oracles of the C++ tests share (imported from their folder)."""

import glob
import json
import os
import sys


def main(doc, generate, compare, compare_verb='compare'):
    """The command line of a folder oracle: generate DIR or COMPARE_VERB DIR."""
    if len(sys.argv) != 3 or sys.argv[1] not in ('generate', compare_verb):
        print(doc)
        sys.exit(2)
    if sys.argv[1] == 'generate':
        generate(sys.argv[2])
        sys.exit(0)
    sys.exit(compare(sys.argv[2]))


def dump_lines(text, errors='strict'):
    """The items of a tree dump written by the C++ side.

    Each line is "depth kind key text", key and text in hex, "-" for none and
    "=" for the empty key. Yields (depth, kind, key, raw): key as text (None
    for no key), raw as bytes (None for no text).
    """
    for line in text.splitlines():
        depth, kind, key, value = line.split(' ')
        key = None if key == '-' else ('' if key == '=' else bytes.fromhex(key).decode('utf-8', errors))
        raw = None if value == '-' else bytes.fromhex(value)
        yield int(depth), int(kind), key, raw


def report(problems, checked):
    """Prints the problems and the count; the exit status of a compare."""
    for p in problems:
        print(p)
    print('%d files checked, %d problems' % (checked, len(problems)))
    return 1 if problems or checked == 0 else 0


def check_ours(directory, suffixes, load_ours, load_theirs, reader, noun, refused=()):
    """For every DIR/<name>.ours.json (the C++ reading of a file) checks that
    load_theirs reads DIR/<name><suffix> as the same value, for each suffix.
    reader names the python reader in messages; refused are the exceptions
    with which it rejects a file."""
    failures = 0
    names = sorted(glob.glob(os.path.join(directory, '*.ours.json')))
    for path in names:
        base = path[: -len('.ours.json')]
        with open(path, encoding='utf-8') as f:
            mine = load_ours(json.load(f))
        for suffix in suffixes:
            try:
                theirs = load_theirs(base + suffix)
            except refused as error:
                print('%s%s: %s refused it: %s' % (base, suffix, reader, error))
                failures += 1
                continue
            if theirs != mine:
                print('%s%s differs:\n  %s %r\n  %s %r' % (base, suffix, reader, theirs, 'ours'.ljust(len(reader)), mine))
                failures += 1
    print('checked %d %s, %d differences' % (len(names), noun, failures))
    return 1 if failures or not names else 0


def data(h):
    """Bytes from a hex word of a batch command; "-" is none."""
    return b'' if h == '-' else bytes.fromhex(h)


def serve(answer):
    """The loop of a batch oracle: one command a line on stdin, answer(words)
    printed on one line."""
    for line in sys.stdin:
        if line.strip():
            print(answer(line.split()))
