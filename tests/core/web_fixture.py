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
  /cache/NAME    a cacheable text body "NAME#K" (K: the count of full answers
                 for NAME); ?cc=VALUE sets Cache-Control, ?etag=TAG an ETag,
                 ?lm=1 a Last-Modified; If-None-Match with the ETag or
                 If-Modified-Since at or after the date gives 304; ?size=N
                 pads the body to N bytes; ?drip=S sends the second half of
                 the body S seconds after the first; ?status=CODE answers
                 that status (not 304).
  /hits?path=P   how many requests reached path P (query ignored) so far.
  /auth/basic, /auth/digest, /auth/both, /auth/bearer, /auth/digestbearer
                 200 "welcome" for user "u" and password "p" (?user= and
                 ?pass= change them), else 401 with the challenge (realm
                 ?realm=, default "fixture"): Basic, RFC 7616 Digest (MD5,
                 qop auth), both (Digest first), Bearer, or Digest and
                 Bearer.
  /drop          announces 1000 bytes, sends 10 and closes the connection.
  /length        ?value=V&send=N: "Content-Length: V" (as given), then N
                 bytes and a close.
  /file/NAME     the file NAME of the --root folder (404 when missing), with
                 the Content-Type ?ct= (default application/octet-stream).
  Any path: ?delay=S waits S seconds before answering.
"""

import argparse
import base64
import email.utils
import gzip
import hashlib
import os
import time
import socket
import ssl
import sys
import threading
import urllib.parse
import urllib.request

LOCK = threading.Lock()
HITS = {}
LAST_MODIFIED = "Wed, 21 Oct 2015 07:28:00 GMT"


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


def handle_cache(conn, name, query, headers, head_only):
    etag = query.get("etag", [None])[0]
    lm = "lm" in query
    extra = []
    if "cc" in query:
        extra.append(("Cache-Control", query["cc"][0]))
    if etag:
        extra.append(("ETag", etag))
    if lm:
        extra.append(("Last-Modified", LAST_MODIFIED))
    fresh = False
    if etag and headers.get("if-none-match") == etag:
        fresh = True
    since = headers.get("if-modified-since")
    if lm and since:
        try:
            fresh = fresh or email.utils.parsedate_to_datetime(since) >= email.utils.parsedate_to_datetime(LAST_MODIFIED)
        except (TypeError, ValueError):
            pass
    if fresh:
        respond(conn, 304, "Not Modified", extra + [("Content-Length", "0")], b"", True)
        return
    with LOCK:
        key = "full:" + name
        HITS[key] = HITS.get(key, 0) + 1
        count = HITS[key]
    body = ("%s#%d" % (name, count)).encode()
    size = int(query.get("size", ["0"])[0])
    if size > len(body):
        body += b"." * (size - len(body))
    status = int(query.get("status", ["200"])[0])
    extra.append(("Content-Type", "text/plain"))
    if "drip" not in query or head_only:
        respond(conn, status, "Status", extra, body, head_only)
        return
    out = "HTTP/1.1 %d Status\r\n" % status
    for k, v in extra + [("Content-Length", str(len(body)))]:
        out += "%s: %s\r\n" % (k, v)
    half = len(body) // 2
    conn.sendall(out.encode("latin-1") + b"\r\n" + body[:half])
    time.sleep(float(query["drip"][0]))
    conn.sendall(body[half:])


def digest_ok(value, method, user, password, realm, nonces):
    if not value.lower().startswith("digest "):
        return False
    fields = {}
    for part in urllib.request.parse_http_list(value[7:]):
        k, _, v = part.partition("=")
        fields[k.strip().lower()] = v.strip().strip('"')
    if fields.get("username") != user or fields.get("realm") != realm or fields.get("nonce") not in nonces:
        return False
    h = lambda text: hashlib.md5(text.encode()).hexdigest()
    ha1 = h("%s:%s:%s" % (user, realm, password))
    ha2 = h("%s:%s" % (method, fields.get("uri", "")))
    if fields.get("qop") == "auth":
        expected = h("%s:%s:%s:%s:auth:%s" % (ha1, fields["nonce"], fields.get("nc", ""), fields.get("cnonce", ""), ha2))
    else:
        expected = h("%s:%s:%s" % (ha1, fields["nonce"], ha2))
    return fields.get("response") == expected


NONCES = set()


def handle_auth(conn, kind, method, query, headers, head_only):
    user = query.get("user", ["u"])[0]
    password = query.get("pass", ["p"])[0]
    realm = query.get("realm", ["fixture"])[0]
    given = headers.get("authorization", "")
    ok = False
    if given.lower().startswith("basic ") and kind in ("basic", "both"):
        try:
            ok = base64.b64decode(given[6:]).decode() == "%s:%s" % (user, password)
        except ValueError:
            ok = False
    elif kind in ("digest", "both", "digestbearer"):
        with LOCK:
            nonces = set(NONCES)
        ok = digest_ok(given, method, user, password, realm, nonces)
    if ok:
        respond(conn, 200, "OK", [("Content-Type", "text/plain")], b"welcome " + given.split(" ")[0].encode(),
                head_only)
        return
    nonce = base64.b16encode(os.urandom(8)).decode().lower()
    with LOCK:
        NONCES.add(nonce)
    challenges = []
    if kind in ("digest", "both", "digestbearer"):
        challenges.append(("WWW-Authenticate", 'Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s"' % (realm, nonce)))
    if kind in ("basic", "both"):
        challenges.append(("WWW-Authenticate", 'Basic realm="%s"' % realm))
    if kind in ("bearer", "digestbearer"):
        challenges.append(("WWW-Authenticate", 'Bearer realm="%s"' % realm))
    respond(conn, 401, "Unauthorized", challenges + [("Content-Type", "text/plain")], b"who are you", head_only)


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
        if path != "/hits":
            with LOCK:
                HITS[path] = HITS.get(path, 0) + 1
        if "delay" in query:
            time.sleep(float(query["delay"][0]))
        if path == "/hits":
            with LOCK:
                count = HITS.get(query.get("path", [""])[0], 0)
            respond(conn, 200, "OK", [("Content-Type", "text/plain")], b"%d" % count, head_only)
        elif path.startswith("/cache/"):
            handle_cache(conn, path[7:], query, headers, head_only)
        elif path.startswith("/auth/"):
            handle_auth(conn, path[6:], method, query, headers, head_only)
        elif path.startswith("/file/"):
            full = os.path.join(args.root or "", os.path.basename(path[6:]))
            if args.root and os.path.isfile(full):
                with open(full, "rb") as f:
                    data = f.read()
                respond(conn, 200, "OK", [("Content-Type", query.get("ct", ["application/octet-stream"])[0])], data,
                        head_only)
            else:
                respond(conn, 404, "Not Found", [("Content-Type", "text/plain")], b"not found", head_only)
        elif path == "/drop":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789")
            return
        elif path == "/length":
            value = query.get("value", [""])[0].encode()
            send = int(query.get("send", ["0"])[0])
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + value + b"\r\n\r\n" + b"x" * send)
            return
        elif path.startswith("/bytes/"):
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
    parser.add_argument("--root", help="the folder /file/ serves")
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
