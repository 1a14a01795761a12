#!/usr/bin/python3
"""A keep-alive client of the skin web server's tests, through http.client.

  skinwebserver_client.py PORT
      reads a JSON list of requests on stdin, each {"method", "path",
      "headers": {...}, "body": text}, and sends them in turn on one
      HTTPConnection (it opens a new connection only when the server closed
      the last one). Prints a JSON list of {"status", "headers", "body",
      "port"} with port the client's local port for that request, or
      {"error": text} for a request that failed.
"""

import http.client
import json
import sys


def main():
    port = int(sys.argv[1])
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
    out = []
    for r in json.load(sys.stdin):
        try:
            body = r.get('body')
            conn.request(r.get('method', 'GET'), r['path'], body=body.encode() if body is not None else None,
                         headers=r.get('headers', {}))
            local = conn.sock.getsockname()[1]
            response = conn.getresponse()
            data = response.read()
            out.append({'status': response.status, 'headers': {k.lower(): v for k, v in response.getheaders()},
                        'body': data.decode('latin-1'), 'port': local})
        except (OSError, http.client.HTTPException) as e:
            out.append({'error': type(e).__name__})
            conn.close()
    json.dump(out, sys.stdout)


if __name__ == '__main__':
    main()
