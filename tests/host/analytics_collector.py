"""A scripted analytics collector on the loopback address, and its reader.

  analytics_collector.py serve RECORD [STATUS ...]
  analytics_collector.py events RECORD      the event names received, in order
  analytics_collector.py minidumps RECORD   each "CrashDump" minidump, decoded, as hex
  analytics_collector.py base64 FILE        the file in standard Base64

serve prints its port on the first line of standard output, then answers every
POST with the next status of the script (200 once the script is used up) and
appends one JSON line per request to RECORD: the path, the "X-Api-Key"
header, the status it answered and the body parsed as JSON (null when it is
not JSON).
"""

import base64
import http.server
import json
import sys
import threading


def received(record):
    with open(record, encoding="utf-8") as lines:
        for line in lines:
            for event in json.loads(line)["body"] or []:
                yield event


def serve(record, script):
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            try:
                parsed = json.loads(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                parsed = None
            with lock:
                status = script.pop(0) if script else 200
                with open(record, "a", encoding="utf-8") as out:
                    out.write(json.dumps({"path": self.path, "key": self.headers.get("X-Api-Key"),
                                          "status": status, "body": parsed}) + "\n")
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "serve":
        serve(path, [int(s) for s in sys.argv[3:]])
    elif command == "events":
        for event in received(path):
            print(event.get("event"))
    elif command == "minidumps":
        for event in received(path):
            if event.get("event") == "CrashDump":
                print(base64.b64decode(event["minidump"], validate=True).hex())
    elif command == "base64":
        with open(path, "rb") as data:
            print(base64.b64encode(data.read()).decode(), end="")


if __name__ == "__main__":
    main()
