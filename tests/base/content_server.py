#!/usr/bin/python3
"""A content server for the repository tests, on 127.0.0.1.

  content_server.py ROOT --log FILE [--rules FILE] [--port N]

HTTP/1.1 with persistent connections, GET and HEAD of the files below ROOT,
single byte ranges (206 with Content-Range; 416 past the end), and
Last-Modified. The port goes to stdout as the first line. Every request is
appended to the log as one JSON line: method, path, range, status, bytes.

The rules file (JSON, reread at every request, so a test may rewrite it) is
a list of rules; the first whose "path" is a prefix of the request path
applies ("times", when given, counts down and the rule retires at 0):
  "status": N        answer N with an empty body
  "flip": K          flip byte K of the body sent
  "cut": K           send only K body bytes (Content-Length stays), then close
  "extra": K         send K bytes more than Content-Length says
  "close": true      close without answering
  "stall": SECONDS   wait before answering
  "ignoreRange": true answer a range request with the whole file (200)
"""

import argparse
import email.utils
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer(body=True)

    def do_HEAD(self):
        self.answer(body=False)

    def rule(self, path):
        rules_path = self.server.rules_path
        if not rules_path or not os.path.exists(rules_path):
            return {}
        with LOCK:
            try:
                with open(rules_path) as f:
                    rules = json.load(f)
            except (OSError, ValueError):
                return {}
            for rule in rules:
                if not path.startswith(rule.get("path", "")):
                    continue
                if "times" in rule:
                    if rule["times"] <= 0:
                        continue
                    rule["times"] -= 1
                    with open(rules_path, "w") as f:
                        json.dump(rules, f)
                return rule
        return {}

    def record(self, status, sent, requested):
        entry = {"method": self.command, "path": self.path, "range": requested, "status": status, "bytes": sent}
        with LOCK, open(self.server.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, body):
        path = unquote(urlsplit(self.path).path)
        requested = self.headers.get("Range")
        rule = self.rule(path)
        if rule.get("stall"):
            time.sleep(float(rule["stall"]))
        if rule.get("close"):
            self.record(0, 0, requested)
            self.close_connection = True
            self.connection.close()
            return
        if "status" in rule:
            self.send_response(int(rule["status"]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.record(int(rule["status"]), 0, requested)
            return
        full = os.path.realpath(os.path.join(self.server.root, path.lstrip("/")))
        if not full.startswith(self.server.root + os.sep) or not os.path.isfile(full):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.record(404, 0, requested)
            return
        with open(full, "rb") as f:
            data = f.read()
        status, start, end = 200, 0, len(data)
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", requested or "")
        if match and not rule.get("ignoreRange") and (match.group(1) or match.group(2)):
            if match.group(1):
                start = int(match.group(1))
                end = min(int(match.group(2)) + 1, len(data)) if match.group(2) else len(data)
            else:
                start = max(0, len(data) - int(match.group(2)))
            if start >= len(data) or end <= start:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                self.record(416, 0, requested)
                return
            status = 206
        payload = bytearray(data[start:end])
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if full.endswith(".json") else "application/octet-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Last-Modified", email.utils.formatdate(os.path.getmtime(full), usegmt=True))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, len(data)))
        self.end_headers()
        if not body:
            self.record(status, 0, requested)
            return
        if "flip" in rule and int(rule["flip"]) < len(payload):
            payload[int(rule["flip"])] ^= 0xFF
        if "extra" in rule:
            payload += b"X" * int(rule["extra"])
        if "cut" in rule:
            payload = payload[:int(rule["cut"])]
        self.wfile.write(payload)
        self.wfile.flush()
        if "cut" in rule:
            self.close_connection = True
        self.record(status, len(payload), requested)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("--log", required=True)
    p.add_argument("--rules")
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    server.root = os.path.realpath(a.root)
    server.log_path = a.log
    server.rules_path = a.rules
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
