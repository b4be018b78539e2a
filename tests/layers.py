#!/usr/bin/env python3
"""Fails when a library includes a header of a library it does not link (directly or through another), or when
the libraries' links form a cycle, so that a call running the wrong way is caught before it links by accident.

Usage: layers.py LAYERS_TSV SRC_DIR   (the table the build writes: library, "dirs"/"sources"/"deps", values)
"""
import os
import re
import sys

table, src = sys.argv[1], os.path.realpath(sys.argv[2])
dirs, sources, deps = {}, {}, {}
for line in open(table, encoding="utf-8"):
    lib, what, values = (line.rstrip("\n").split("\t") + [""])[:3]
    values = [v for v in values.split(";") if v and not v.endswith("-NOTFOUND")]
    {"dirs": dirs, "sources": sources, "deps": deps}[what][lib] = values
libs = set(deps)

# Who owns a file under src/: the library whose folder holds it, else the one with a source of the same stem.
owner = {}
for lib in libs:
    for d in dirs[lib]:
        folder = os.path.join(os.path.dirname(src), d) if not os.path.isabs(d) else d
        folder = os.path.realpath(folder)
        for f in os.listdir(folder):
            if f.endswith((".hpp", ".cpp", ".h")):
                owner[os.path.join(folder, f)] = lib
    for s in sources[lib]:
        s = os.path.realpath(s)
        owner.setdefault(s, lib)
        owner.setdefault(os.path.splitext(s)[0] + ".hpp", lib)

# Every library's links, followed to their ends; a library reaching itself is a cycle.
def reach(lib):
    seen, todo = set(), [d for d in deps[lib] if d in libs]
    while todo:
        d = todo.pop()
        if d not in seen:
            seen.add(d)
            todo.extend(x for x in deps[d] if x in libs)
    return seen
below = {lib: reach(lib) for lib in libs}
faults = [f"{lib} links itself through its dependencies" for lib in sorted(libs) if lib in below[lib]]

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
for path, lib in sorted(owner.items()):
    if not os.path.exists(path):
        continue
    text = open(path, encoding="utf-8", errors="replace").read()
    for name in include.findall(text):
        target = os.path.realpath(os.path.join(src, name))
        other = owner.get(target)
        if other and other != lib and other not in below[lib]:
            faults.append(f"{os.path.relpath(path, src)} ({lib}) includes {name} of {other}, which {lib} does not link")

for f in faults:
    print(f)
if faults:
    sys.exit(1)
print(f"{len(libs)} libraries, {len(owner)} files: every include points down")
