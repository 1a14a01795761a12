#!/usr/bin/env python3
"""Serves the files of a folder on 127.0.0.1 for the workflow tests and
prints its port on the first line of stdout.

  doc_server.py ROOT

GET /NAME answers the file ROOT/NAME (404 when missing) with the content
type ?ct= (default by extension); ?fail=K answers 500 to the first K
requests of that path and ?ct=. /hits/NAME answers how many requests
reached /NAME so far.
"""
import http.server
import mimetypes
import os
import sys
import threading
import urllib.parse

ROOT = sys.argv[1]
HITS = {}
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = urllib.parse.unquote(url.path)
        if path.startswith("/hits/"):
            with LOCK:
                count = HITS.get(path[5:], 0)
            self.answer(200, str(count).encode())
            return
        with LOCK:
            HITS[path] = HITS.get(path, 0) + 1
            count = HITS[path]
        if count <= int(query.get("fail", ["0"])[0]):
            self.answer(500, b"scripted failure")
            return
        name = os.path.normpath(path.lstrip("/"))
        full = os.path.join(ROOT, name)
        if name.startswith("..") or not os.path.isfile(full):
            self.answer(404, b"missing")
            return
        with open(full, "rb") as f:
            body = f.read()
        ctype = query.get("ct", [mimetypes.guess_type(full)[0] or "application/octet-stream"])[0]
        self.answer(200, body, ctype)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
