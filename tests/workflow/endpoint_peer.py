"""A notification end point peer written from the wire protocol, for tests.

peer URL EVENTS [PID]
                  GET URL (its last segment is the key) with "EndPoint-ID"
                  and an "EndPoint-URL" of this peer's own server; print the
                  answer's status and headers, then every event of the
                  stream, de-chunked and deciphered with our own RC4. When
                  the end point connects back with the right key, serve it
                  the events of the JSON file EVENTS, enciphered, as chunks,
                  with "EndPoint-PID: PID" when given.
probe URL         GET URL with an "EndPoint-URL" of a listener of our own;
                  print the status and whether anything connected to that
                  listener within two seconds.
hold HOST PORT    connect, send a GET, read until the server closes; print
                  the seconds it took and the bytes received.
Every line printed is one JSON object.
"""
import json
import secrets
import socket
import sys
import threading
import time


def rc4(key):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255
        s[i], s[j] = s[j], s[i]
    i = j = 0
    while True:
        i = (i + 1) & 255
        j = (j + s[i]) & 255
        s[i], s[j] = s[j], s[i]
        yield s[(s[i] + s[j]) & 255]


def crypt(stream, data):
    return bytes(b ^ next(stream) for b in data)


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def split_url(url):
    rest = url.split("://", 1)[1]
    hostport, path = rest.split("/", 1)
    host, port = hostport.rsplit(":", 1)
    return host, int(port), "/" + path


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        got = conn.recv(4096)
        if not got:
            break
        data += got
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines, rest


def get(host, port, path, headers):
    conn = socket.create_connection((host, port), timeout=30)
    text = "GET %s HTTP/1.1\r\nHost: %s:%d\r\n" % (path, host, port)
    for name, value in headers.items():
        text += "%s: %s\r\n" % (name, value)
    conn.sendall((text + "\r\n").encode())
    lines, rest = read_head(conn)
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    fields = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.append([name.strip(), value.strip()])
    return conn, status, fields, rest


def fill(conn, buf, enough):
    """buf with more read until enough(buf); None at the end of the stream."""
    while not enough(buf):
        got = conn.recv(65536)
        if not got:
            return None
        buf += got
    return buf


def read_events(conn, rest, key):
    stream = rc4(key.encode())
    buf = rest
    while True:
        buf = fill(conn, buf, lambda b: b"\r\n" in b)
        if buf is None:
            return
        line, _, buf = buf.partition(b"\r\n")
        length = int(line.decode(), 16)
        buf = fill(conn, buf, lambda b: len(b) >= length + 2)
        if buf is None:
            return
        body, buf = buf[:length], buf[length + 2:]
        say({"event": json.loads(crypt(stream, body).decode())})


def serve(events, key, ready, pid):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    ready.append(listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        lines, _ = read_head(conn)
        path = lines[0].split()[1] if lines and lines[0] else ""
        headers = {l.partition(":")[0].strip().lower(): l.partition(":")[2].strip() for l in lines[1:]}
        if path != "/" + key:
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            continue
        say({"connected_back": {"path": path, "endpoint_id": headers.get("endpoint-id", "")}})
        extra = b"EndPoint-PID: %s\r\n" % pid.encode() if pid else b""
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Transfer-Encoding: chunked\r\n" + extra + b"EndPoint-ID: pythonpeer\r\n\r\n")
        stream = rc4(key.encode())
        for event in events:
            body = json.dumps(event, separators=(",", ":")).encode()
            # Each chunk goes out alone, so the reader meets chunk boundaries.
            conn.sendall(b"%x\r\n" % len(body) + crypt(stream, body) + b"\r\n")
            time.sleep(0.05)
        threading.Thread(target=lambda c=conn: (time.sleep(3600), c.close()), daemon=True).start()


def peer(url, events_path, pid=None):
    events = json.load(open(events_path))
    own_key = secrets.token_hex(16)
    ready = []
    threading.Thread(target=serve, args=(events, own_key, ready, pid), daemon=True).start()
    while not ready:
        time.sleep(0.01)
    host, port, path = split_url(url)
    conn, status, fields, rest = get(host, port, path, {
        "EndPoint-ID": "pythonpeer",
        "EndPoint-URL": "http://127.0.0.1:%d/%s" % (ready[0], own_key)})
    say({"status": status, "headers": fields})
    if status == 200:
        read_events(conn, rest, path.rsplit("/", 1)[1])
    time.sleep(3600)


def probe(url):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(2)
    host, port, path = split_url(url)
    try:
        conn, status, fields, _ = get(host, port, path, {
            "EndPoint-ID": "prober",
            "EndPoint-URL": "http://127.0.0.1:%d/%s" % (listener.getsockname()[1], secrets.token_hex(16))})
        conn.close()
    except OSError as error:
        status, fields = 0, [["error", str(error)]]
    try:
        listener.accept()
        called = True
    except socket.timeout:
        called = False
    say({"status": status, "headers": fields, "called_back": called})


def hold(host, port):
    start = time.monotonic()
    received = 0
    try:
        conn = socket.create_connection((host, port), timeout=30)
        conn.sendall(b"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        while True:
            got = conn.recv(4096)
            if not got:
                break
            received += len(got)
    except OSError:
        pass
    say({"elapsed": time.monotonic() - start, "bytes": received})


if __name__ == "__main__":
    if sys.argv[1] == "peer":
        peer(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    elif sys.argv[1] == "probe":
        probe(sys.argv[2])
    else:
        hold(sys.argv[2], int(sys.argv[3]))
