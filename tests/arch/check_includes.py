#!/usr/bin/env python3
"""Checks that every library under src/ includes only what ARCHITECTURE.md
allows it: the table's "may use" column names the folders (and the generated
protocol headers, "proto") a folder's code may include. Test code (files
ending in _test.cc, and folders named tests) is exempt: tests may reach
across to drive the code they test.

Exit 0 when every include is allowed, 1 with one line per offending include.
"""

import os
import re
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRC = os.path.join(REPO, "src")

# Quoted includes name a path from src/; generated protocol headers start
# with ostrel/ (or google/ for the well-known types).
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)
PROTO_PREFIXES = ("ostrel/", "google/protobuf/", "grpc/", "grpcpp/")
ROW = re.compile(r"^\|\s*`src/([a-z_/<>]+)`\s*\|[^|]*\|([^|]*)\|\s*$")


def read_rules():
    """folder -> set of allowed folders ('proto' for generated headers)."""
    rules = {}
    with open(os.path.join(REPO, "ARCHITECTURE.md"), encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line.strip())
            if not m:
                continue
            folder = m.group(1).replace("/<group>", "")
            allowed = {w.strip().strip("`") for w in m.group(2).split(",")}
            rules[folder] = {a for a in allowed if a}
    return rules


def owner(rel, rules):
    """The table row a source file belongs to (longest matching folder)."""
    best = None
    for folder in rules:
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def is_test(rel):
    parts = rel.split("/")
    return rel.endswith("_test.cc") or "tests" in parts[:-1] or parts[-1].startswith("test_")


def main():
    rules = read_rules()
    if not rules:
        print("no rules found in ARCHITECTURE.md")
        return 1
    known = {r.split("/")[0] for r in rules} | {"commands"}
    bad = []
    for dirpath, _, files in os.walk(SRC):
        for name in files:
            if not name.endswith((".cc", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, SRC)
            if is_test(rel):
                continue
            folder = owner(rel, rules)
            if folder is None:
                bad.append("%s: folder not in ARCHITECTURE.md" % rel)
                continue
            allowed = rules[folder] | {folder.split("/")[0]}
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                if inc.startswith(PROTO_PREFIXES):
                    if "proto" not in allowed:
                        bad.append("%s: includes %s (protocol code is not allowed here)" % (rel, inc))
                    continue
                top = inc.split("/")[0]
                if "/" not in inc or top not in known:
                    continue  # the standard library or a third-party header
                sub = "/".join(inc.split("/")[:2])
                if top in allowed or sub in allowed:
                    continue
                bad.append("%s: includes %s (allowed: %s)" % (rel, inc, ", ".join(sorted(allowed))))
    for line in bad:
        print(line)
    if not bad:
        print("every include is allowed by ARCHITECTURE.md")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
