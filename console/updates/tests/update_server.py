#!/usr/bin/env python3
"""The update host of the update check's tests: python's http.server behind ssl, answering the release
number's path as the test asks (a body, a status, redirect hops, a trickled body)."""
import argparse
import http.server
import os
import ssl
import time

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, required=True)
p.add_argument("--cert")
p.add_argument("--key")
p.add_argument("--status", type=int, default=200)
p.add_argument("--body-file")
p.add_argument("--hops", type=int, default=0)
p.add_argument("--redirect")
p.add_argument("--trickle", type=float, default=0.0)
p.add_argument("--ready", required=True)
a = p.parse_args()
body = open(a.body_file, "rb").read() if a.body_file else b""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        hop = int(self.path.rsplit("/", 1)[1]) if self.path.startswith("/hop/") else 0
        if a.redirect and hop == 0:
            return self.moved(a.redirect)
        if hop < a.hops:
            return self.moved(f"/hop/{hop + 1}")
        self.send_response(a.status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if a.trickle:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(a.trickle)
        else:
            self.wfile.write(body)

    def moved(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
if a.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(a.cert, a.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(a.ready + ".tmp", "w") as f:
    f.write("ready")
os.rename(a.ready + ".tmp", a.ready)
server.serve_forever()
