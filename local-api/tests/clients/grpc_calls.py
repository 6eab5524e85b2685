#!/usr/bin/python3
"""Sends COUNT unary calls at once on one grpcio channel over a Unix socket and prints one line per call:
its status code name and the reply bytes in hex (in the order the calls were sent)."""
import sys

import grpc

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
