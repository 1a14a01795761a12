#!/usr/bin/python3
"""A content server for the repository tests, on 127.0.0.1.

  content_server.py ROOT --log FILE [--rules FILE] [--port N]

HTTP/1.1 with persistent connections, GET and HEAD of the files below ROOT,
single byte ranges (206 with Content-Range; 416 past the end), and
Last-Modified. The port goes to stdout as the first line. Every request is
appended to the log as one JSON line: method, path, range, status, bytes,
time (seconds since the server started) and "fault" (the rule's fault keys,
when one applied).

The rules file (JSON, reread at every request, so a test may rewrite it) is
a list of rules. A rule applies to a request when its "path" is a prefix of
the request path (no "path": every request), its "pattern" (a regular
expression) is found in the path, and its "method", if given, is the
request's. "times", when given, counts down in the file and the rule retires
at 0; "every": N applies it to one matching request in N (the 1st, the
N+1st, ...). The first rule that applies is used:
  "status": N        answer N with an empty body (500s; a planted 404)
  "flip": K          flip byte K of the body sent (-1: the last byte)
  "cut": K           send only K body bytes (Content-Length stays), then close
  "extra": K         send K bytes more than Content-Length says
  "close": true      close without answering
  "stall": SECONDS   wait before answering
  "stallBody": SECONDS  send half the body, wait, then send the rest
  "ignoreRange": true answer a range request with the whole file (200)

For example, a lying server for a whole sync:
  [{"pattern": "\\.vemrapiece$", "every": 5, "flip": 100},
   {"pattern": "\\.vemrapiece$", "every": 7, "cut": 1000},
   {"pattern": "\\.vemrapiece$", "every": 11, "status": 500},
   {"path": "/v2/delta/", "times": 1, "status": 404}]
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
FAULTS = ("status", "flip", "cut", "extra", "close", "stall", "stallBody", "ignoreRange")


class Server(ThreadingHTTPServer):
    # A sync opens connections in bursts: the default queue of 5 drops
    # them, and each dropped one waits for TCP's retransmissions.
    request_queue_size = 128


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The headers and the body are two writes: with Nagle's wait the body
    # waits for the client's delayed ACK, some 40 ms an answer.
    disable_nagle_algorithm = True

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
            for index, rule in enumerate(rules):
                if not path.startswith(rule.get("path", "")):
                    continue
                if "pattern" in rule and not re.search(rule["pattern"], path):
                    continue
                if "method" in rule and rule["method"] != self.command:
                    continue
                if "times" in rule and rule["times"] <= 0:
                    continue
                if "every" in rule:
                    # Counted per rule as written, so that a test's new
                    # rules start their own count.
                    key = (index, json.dumps({k: v for k, v in rule.items() if k != "times"}, sort_keys=True))
                    seen = self.server.counters.get(key, 0)
                    self.server.counters[key] = seen + 1
                    if seen % max(1, int(rule["every"])) != 0:
                        continue
                if "times" in rule:
                    rule["times"] -= 1
                    with open(rules_path, "w") as f:
                        json.dump(rules, f)
                return rule
        return {}

    # Each answer is logged before it goes out: a client that has it may
    # read the log at once.
    def record(self, status, sent, requested, rule=None):
        entry = {"method": self.command, "path": self.path, "range": requested, "status": status, "bytes": sent,
                 "time": round(time.monotonic() - self.server.started, 6)}
        fault = {k: v for k, v in (rule or {}).items() if k in FAULTS}
        if fault:
            entry["fault"] = fault
        with LOCK, open(self.server.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, body):
        path = unquote(urlsplit(self.path).path)
        requested = self.headers.get("Range")
        rule = self.rule(path)
        if rule.get("stall"):
            time.sleep(float(rule["stall"]))
        if rule.get("close"):
            self.record(0, 0, requested, rule)
            self.close_connection = True
            self.connection.close()
            return
        if "status" in rule:
            self.send_response(int(rule["status"]))
            self.send_header("Content-Length", "0")
            self.record(int(rule["status"]), 0, requested, rule)
            self.end_headers()
            return
        full = os.path.realpath(os.path.join(self.server.root, path.lstrip("/")))
        if not full.startswith(self.server.root + os.sep) or not os.path.isfile(full):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.record(404, 0, requested, rule)
            self.end_headers()
            return
        length = os.path.getsize(full)
        status, start, end = 200, 0, length
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", requested or "")
        if match and not rule.get("ignoreRange") and (match.group(1) or match.group(2)):
            if match.group(1):
                start = int(match.group(1))
                end = min(int(match.group(2)) + 1, length) if match.group(2) else length
            else:
                start = max(0, length - int(match.group(2)))
            if start >= length or end <= start:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % length)
                self.send_header("Content-Length", "0")
                self.record(416, 0, requested, rule)
                self.end_headers()
                return
            status = 206
        # Only the bytes asked for are read: the big files of a product are
        # fetched a range at a time.
        with open(full, "rb") as f:
            f.seek(start)
            payload = bytearray(f.read(end - start))
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if full.endswith(".json") else "application/octet-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Last-Modified", email.utils.formatdate(os.path.getmtime(full), usegmt=True))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, length))
        if not body:
            self.record(status, 0, requested, rule)
            self.end_headers()
            return
        self.end_headers()
        if "flip" in rule and payload:
            at = int(rule["flip"])
            if at < 0:
                at = len(payload) + at
            if 0 <= at < len(payload):
                payload[at] ^= 0xFF
        if "extra" in rule:
            payload += b"X" * int(rule["extra"])
        if "cut" in rule:
            payload = payload[:int(rule["cut"])]
        self.record(status, len(payload), requested, rule)
        try:
            if rule.get("stallBody"):
                half = len(payload) // 2
                self.wfile.write(payload[:half])
                self.wfile.flush()
                time.sleep(float(rule["stallBody"]))
                self.wfile.write(payload[half:])
            else:
                self.wfile.write(payload)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client gave up (a stall it timed out)
        if "cut" in rule:
            self.close_connection = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("--log", required=True)
    p.add_argument("--rules")
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    server = Server(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    server.root = os.path.realpath(a.root)
    server.log_path = a.log
    server.rules_path = a.rules
    server.counters = {}
    server.started = time.monotonic()
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
