#!/usr/bin/env python3
"""Loopback HTTP(S) server for the network tests.

  http_test_server.py --root DIR --port-file FILE --log FILE [--cert PEM --key PEM]

Binds 127.0.0.1 on a free port, writes the port to --port-file once it listens, and appends the
path of every request to --log. Routes:

  /status/CODE          that status with a short body
  /redirect?to=URL      302 to URL
  /chain/N              302 to /chain/N-1; /chain/0 answers 200
  /echo-agent           the request's User-Agent header as the body
  /slow-head/SECONDS    waits before the status line
  /slow-body/SECONDS    sends the headers and part of the body, then waits
  /big/BYTES            a body of that many bytes
  /endless/NAME         a body that goes on (a trickle, for at most 5 minutes) until the client leaves
  /declared/BYTES/NAME  headers declaring that Content-Length, then no body until the client leaves
                        (at most 60 seconds)
  /named/FILE/ANYTHING  the file FILE under --root, whatever the rest of the path says
  anything else         the file of that path under --root (query ignored; "index" for a path
                        ending in "/"), else 404
"""

import argparse
import http.server
import os
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    log_path = None

    def log_message(self, format, *args):
        pass

    def record(self):
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(self.path + "\n")

    def send_body(self, status, body, content_type="application/octet-stream", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        route = parts[1] if len(parts) > 1 else ""
        argument = parts[2] if len(parts) > 2 else ""
        if route == "status":
            self.send_body(int(argument), b"status body\n", "text/plain")
        elif route == "redirect":
            target = urllib.parse.parse_qs(url.query)["to"][0]
            self.send_body(302, b"", headers=[("Location", target)])
        elif route == "chain":
            hops = int(argument)
            if hops == 0:
                self.send_body(200, b"end of chain\n")
            else:
                self.send_body(302, b"", headers=[("Location", "/chain/%d" % (hops - 1))])
        elif route == "echo-agent":
            self.send_body(200, (self.headers.get("User-Agent") or "").encode())
        elif route == "slow-head":
            time.sleep(float(argument))
            self.send_body(200, b"late\n")
        elif route == "slow-body":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(float(argument))
        elif route == "big":
            size = int(argument)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"\0" * 65536
            while size > 0:
                self.wfile.write(chunk[: min(size, len(chunk))])
                size -= len(chunk)
        elif route == "endless":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            self.trickle(time.monotonic() + 300)
        elif route == "declared":
            self.send_response(200)
            self.send_header("Content-Length", argument)
            self.end_headers()
            self.wfile.flush()
            self.wait_for_client_to_leave(60)
        elif route == "named":
            self.serve_file("/" + urllib.parse.unquote(argument))
        else:
            self.serve_file(urllib.parse.unquote(url.path))

    def trickle(self, deadline):
        try:
            while time.monotonic() < deadline:
                self.wfile.write(b"\0" * 4096)
                self.wfile.flush()
                time.sleep(0.01)
        except OSError:
            pass

    def wait_for_client_to_leave(self, seconds):
        self.connection.settimeout(seconds)
        try:
            self.rfile.read(1)
        except OSError:
            pass

    def serve_file(self, path):
        if path.endswith("/"):
            path += "index"
        full = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not full.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(full):
            self.send_body(404, b"not found\n", "text/plain")
            return
        with open(full, "rb") as source:
            self.send_body(200, source.read())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    Handler.root = args.root
    Handler.log_path = args.log
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w", encoding="utf-8") as port_file:
        port_file.write(str(server.server_address[1]))
    os.rename(temporary, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
