"""Clients of the embedded web server's tests, all on 127.0.0.1.

  exchange PORT          cases on stdin (JSON list); each case is
                         {"send": [hex, ...], "shut_wr": bool, "timeout": s,
                         "read_limit": n}: one connection, the pieces sent
                         in turn, then everything read until the server
                         closes (or the time-out, or read_limit bytes).
                         Prints a JSON list of {"received": hex, "eof": bool,
                         "error": text}.
  strict PORT PATH N [HEADER ...]
                         N requests on one kept-alive connection through
                         http.client, which refuses malformed answers.
                         Prints a JSON list of {"status", "reason",
                         "headers", "body_length", "body_sha256"}.
  hold PORT N HEX [GO]   N connections at once, each sending HEX; prints
                         "ready OPEN" once the server has had a moment to
                         refuse some (OPEN = those still open), then waits
                         (up to 120 s) until the server has closed them all
                         and prints "closed"; with GO it keeps its end of
                         the sockets open until the file GO exists.
  slowread PORT PATH GO  asks for PATH, reads a little, prints "reading",
                         then stops reading until the file GO exists; then
                         reads to the end of the stream, or of the answer,
                         and prints "closed BYTES eof" (or "... whole").
  churn PORT N GO        opens N idle connections, prints "open", waits
                         for the file GO, closes them all, opens N new ones
                         at once and prints "refused K" (those the server
                         closed within a second).
  bigpost PORT HEX LIMIT sends HEX (a request head), then zero bytes of body
                         until an answer comes or LIMIT were sent; then reads
                         the answer to its end (or the stream's). Prints "SENT
                         ANSWER" (the body bytes sent, the answer in hex).
"""

import hashlib
import http.client
import json
import os
import select
import socket
import sys
import time


def connect(port):
    s = socket.create_connection(('127.0.0.1', port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def exchange(port):
    out = []
    for case in json.load(sys.stdin):
        start = time.monotonic()
        s = connect(port)
        error = ''
        try:
            for piece in case.get('send', []):
                s.sendall(bytes.fromhex(piece))
        except OSError as e:
            error = type(e).__name__
        if case.get('shut_wr'):
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        received = b''
        eof = False
        limit = case.get('read_limit', 1 << 30)
        s.settimeout(case.get('timeout', 20))
        try:
            while len(received) < limit:
                chunk = s.recv(1 << 20)
                if not chunk:
                    eof = True
                    break
                received += chunk
        except socket.timeout:
            pass
        except OSError as e:
            eof = True
            error = error or type(e).__name__
        s.close()
        out.append({'received': received.hex(), 'eof': eof, 'error': error,
                    'elapsed': round(time.monotonic() - start, 3)})
    print(json.dumps(out))


def strict(port, path, count, headers):
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
    out = []
    for _ in range(count):
        extra = dict(h.split(': ', 1) for h in headers)
        conn.request('GET', path, headers=extra)
        r = conn.getresponse()
        body = r.read()
        out.append({'status': r.status, 'reason': r.reason, 'version': r.version,
                    'headers': [[k, v] for k, v in r.getheaders()],
                    'body_length': len(body), 'body_sha256': hashlib.sha256(body).hexdigest()})
    conn.close()
    print(json.dumps(out))


def hold(port, count, data, go):
    sockets = []
    for _ in range(count):
        try:
            s = connect(port)
            s.sendall(data)
            sockets.append(s)
        except OSError:
            pass
    open_ = {s.fileno(): s for s in sockets}
    poller = select.poll()
    for fd in open_:
        poller.register(fd, select.POLLIN)

    def watch(seconds, until_empty):
        deadline = time.monotonic() + seconds
        while open_ and time.monotonic() < deadline:
            for fd, _ in poller.poll(100):
                try:
                    closed = not open_[fd].recv(65536)
                except OSError:
                    closed = True
                if closed:
                    poller.unregister(fd)
                    del open_[fd]
            if not until_empty and not open_:
                break

    # Let the server turn away what passes its limit.
    watch(2, False)
    print('ready %d' % len(open_), flush=True)
    watch(120, True)
    print('closed' if not open_ else 'open %d' % len(open_), flush=True)
    deadline = time.monotonic() + 120
    while go and time.monotonic() < deadline and not os.path.exists(go):
        time.sleep(0.05)
    for s in sockets:
        s.close()


def slowread(port, path, go):
    s = connect(port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(('GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n' % (path, port)).encode())
    first = s.recv(65536)
    got = len(first)
    # The whole answer, where its head (in the first piece) says how long.
    whole = None
    head_end = first.find(b'\r\n\r\n')
    for line in first[:head_end].split(b'\r\n'):
        if line.lower().startswith(b'content-length:'):
            whole = head_end + 4 + int(line.split(b':', 1)[1])
    print('reading', flush=True)
    # Stop reading until the test has seen the server give up.
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not os.path.exists(go):
        time.sleep(0.05)
    s.settimeout(20)
    eof = False
    try:
        while whole is None or got < whole:
            chunk = s.recv(1 << 20)
            if not chunk:
                eof = True
                break
            got += len(chunk)
    except OSError:
        eof = True
    print('closed %d %s' % (got, 'eof' if eof else 'whole'), flush=True)


def churn(port, count, go):
    first = [connect(port) for _ in range(count)]
    print('open', flush=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not os.path.exists(go):
        time.sleep(0.01)
    for s in first:
        s.close()
    second = []
    for _ in range(count):
        try:
            second.append(connect(port))
        except OSError:
            pass
    refused = count - len(second)
    deadline = time.monotonic() + 1
    open_ = list(second)
    while open_ and time.monotonic() < deadline:
        readable, _, _ = select.select(open_, [], [], 0.1)
        for s in readable:
            try:
                closed = not s.recv(1)
            except OSError:
                closed = True
            if closed:
                refused += 1
                open_.remove(s)
    print('refused %d' % refused, flush=True)
    for s in second:
        s.close()


def bigpost(port, head, limit):
    s = connect(port)
    s.setblocking(False)
    pending = head
    sent = 0
    answer = b''
    chunk = bytes(65536)
    answered = lambda: b'\r\n\r\n' in answer

    def complete():
        # The whole answer, by its length, also on a kept-alive connection.
        head, _, body = answer.partition(b'\r\n\r\n')
        for line in head.split(b'\r\n'):
            if line.lower().startswith(b'content-length:'):
                return answered() and len(body) >= int(line.split(b':', 1)[1])
        return False

    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not complete():
        sending = not answered() and (pending or sent < limit)
        readable, writable, _ = select.select([s], [s] if sending else [], [], 1.0)
        if readable:
            try:
                data = s.recv(65536)
            except BlockingIOError:
                data = None
            except OSError:
                break
            if data == b'':
                break
            if data:
                answer += data
        if writable and sending:
            try:
                if pending:
                    pending = pending[s.send(pending):]
                else:
                    sent += s.send(chunk[:min(len(chunk), limit - sent)])
            except BlockingIOError:
                pass
            except OSError:
                sending = False
    s.close()
    print('%d %s' % (sent, answer.hex()), flush=True)


def main():
    command, port = sys.argv[1], int(sys.argv[2])
    if command == 'exchange':
        exchange(port)
    elif command == 'strict':
        strict(port, sys.argv[3], int(sys.argv[4]), sys.argv[5:])
    elif command == 'hold':
        hold(port, int(sys.argv[3]), bytes.fromhex(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else '')
    elif command == 'slowread':
        slowread(port, sys.argv[3], sys.argv[4])
    elif command == 'churn':
        churn(port, int(sys.argv[3]), sys.argv[4])
    elif command == 'bigpost':
        bigpost(port, bytes.fromhex(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(2)


if __name__ == '__main__':
    main()
