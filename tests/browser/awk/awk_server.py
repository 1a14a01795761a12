#!/usr/bin/python3
"""A loopback web server of the native browser host's tests (http.server).

  awk_server.py LOG [USER:PASSWORD]
      listens on 127.0.0.1 on a free port, prints the port on its first
      line and appends the path of every request to LOG, one per line.
      /auth answers 401 with Basic realm "Demo Realm" unless the request
      carries USER:PASSWORD; a request for an absolute URL (the server as
      a proxy) answers 407 with Basic realm "Gate" unless it carries
      USER:PASSWORD as its proxy credential, and then "proxied"; /foreign.html?target=URL is a page of this
      origin that posts a create request to URL and shows what came back;
      any other path is a small page naming it.
"""

import base64
import http.server
import sys
import urllib.parse

LOG = sys.argv[1]
CREDENTIAL = sys.argv[2] if len(sys.argv) > 2 else 'user:secret'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = body.encode()
        self.send_response(status)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        self.send_header('Content-Length', str(len(data)))
        self.send_header('Cache-Control', 'no-store')
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with open(LOG, 'a') as log:
            log.write(self.path + '\n')
        url = urllib.parse.urlsplit(self.path)
        expected = 'Basic ' + base64.b64encode(CREDENTIAL.encode()).decode()
        if url.scheme:
            if self.headers.get('Proxy-Authorization') != expected:
                self.answer(407, '<html><body>proxy denied</body></html>',
                            [('Proxy-Authenticate', 'Basic realm="Gate"')])
                return
            self.answer(200, '<html><body>proxied</body></html>')
            return
        if url.path == '/auth':
            if self.headers.get('Authorization') != expected:
                self.answer(401, '<html><body>denied</body></html>',
                            [('WWW-Authenticate', 'Basic realm="Demo Realm"')])
                return
            self.answer(200, '<html><body>welcome</body></html>')
            return
        if url.path == '/foreign.html':
            target = urllib.parse.parse_qs(url.query).get('target', [''])[0]
            page = ('<html><body><script>'
                    'window.outcome = "pending";'
                    'fetch(%r, {method: "POST", mode: "no-cors", body: JSON.stringify({typename: "QVX.SkinWindow",'
                    ' window: %r})}).then(function (r) { window.outcome = "answered " + r.type; },'
                    ' function (e) { window.outcome = "failed"; });'
                    '</script></body></html>') % (target, urllib.parse.parse_qs(url.query).get('window', [''])[0])
            self.answer(200, page)
            return
        self.answer(200, '<html><head><title>%s</title></head><body>%s</body></html>' % (url.path, url.path))


def main():
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
