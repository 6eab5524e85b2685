#!/usr/bin/env python3
"""The plain-text notice of a licence inventory (INVENTORY.json), written to standard output: the
independent rendering the console's own is compared with."""
import json
import sys

inv = json.load(open(sys.argv[1], encoding="utf-8"))
pieces = [inv["scope"], "", "Targets: " + ", ".join(inv["targets"]), ""]
for c in inv["components"]:
    pieces += ["=" * 72, f"{c['name']} {c['version']} \u2014 {c['license']}", c["repository"] or "", ""]
    for f in c["files"]:
        pieces += [f"--- {f['file']} ({f['source']}) ---", f["text"], ""]
sys.stdout.buffer.write("\n".join(pieces).encode("utf-8"))
