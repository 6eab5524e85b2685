#!/usr/bin/env python3
"""Opens N keep-alive connections to a proxy, makes one HTTP/1.1 request on each, and then holds them
all idle until standard input closes, so the caller can read the proxy's memory with N idle connections.

Usage: idle_connections.py HOST PORT COUNT HOSTHEADER
First warms the proxy up (a few connections with a few requests each, then closed) and prints "warm";
after a line on standard input it opens the COUNT connections and prints "ready COUNT". Any failure
prints "failed: REASON" and exits 1."""
import resource
import socket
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


def main():
    host, port, count, host_header = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 16:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    request = f"GET / HTTP/1.1\r\nHost: {host_header}\r\n\r\n".encode()
    held = []
    try:
        # The first connections and requests of a fresh process allocate pools that later ones reuse;
        # they must not be counted as the cost of an idle connection.
        warm = [socket.create_connection((host, port), timeout=10) for _ in range(16)]
        for _ in range(8):
            for sock in warm:
                sock.sendall(request)
                read_response(sock)
        for sock in warm:
            sock.close()
        print("warm", flush=True)
        sys.stdin.readline()
        for _ in range(count):
            sock = socket.create_connection((host, port), timeout=10)
            sock.sendall(request)
            read_response(sock)
            held.append(sock)
    except (OSError, ConnectionError, ValueError) as error:
        print(f"failed: {error} after {len(held)} connections", flush=True)
        return 1
    print(f"ready {len(held)}", flush=True)
    sys.stdin.read()
    for sock in held:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
