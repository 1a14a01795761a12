#!/usr/bin/python3
"""Zip archives for the zip layer tests, written and read by python's zipfile.

  zip_fixture.py tree ARCHIVE LISTING       a tree of files, folders and links
  zip_fixture.py unflagged ARCHIVE LISTING  a UTF-8 name without the UTF-8 flag
  zip_fixture.py evil KIND ARCHIVE OUTSIDE  entries or links aiming at OUTSIDE
  zip_fixture.py read ARCHIVE               prints each entry as name<TAB>hex data
  zip_fixture.py many ARCHIVE COUNT SIZE    COUNT deflated files of SIZE bytes
  zip_fixture.py empty ARCHIVE              one empty file

The listing holds one line per expected path, sorted:
kind<TAB>octal mode<TAB>mtime or -<TAB>path<TAB>hex of the data or link text.
"""

import stat
import sys
import time
import zipfile

DATE = (2020, 5, 17, 12, 30, 44)


def info(name, mode, date=DATE, compress=zipfile.ZIP_DEFLATED):
    entry = zipfile.ZipInfo(name, date_time=date)
    entry.create_system = 3
    entry.external_attr = mode << 16
    if stat.S_ISDIR(mode):
        entry.external_attr |= 0x10
    entry.compress_type = compress
    return entry


def mtime(date):
    return int(time.mktime(date + (0, 0, -1)))


def tree(archive, listing):
    expected = {}

    def add(z, name, mode, data=b"", date=DATE, compress=zipfile.ZIP_DEFLATED, kind=None):
        z.writestr(info(name, mode, date, compress), data)
        kind = kind or ("dir" if stat.S_ISDIR(mode) else "link" if stat.S_ISLNK(mode) else "file")
        path = name.rstrip("/")
        expected[path] = (kind, "%o" % (mode & 0o777) if kind != "link" else "-", str(mtime(date)), data.hex())

    with zipfile.ZipFile(archive, "w") as z:
        add(z, "README.txt", 0o100644, b"read me\n" * 100)
        add(z, "stored.bin", 0o100600, bytes(range(256)) * 40, compress=zipfile.ZIP_STORED)
        add(z, "ro.txt", 0o100444, b"read only", compress=zipfile.ZIP_STORED)
        add(z, "bin/", 0o40755, date=(2019, 1, 2, 3, 4, 6))
        add(z, "bin/run.sh", 0o100755, b"#!/bin/sh\necho hi\n")
        add(z, "locked/", 0o40555, date=(2018, 7, 8, 9, 10, 12))
        add(z, "locked/inner.txt", 0o100640, b"inside a read-only folder")
        add(z, "donn\u00e9es/\u00e9t\u00e9.txt", 0o100644, "caf\u00e9".encode())
        add(z, "\u65e5\u672c/\u8a9e.bin", 0o100644, b"\x00\x01\x02", compress=zipfile.ZIP_STORED)
        add(z, "deep/er/file.txt", 0o100644, b"no folder entries above me")
        add(z, "bin/readme-link", 0o120777, b"../README.txt")
        add(z, "latest", 0o120777, "donn\u00e9es".encode())
    # Folders made only as parents have no entry of their own.
    for path in ("deep", "deep/er", "donn\u00e9es", "\u65e5\u672c"):
        expected.setdefault(path, ("dir", "-", "-", ""))
    write_listing(listing, expected)


def unflagged(archive, listing):
    name = "plain/\u00e9l\u00e8ve.txt"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr(info(name, 0o100644), b"utf-8 without the flag")
    data = bytearray(open(archive, "rb").read())
    # Clear bit 11 of the general-purpose flags in the local and central headers.
    for signature, offset in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        at = data.find(signature)
        assert at >= 0
        flags = int.from_bytes(data[at + offset:at + offset + 2], "little")
        assert flags & 0x800
        data[at + offset:at + offset + 2] = (flags & ~0x800).to_bytes(2, "little")
    open(archive, "wb").write(bytes(data))
    with zipfile.ZipFile(archive) as z:
        assert not z.infolist()[0].flag_bits & 0x800
    write_listing(listing, {"plain": ("dir", "-", "-", ""),
                            name: ("file", "644", str(mtime(DATE)), b"utf-8 without the flag".hex())})


def evil(kind, archive, outside):
    link = 0o120777
    entries = {
        "dotdot": [("ok.txt", 0o100644, b"fine"), ("../outside/evil.txt", 0o100644, b"evil")],
        "absolute": [("ok.txt", 0o100644, b"fine"), (outside + "/evil.txt", 0o100644, b"evil")],
        "chain": [("l1", link, b"l2"), ("l2", link, outside.encode()), ("l1/evil.txt", 0o100644, b"evil")],
        "relative": [("up", link, b"../outside"), ("up/evil.txt", 0o100644, b"evil")],
        # Inside as text, outside once the kernel follows a/b/d to the base.
        "kernel": [("a/b/", 0o40755, b""), ("a/b/d", link, b"../.."), ("esc", link, b"a/b/d/../.."),
                   ("esc/outside/evil.txt", 0o100644, b"evil")],
        # A dangling link that a later, harmless one turns into a way out.
        "late": [("l1", link, b"x/.."), ("x", link, b"."), ("l1/outside/evil.txt", 0o100644, b"evil")],
    }[kind]
    with zipfile.ZipFile(archive, "w") as z:
        for name, mode, data in entries:
            z.writestr(info(name, mode), data)


def many(archive, count, size):
    # Bytes that deflate poorly, so that extraction takes its time.
    block = bytes((i * 2654435761 >> 13) & 0xFF for i in range(65536))
    with zipfile.ZipFile(archive, "w") as z:
        for n in range(count):
            data = (block * (size // len(block) + 1))[:size]
            z.writestr(info("part%03d/file%03d.bin" % (n // 10, n), 0o100644), data)


def empty(archive):
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr(info("empty.txt", 0o100644), b"")


def read(archive):
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        for entry in z.infolist():
            print("%s\t%s" % (entry.filename, z.read(entry).hex()))


def write_listing(listing, expected):
    with open(listing, "w", encoding="utf-8") as f:
        for path in sorted(expected):
            kind, mode, when, data = expected[path]
            f.write("%s\t%s\t%s\t%s\t%s\n" % (kind, mode, when, path, data))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "tree":
        tree(sys.argv[2], sys.argv[3])
    elif command == "unflagged":
        unflagged(sys.argv[2], sys.argv[3])
    elif command == "evil":
        evil(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "many":
        many(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif command == "empty":
        empty(sys.argv[2])
    elif command == "read":
        read(sys.argv[2])
    else:
        sys.exit("unknown command " + command)
