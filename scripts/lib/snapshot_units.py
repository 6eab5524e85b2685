#!/usr/bin/python3
"""The demo's look at the units of a Snapshot.

--wait PIPE FILE: asks the agent's local pipe for a Snapshot, writes its JSON to FILE, and succeeds once
its units show the flip to app-b done (the unit view is up to 5 s old, so an early one still shows app-a
draining).
--show FILE: prints one line per unit and succeeds when the units are as a flip to app-b leaves them."""
import json
import os
import subprocess
import sys

CALLS = os.path.join(os.path.dirname(__file__), "..", "..", "local-api", "tests", "clients", "grpc_calls.py")


def flipped(units):
    """app-b running, ready, serving and Active; app-a stopped; postgres and redis Infrastructure, with
    samples and their "First observation" event."""
    b, a = units["app-b"]["observed"], units["app-a"]["observed"]
    infrastructure = all(
        units[n]["observed"]["role"] == "Infrastructure" and units[n]["history"]
        and units[n]["events"][-1]["description"] == "First observation" for n in ("postgres", "redis"))
    return (b["running"] is True and b["ready"] is True and b["serving"] is True and b["role"] == "Active"
            and a["running"] is not True and infrastructure)


if sys.argv[1] == "--wait":
    pipe, path = sys.argv[2], sys.argv[3]
    out = subprocess.run([sys.executable, CALLS, "--json", pipe, "/tolvane.local.v1.Control/Snapshot"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(1)
    open(path, "w").write(out.stdout)
    try:
        sys.exit(0 if flipped(json.loads(out.stdout)["units"]) else 1)
    except (KeyError, IndexError, TypeError):
        sys.exit(1)

units = json.load(open(sys.argv[2]))["units"]
for name, unit in units.items():
    observed = unit["observed"]
    events = unit.get("events") or []
    print("            %-9s running=%-5s ready=%-5s serving=%-5s role=%-18s samples=%-2d first event: %s"
          % (name, observed.get("running"), observed.get("ready"), observed.get("serving"), observed.get("role"),
             len(unit.get("history") or []), events[-1]["description"] if events else "-"))
sys.exit(0 if flipped(units) else 1)
