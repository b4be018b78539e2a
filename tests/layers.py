#!/usr/bin/env python3
"""Fails when a file includes a header of a library its own library does not link (directly or through
another), when the libraries' links form a cycle, or when a folder holding C++ belongs to no library, so that
a call running the wrong way is caught before it links by accident.

Every folder is owned whole by one library, program or module; the build writes the table.

Usage: layers.py LAYERS_TSV ROOT...   (the table: owner, folder, links separated by ";"; the roots whose
                                       folders must all be owned, e.g. src and agent)
"""
import os
import re
import sys

CODE = (".cpp", ".hpp", ".h", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_table(path):
    folder, deps = {}, {}
    for line in open(path, encoding="utf-8"):
        if not line.strip():
            continue
        owner, where, links = (line.rstrip("\n").split("\t") + ["", ""])[:3]
        folder[owner] = os.path.realpath(where)
        deps[owner] = [d for d in links.split(";") if d and not d.endswith("-NOTFOUND")]
    return folder, deps


def reach(owner, deps):
    seen, todo = set(), [d for d in deps[owner] if d in deps]
    while todo:
        d = todo.pop()
        if d not in seen:
            seen.add(d)
            todo.extend(x for x in deps[d] if x in deps)
    return seen


def faults(table, roots):
    folder, deps = read_table(table)
    owner_of = {}
    out = []
    for owner, where in folder.items():
        if where in owner_of:
            out.append(f"{where} is claimed by both {owner_of[where]} and {owner}")
        owner_of[where] = owner
    below = {o: reach(o, deps) for o in deps}
    out += [f"{o} links itself through its dependencies" for o in sorted(deps) if o in below[o]]

    roots = [os.path.realpath(r) for r in roots]
    # Includes are looked up beside the file first, then from each root (as the compiler's -I does).
    search = roots + [os.path.dirname(r) for r in roots]
    for root in roots:
        for where, subdirs, names in os.walk(root):
            subdirs.sort()
            code = sorted(n for n in names if n.endswith(CODE))
            if not code:
                continue
            owner = owner_of.get(where)
            if owner is None:
                out.append(f"{os.path.relpath(where, os.path.dirname(root))}/: no library owns "
                           f"{', '.join(code)}")
                continue
            for name in code:
                path = os.path.join(where, name)
                text = open(path, encoding="utf-8", errors="replace").read()
                for wanted in INCLUDE.findall(text):
                    for base in [where] + search:
                        target = os.path.realpath(os.path.join(base, wanted))
                        if os.path.exists(target):
                            break
                    else:
                        continue  # generated at build time, or a system header in quotes
                    other = owner_of.get(os.path.dirname(target))
                    if other and other != owner and other not in below[owner]:
                        shown = os.path.relpath(path, os.path.dirname(root))
                        out.append(f"{shown} ({owner}) includes {wanted} of {other}, which {owner} does not link")
    return out, len(folder)


def main():
    found, owners = faults(sys.argv[1], sys.argv[2:])
    for f in found:
        print(f)
    if found:
        sys.exit(1)
    print(f"{owners} libraries and programs: every folder owned, every include points down")


if __name__ == "__main__":
    main()
