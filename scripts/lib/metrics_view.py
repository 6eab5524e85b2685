#!/usr/bin/python3
"""The demo's look at the Metrics and Logs answers.

--wait PIPE FILE: asks the agent's local pipe for the Metrics document, writes its JSON to FILE, and succeeds
once the application's series come from app-b (a scrape runs at most every 5 s, so an early answer still
shows the slot before the flip).
--show FILE PIPE: prints the app's series with their source, PostgreSQL's connections, Valkey's used memory,
and the last lines of the `app` log; succeeds when all of them are there."""
import json
import os
import subprocess
import sys

CALLS = os.path.join(os.path.dirname(__file__), "..", "..", "local-api", "tests", "clients", "grpc_calls.py")


def call(pipe, method, request_hex=""):
    argv = [sys.executable, CALLS, "--json", pipe, "/tolvane.local.v1.Control/" + method, "30"]
    if request_hex:
        argv.append("hex:" + request_hex)
    out = subprocess.run(argv, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(out.stderr.strip() or "the call failed")
    return json.loads(out.stdout)


def log_request(name, tail):
    """A tolvane.local.v1.LogRequest: field 1 the name, field 2 the tail, in hex."""
    body = bytes([0x0A, len(name)]) + name.encode() + bytes([0x10])
    while True:
        byte = tail & 0x7F
        tail >>= 7
        if tail:
            body += bytes([byte | 0x80])
        else:
            body += bytes([byte])
            break
    return body.hex()


if sys.argv[1] == "--wait":
    pipe, path = sys.argv[2], sys.argv[3]
    document = call(pipe, "Metrics")
    with open(path, "w") as f:
        json.dump(document, f)
    series = document.get("series") or []
    sys.exit(0 if series and all(s["source"]["slot"] == "app-b" for s in series) else 1)

path, pipe = sys.argv[2], sys.argv[3]
with open(path) as f:
    document = json.load(f)
for entry in document["series"]:
    sample, source = entry["sample"], entry["source"]
    labels = ",".join('%s="%s"' % item for item in sorted(sample["labels"].items()))
    value = sample["value"].get("value", sample["value"]["kind"])
    print("            %-45s %-8s from %s (%s)" % (sample["name"] + ("{%s}" % labels if labels else ""), value,
                                                  source["slot"], source["incarnation"][:12]))
databases = document["databases"]
postgres = (databases["postgres"].get("values") or {}).get("connections")
valkey = (databases.get("valkey", {}).get("values") or {}).get("used_memory")
print("            postgres connections %s, valkey used_memory %s" % (postgres, valkey))
logs = call(pipe, "Logs", log_request("app", 5))
print("            last lines of the app log (%s):" % logs["name"])
for line in logs["lines"]:
    print("              " + line)
ok = postgres is not None and valkey is not None and logs["name"] == "app-b" and logs["lines"]
sys.exit(0 if ok else 1)
