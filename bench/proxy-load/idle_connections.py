#!/usr/bin/env python3
"""Opens N keep-alive connections to a proxy, makes one request on each, and then holds them all idle, so
the caller can read the proxy's memory with N idle connections, and again once they have closed.

Usage: idle_connections.py HOST PORT COUNT HOSTHEADER [MODE] [--signals]
MODE is how each connection speaks: h1 (HTTP/1.1 in the clear, the default), tls-h1 (HTTP/1.1 over TLS)
or tls-h2 (HTTP/2 over TLS, chosen by ALPN). The proxy's certificate is not checked: what is measured is
what the proxy holds, not who it is.
First warms the proxy up (a few connections with a few requests each, then closed) and prints "warm";
after a line on standard input it opens the COUNT connections and prints "ready COUNT"; at the end of
standard input it closes them, prints "closed" and exits. With --signals, SIGUSR1 takes each of those
two steps instead of standard input (for a caller that gives it none). Any failure prints
"failed: REASON" and exits 1."""
import resource
import signal
import socket
import ssl
import struct
import sys


def read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the response head")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        raise ConnectionError("response without content-length: " + head.split(b"\r\n")[0].decode())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside the response body")
        rest += chunk
    status = head.split(b" ", 2)[1]
    if status != b"200":
        raise ConnectionError("status " + status.decode())


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def h2_literal(name, value):
    # A literal field without indexing, lengths below 127, no Huffman coding.
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


class H2Connection:
    """One HTTP/2 connection over `sock`: the preface and SETTINGS, then a GET per request on a new stream,
    read until its stream ends; the server's SETTINGS are acknowledged as they come."""

    def __init__(self, sock, host_header):
        self.sock = sock
        self.host = host_header.encode()
        self.next_stream = 1
        self.pending = b""
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0))

    def request(self):
        stream = self.next_stream
        self.next_stream += 2
        block = (h2_literal(b":method", b"GET") + h2_literal(b":path", b"/") + h2_literal(b":scheme", b"https") +
                 h2_literal(b":authority", self.host))
        self.sock.sendall(h2_frame(0x1, 0x4 | 0x1, stream, block))
        status = None
        while True:
            while len(self.pending) < 9 or len(self.pending) < 9 + int.from_bytes(self.pending[:3], "big"):
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("connection closed before the response ended")
                self.pending += chunk
            length = int.from_bytes(self.pending[:3], "big")
            kind, flags = self.pending[3], self.pending[4]
            on = struct.unpack(">I", self.pending[5:9])[0] & 0x7FFFFFFF
            payload = self.pending[9:9 + length]
            self.pending = self.pending[9 + length:]
            if kind == 0x4 and not flags & 0x1:
                self.sock.sendall(h2_frame(0x4, 0x1, 0))
            elif kind == 0x7:
                raise ConnectionError("GOAWAY from the server")
            elif kind == 0x3 and on == stream:
                raise ConnectionError("the request was reset")
            elif kind == 0x1 and on == stream:
                # The status is the first field: indexed ":status: 200" (0x88) or a literal.
                status = payload[:1]
            if on == stream and kind in (0x0, 0x1) and flags & 0x1:
                if status != b"\x88":
                    raise ConnectionError("status other than 200")
                return


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    signals = "--signals" in sys.argv[1:]
    host, port, count, host_header = args[0], int(args[1]), int(args[2]), args[3]
    mode = args[4] if len(args) > 4 else "h1"
    if mode not in ("h1", "tls-h1", "tls-h2"):
        print(f"failed: unknown mode {mode}", flush=True)
        return 1
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 16:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    if signals:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    context = None
    if mode != "h1":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"] if mode == "tls-h2" else ["http/1.1"])
    request = f"GET / HTTP/1.1\r\nHost: {host_header}\r\n\r\n".encode()

    def connect():
        sock = socket.create_connection((host, port), timeout=10)
        if context is None:
            return sock, None
        sock = context.wrap_socket(sock, server_hostname=host_header)
        if mode == "tls-h2":
            if sock.selected_alpn_protocol() != "h2":
                raise ConnectionError("the proxy did not choose h2")
            return sock, H2Connection(sock, host_header)
        return sock, None

    def make_request(sock, h2):
        if h2 is not None:
            h2.request()
        else:
            sock.sendall(request)
            read_response(sock)

    def step():
        if signals:
            signal.sigwait({signal.SIGUSR1})
        else:
            sys.stdin.readline()

    held = []
    try:
        # The first connections and requests of a fresh process allocate pools that later ones reuse;
        # they must not be counted as the cost of an idle connection.
        warm = [connect() for _ in range(16)]
        for _ in range(8):
            for sock, h2 in warm:
                make_request(sock, h2)
        for sock, _ in warm:
            sock.close()
        print("warm", flush=True)
        step()
        for _ in range(count):
            sock, h2 = connect()
            make_request(sock, h2)
            held.append(sock)
    except (OSError, ConnectionError, ValueError) as error:
        print(f"failed: {error} after {len(held)} connections", flush=True)
        return 1
    print(f"ready {len(held)}", flush=True)
    if signals:
        step()
    else:
        sys.stdin.read()
    for sock in held:
        sock.close()
    print("closed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
