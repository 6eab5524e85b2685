#!/usr/bin/python3
"""setup_request.py TOKEN_FILE ENDPOINT CA_FILE APPLIANCE DNS_IP: a tolvane.local.v1.SetupRequest in protobuf
text form on standard output (for protoc --encode), the control plane at ENDPOINT for both endpoints; every
byte outside letters and digits written as an octal escape, so that no value can end its string."""
import sys

token_file, endpoint, ca_file, appliance, dns_ip = sys.argv[1:]


def text(value):
    return '"' + "".join(chr(b) if chr(b).isalnum() else "\\%03o" % b for b in value.encode()) + '"'


fields = {
    "token": open(token_file).read(),
    "bootstrap_endpoint": endpoint,
    "endpoint": endpoint,
    "appliance": appliance,
    "ca_pem": open(ca_file).read(),
    "dns_ip": dns_ip,
}
print(" ".join(f"{name}: {text(value)}" for name, value in fields.items()))
