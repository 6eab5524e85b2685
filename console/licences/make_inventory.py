#!/usr/bin/env python3
"""Writes the licence inventory of the packages listed in PACKAGES to OUTPUT, from what the build
machine's package manager installed: dpkg-query for versions and homepages, /usr/share/doc/<package>/copyright
for the texts. Nothing is fetched."""
import hashlib
import json
import subprocess
import sys

SCOPE = (
    "Tolvane Agent and Tolvane Console are proprietary software of their maker, licensed under the terms "
    "of the agreement under which they were supplied. The components listed below keep their own "
    "licences.\n"
    "\n"
    "This inventory covers the locked production dependency graph of the two programs as built for the "
    "targets named below: every library they link or compile in from headers. Build-only and development "
    "tools are not covered.\n"
    "\n"
    "Container images that the appliance runs (the application, PostgreSQL, Valkey) are separate "
    "distributions with their own licence notices and are not covered here."
)
TARGETS = ["x86_64-linux-gnu"]


def packages(path):
    with open(path, encoding="utf-8") as f:
        names = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    return sorted(set(names))


def query(name, field):
    out = subprocess.run(["dpkg-query", "-W", "-f=${" + field + "}", name], check=True,
                         capture_output=True, text=True)
    return out.stdout.strip()


def licence_of(text):
    """The licence of the package's main files in a machine-readable copyright file."""
    paragraphs = [p for p in text.split("\n\n")]
    first = None
    for p in paragraphs:
        fields = {}
        for line in p.splitlines():
            if line[:1] in (" ", "\t") or ":" not in line:
                continue
            key, _, value = line.partition(":")
            fields.setdefault(key.strip().lower(), value.strip())
        if "license" in fields and fields["license"]:
            if first is None:
                first = fields["license"]
            if fields.get("files", "").split()[:1] == ["*"]:
                return fields["license"]
    return first or "see copyright file"


def main():
    listed, output = sys.argv[1], sys.argv[2]
    components = []
    lock_lines = []
    for name in packages(listed):
        version = query(name, "Version")
        homepage = query(name, "Homepage") or None
        path = f"/usr/share/doc/{name}/copyright"
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
        components.append({
            "name": name,
            "version": version,
            "license": licence_of(text),
            "repository": homepage,
            "files": [{"file": path, "source": f"Debian package {name} {version}", "text": text}],
        })
        lock_lines.append(f"{name}={version}\n")
    components.sort(key=lambda c: (c["name"], c["version"]))
    inventory = {
        "schema": 1,
        "scope": SCOPE,
        "targets": TARGETS,
        "lock_sha256": hashlib.sha256("".join(sorted(lock_lines)).encode()).hexdigest(),
        "components": components,
    }
    with open(output, "w", encoding="utf-8") as f:
        f.write(json.dumps(inventory, indent=2, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
