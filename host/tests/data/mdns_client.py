#!/usr/bin/python3
"""Independent mDNS clients for the responder's tests (python3-zeroconf, python3-dnspython).

  query ADDR NAME TYPE          one unicast query from an ephemeral port to ADDR:5353; prints the answers
  listen IFADDR SECONDS         prints every mDNS response seen on the group of IFADDR's interface
  resolve IFADDR NAME...        zeroconf: browses _http._tcp.local. and resolves each instance NAME
  claim IFADDR NAME ADDR        sends one response claiming NAME A ADDR to the group
Output is one JSON object a line.
"""
import json
import socket
import struct
import sys
import time

import dns.message
import dns.rdatatype
import dns.rrset

GROUP4, GROUP6, PORT = "224.0.0.251", "ff02::fb", 5353


def emit(obj):
    print(json.dumps(obj, sort_keys=True), flush=True)


def records(message):
    for section in (message.answer, message.additional):
        for rrset in section:
            for rdata in rrset:
                yield {"name": rrset.name.to_text(), "type": dns.rdatatype.to_text(rrset.rdtype),
                       "ttl": rrset.ttl, "data": rdata.to_text()}


def query(addr, name, rdtype):
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.settimeout(1.5)
    message = dns.message.make_query(name, rdtype)
    sock.sendto(message.to_wire(), (addr, PORT))
    try:
        data, _ = sock.recvfrom(9000)
    except socket.timeout:
        emit({"timeout": True})
        return
    answer = dns.message.from_wire(data)
    emit({"id_matches": answer.id == message.id, "question": [q.to_text() for q in answer.question],
          "answers": [r for rrset in answer.answer for r in records_of(rrset)]})


def records_of(rrset):
    return [{"name": rrset.name.to_text(), "type": dns.rdatatype.to_text(rrset.rdtype), "ttl": rrset.ttl,
             "data": rdata.to_text()} for rdata in rrset]


def interface_index(ifaddr):
    import subprocess
    out = subprocess.run(["ip", "-o", "addr", "show"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if parts[3].split("/")[0] == ifaddr:
            return socket.if_nametoindex(parts[1])
    raise SystemExit("no interface has " + ifaddr)


# Without these a socket on port 5353 also gets the group's packets from interfaces that another socket of
# the namespace joined on; IPv6 filters by group alone, so the listener also checks the arrival interface.
IP_MULTICAST_ALL, IPV6_MULTICAST_ALL, IP_PKTINFO = 49, 29, 8


def group_socket(ifaddr):
    if ":" in ifaddr:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.setsockopt(socket.IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVPKTINFO, 1)
        sock.bind(("::", PORT))
        index = interface_index(ifaddr)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                        socket.inet_pton(socket.AF_INET6, GROUP6) + struct.pack("@I", index))
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        sock.bind(("0.0.0.0", PORT))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        socket.inet_aton(GROUP4) + socket.inet_aton(ifaddr))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    return sock


def arrival_index(ancillary):
    for level, kind, data in ancillary:
        if level == socket.IPPROTO_IPV6 and kind == socket.IPV6_PKTINFO:
            return struct.unpack("@I", data[16:20])[0]
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            return struct.unpack("@i", data[0:4])[0]
    return None


def listen(ifaddr, seconds):
    sock = group_socket(ifaddr)
    index = interface_index(ifaddr)
    emit({"listening": True})
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            data, ancillary, _, source = sock.recvmsg(9000, 256)
        except socket.timeout:
            break
        if arrival_index(ancillary) != index:
            continue
        try:
            message = dns.message.from_wire(data)
        except Exception as error:  # a packet dnspython cannot read is a fault of the sender
            emit({"unreadable": str(error)})
            continue
        if message.flags & dns.flags.QR:
            emit({"from": source[0], "records": list(records(message))})


def resolve(ifaddr, names):
    from zeroconf import IPVersion, ServiceBrowser, Zeroconf
    version = IPVersion.V6Only if ":" in ifaddr else IPVersion.V4Only
    zc = Zeroconf(interfaces=[ifaddr], ip_version=version)
    seen = set()

    class Listener:
        def add_service(self, zc, type_, name):
            seen.add(name)

        def update_service(self, zc, type_, name):
            pass

        def remove_service(self, zc, type_, name):
            pass

    ServiceBrowser(zc, "_http._tcp.local.", Listener())
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline and not all(n in seen for n in names):
        time.sleep(0.05)
    emit({"browsed": sorted(seen)})
    for name in names:
        info = zc.get_service_info("_http._tcp.local.", name, timeout=3000)
        if info is None:
            emit({"name": name, "resolved": False})
        else:
            emit({"name": name, "resolved": True, "port": info.port, "server": info.server,
                  "addresses": sorted(info.parsed_addresses())})
    zc.close()


def claim(ifaddr, name, addr):
    import dns.flags
    sock = group_socket(ifaddr)
    message = dns.message.Message(id=0)
    message.flags = dns.flags.QR | dns.flags.AA
    message.answer.append(dns.rrset.from_text(name, 120, "IN", "A", addr))
    sock.sendto(message.to_wire(), (GROUP4, PORT))
    emit({"claimed": name})


if __name__ == "__main__":
    import dns.flags
    verb, args = sys.argv[1], sys.argv[2:]
    if verb == "query":
        query(args[0], args[1], args[2])
    elif verb == "listen":
        listen(args[0], float(args[1]))
    elif verb == "resolve":
        resolve(args[0], args[1:])
    elif verb == "claim":
        claim(args[0], args[1], args[2])
    else:
        raise SystemExit("unknown verb " + verb)
