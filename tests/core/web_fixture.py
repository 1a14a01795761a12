#!/usr/bin/env python3
"""A scripted HTTP/1.1 server on 127.0.0.1 for the web request tests, plain
or TLS with any certificate chain. It prints its port on the first line of
stdout and appends every byte it receives (after TLS) to --log.

Paths:
  /bytes/N       N bytes (byte i is (i * 7 + 3) % 251), with Range support
                 (206, or 416 "bytes */N"); ?norange=1 ignores Range and
                 sends no Accept-Ranges; ?cd=NAME adds a Content-Disposition
                 file name; ?lm=1 adds a Last-Modified date.
  /status/CODE   that status with a short text body.
  /redirect      ?to=URL&code=302: a redirect to URL.
  /continue      "100 Continue" first, then 200.
  /echo          the request as received, as the body.
  /cookies       a response with Set-Cookie headers.
  /gzip/N        N zero bytes gzip-encoded (Content-Encoding: gzip).
  /              200 "index".
  /badutf8       a header value and a text body that are not UTF-8.
  (/bytes ?shift=K moves the start the Content-Range names by K.)
"""

import argparse
import gzip
import socket
import ssl
import sys
import threading
import urllib.parse

LOCK = threading.Lock()


def pattern(start, end):
    return bytes((i * 7 + 3) % 251 for i in range(start, end))


def log_bytes(path, data):
    if not data:
        return
    with LOCK:
        with open(path, "ab") as f:
            f.write(data)


def read_request(conn, log_path, buffered):
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        log_bytes(log_path, chunk)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = (lines[0].split(" ") + ["", "", ""])[:3]
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0") or "0")
    expect = headers.get("expect", "").lower() == "100-continue"
    return (method, target, headers, head + b"\r\n\r\n", rest, length, expect), rest


def respond(conn, status, reason, headers, body, head_only=False):
    out = "HTTP/1.1 %d %s\r\n" % (status, reason)
    has_length = any(k.lower() == "content-length" for k, _ in headers)
    for name, value in headers:
        out += "%s: %s\r\n" % (name, value)
    if not has_length:
        out += "Content-Length: %d\r\n" % len(body)
    out += "\r\n"
    conn.sendall(out.encode("latin-1") + (b"" if head_only else body))


def handle_bytes(conn, size, query, headers, head_only):
    extra = []
    if "cd" in query:
        extra.append(("Content-Disposition", 'attachment; filename="%s"' % query["cd"][0]))
    if "lm" in query:
        extra.append(("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"))
    ranges = "norange" not in query
    if ranges:
        extra.append(("Accept-Ranges", "bytes"))
    wanted = headers.get("range", "")
    if ranges and wanted.startswith("bytes="):
        first, _, last = wanted[6:].partition("-")
        start = int(first)
        end = int(last) if last else size - 1
        if start >= size:
            respond(conn, 416, "Range Not Satisfiable", extra + [("Content-Range", "bytes */%d" % size)],
                    b"no such range", head_only)
            return
        end = min(end, size - 1)
        shown = start + int(query.get("shift", ["0"])[0])  # a server that answers another range
        respond(conn, 206, "Partial Content",
                extra + [("Content-Range", "bytes %d-%d/%d" % (shown, end, size))], pattern(start, end + 1),
                head_only)
        return
    respond(conn, 200, "OK", extra, pattern(0, size), head_only)


def handle(conn, args):
    buffered = b""
    while True:
        request, buffered = read_request(conn, args.log, buffered)
        if request is None:
            return
        method, target, headers, head, rest, length, expect = request
        if expect:
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = rest
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return
            log_bytes(args.log, chunk)
            body += chunk
        buffered = body[length:]
        body = body[:length]
        url = urllib.parse.urlsplit(target)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        head_only = method == "HEAD"
        if path.startswith("/bytes/"):
            handle_bytes(conn, int(path[7:]), query, headers, head_only)
        elif path.startswith("/status/"):
            code = int(path[8:])
            respond(conn, code, "Status", [("Content-Type", "text/plain")], b"status %d" % code, head_only)
        elif path == "/redirect":
            code = int(query.get("code", ["302"])[0])
            respond(conn, code, "Moved", [("Location", query["to"][0])], b"", head_only)
        elif path == "/continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            respond(conn, 200, "OK", [("Content-Type", "text/plain")], b"done", head_only)
        elif path == "/echo":
            respond(conn, 200, "OK", [("Content-Type", "text/plain")], head + body, head_only)
        elif path == "/cookies":
            respond(conn, 200, "OK", [("Content-Type", "text/plain"),
                                      ("Set-Cookie", "id=5; Path=/; Max-Age=60; HttpOnly"),
                                      ("Set-Cookie", "s=7; Secure; Expires=Wed, 21 Oct 2037 07:28:00 GMT")],
                    b"ok", head_only)
        elif path == "/":
            respond(conn, 200, "OK", [("Content-Type", "text/plain")], b"index", head_only)
        elif path == "/badutf8":
            respond(conn, 200, "OK", [("Content-Type", "text/plain"), ("X-Bad", "caf\xe9 \xff")], b"\xff\xfe ok",
                    head_only)
        elif path.startswith("/gzip/"):
            respond(conn, 200, "OK", [("Content-Type", "application/octet-stream"), ("Content-Encoding", "gzip")],
                    gzip.compress(bytes(int(path[6:]))), head_only)
        else:
            respond(conn, 404, "Not Found", [("Content-Type", "text/plain")], b"not found", head_only)
        if headers.get("connection", "").lower() == "close":
            return


def serve(conn, args, context):
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
            try:
                conn.do_handshake()
            except (ssl.SSLError, OSError):
                return
        handle(conn, args)
    except (OSError, ValueError, IndexError, KeyError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--chain", help="certificates to send, leaf first")
    parser.add_argument("--key")
    args = parser.parse_args()
    open(args.log, "wb").close()
    context = None
    if args.chain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.chain, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args, context), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
