#!/usr/bin/python3
"""Checks one crash's files independently of the program's own code.

usage: crashreport_oracle.py REPORT.json DUMP.dmp PROGRAM SIGNAL THREADS

The report must be a JSON array whose last element is the crash event, its
"minidump" the standard Base64 of the dump file; the dump must be a minidump
with the crashed threads, the exception (signal), the program among its
modules with the build id that readelf reads from the file, and the Linux
maps and auxv streams. Prints "ok" or one problem a line.
"""
import base64, json, re, struct, subprocess, sys

report_path, dump_path, program, signal, threads = sys.argv[1:6]
problems = []
report = json.load(open(report_path, encoding='utf-8'))
dump = open(dump_path, 'rb').read()

if not isinstance(report, list) or not report:
    sys.exit('report is not a non-empty array')
crash = report[-1]
if crash.get('event') != 'CrashDump' or crash.get('format') != 'Native':
    problems.append('last element is not the native crash event')
order = [k for k in crash if k in ('event', 'format', 'session', 'appVersion', 'os', 'osVersion', 'minidump')]
if order != ['event', 'format', 'session', 'appVersion', 'os', 'osVersion', 'minidump']:
    problems.append('crash event keys out of order: %s' % order)
text = crash.get('minidump', '')
if '\n' in text or base64.b64decode(text, validate=True) != dump:
    problems.append('minidump is not the Base64 of the dump file')

signature, version, count, directory_rva = struct.unpack_from('<IIII', dump, 0)
if signature != 0x504d444d or version & 0xffff != 0xa793:
    sys.exit('not a minidump')
streams = {}
for i in range(count):
    kind, size, rva = struct.unpack_from('<III', dump, directory_rva + 12 * i)
    streams[kind] = dump[rva:rva + size]
for kind, name in [(3, 'threads'), (4, 'modules'), (5, 'memory'), (6, 'exception'), (7, 'system'),
                   (0x47670008, 'auxv'), (0x47670009, 'maps')]:
    if kind not in streams:
        problems.append('no %s stream' % name)

thread_ids = []
if 3 in streams:
    (n,) = struct.unpack_from('<I', streams[3])
    for i in range(n):
        tid, = struct.unpack_from('<I', streams[3], 4 + 48 * i)
        start, size, rva = struct.unpack_from('<QII', streams[3], 4 + 48 * i + 24)
        if size == 0 or rva + size > len(dump):
            problems.append('thread %d has no stack' % tid)
        thread_ids.append(tid)
    if n != int(threads):
        problems.append('%d threads, expected %s' % (n, threads))
if 6 in streams:
    tid, _, code = struct.unpack_from('<III', streams[6])
    if tid not in thread_ids:
        problems.append('exception thread %d not among the threads' % tid)
    if code != int(signal):
        problems.append('exception code %d, expected signal %s' % (code, signal))
if 7 in streams:
    arch, = struct.unpack_from('<H', streams[7])
    platform, = struct.unpack_from('<I', streams[7], 20)
    if arch != 9 or platform != 0x8201:
        problems.append('system info is not Linux x86_64')

if 4 in streams:
    readelf = subprocess.run(['readelf', '-n', program], capture_output=True, text=True).stdout
    expected = re.search(r'Build ID: ([0-9a-f]+)', readelf).group(1)
    (n,) = struct.unpack_from('<I', streams[4])
    found = None
    for i in range(n):
        at = 4 + 108 * i
        base, size = struct.unpack_from('<QI', streams[4], at)
        name_rva, = struct.unpack_from('<I', streams[4], at + 20)
        cv_size, cv_rva = struct.unpack_from('<II', streams[4], at + 76)
        length, = struct.unpack_from('<I', dump, name_rva)
        name = dump[name_rva + 4:name_rva + 4 + length].decode('utf-16-le')
        if name == program:
            cv = dump[cv_rva:cv_rva + cv_size]
            found = cv[4:].hex() if cv[:4] == b'LEpB' else ''
    if found is None:
        problems.append('program not among the modules')
    elif found != expected:
        problems.append('build id %r, readelf says %r' % (found, expected))

if 0x47670009 in streams and program.encode() not in streams[0x47670009]:
    problems.append('maps stream does not name the program')

print('\n'.join(problems) if problems else 'ok')
