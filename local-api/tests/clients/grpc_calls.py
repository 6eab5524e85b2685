#!/usr/bin/python3
"""Sends COUNT unary calls at once on one grpcio channel over a Unix socket and prints one line per call:
its status code name and the reply bytes in hex (in the order the calls were sent).

With --json first (grpc_calls.py --json SOCKET METHOD [TIMEOUT [REQUEST]]): one call, and the JSON text of
the Document it answers on standard output; a failed call prints its status on standard error and exits
with 1. The request message is empty, or REQUEST's bytes: "-" standard input, "hex:DIGITS" the bytes in
hex, anything else a file."""
import sys

import grpc


def varint(data, i):
    value, shift = 0, 0
    while True:
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, i
        shift += 7


def document_json(reply):
    """Field 1 (string) of a tolvane.local.v1.Document; other fields are skipped."""
    i, text = 0, ""
    while i < len(reply):
        key, i = varint(reply, i)
        field, wire = key >> 3, key & 7
        if wire == 0:
            _, i = varint(reply, i)
        elif wire == 2:
            length, i = varint(reply, i)
            if field == 1:
                text = reply[i:i + length].decode("utf-8")
            i += length
        elif wire == 1:
            i += 8
        elif wire == 5:
            i += 4
        else:
            raise ValueError("unsupported wire type %d" % wire)
    return text


if sys.argv[1] == "--json":
    socket_path, method = sys.argv[2], sys.argv[3]
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 30.0
    request = b""
    if len(sys.argv) > 5:
        if sys.argv[5] == "-":
            request = sys.stdin.buffer.read()
        elif sys.argv[5].startswith("hex:"):
            request = bytes.fromhex(sys.argv[5][4:])
        else:
            with open(sys.argv[5], "rb") as source:
                request = source.read()
    with grpc.insecure_channel("unix:" + socket_path) as channel:
        try:
            reply = channel.unary_unary(method)(request, timeout=timeout)
        except grpc.RpcError as e:
            print(e.code().name, e.details(), file=sys.stderr)
            sys.exit(1)
    print(document_json(reply))
    sys.exit(0)

socket_path, method, count, request_hex = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
timeout = float(sys.argv[5]) if len(sys.argv) > 5 else None
with grpc.insecure_channel("unix:" + socket_path) as channel:
    call = channel.unary_unary(method)
    futures = [call.future(bytes.fromhex(request_hex), timeout=timeout) for _ in range(count)]
    for f in futures:
        try:
            print("OK", f.result().hex())
        except grpc.RpcError as e:
            print(e.code().name, e.details())
