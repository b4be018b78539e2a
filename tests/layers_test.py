#!/usr/bin/env python3
"""The layering check on small planted trees: a sound tree passes; an upward include, a file no library owns
and a cycle each fail with a line naming them.

Usage: layers_test.py LAYERS_PY
"""
import os
import subprocess
import sys
import tempfile

LAYERS = sys.argv[1]

# Two libraries: low (src/low) below high (src/high).
SOUND = {
    "src/low/low.hpp": "#pragma once\n",
    "src/low/low.cpp": '#include "low/low.hpp"\n',
    "src/high/high.cpp": '#include "high/high.hpp"\n#include "low/low.hpp"\n#include "generated.inc"\n',
    "src/high/high.hpp": "#pragma once\n",
}
TABLE = "low\t{root}/src/low\t\nhigh\t{root}/src/high\tlow\n"

CASES = [
    # name, files changed or added, table, the line the check must print
    ("sound", {}, TABLE, None),
    ("upward include", {"src/low/low.cpp": '#include "low/low.hpp"\n#include "high/high.hpp"\n'}, TABLE,
     "src/low/low.cpp (low) includes high/high.hpp of high, which low does not link"),
    ("unowned file", {"src/stray/stray.cpp": '#include "low/low.hpp"\n'}, TABLE,
     "src/stray/: no library owns stray.cpp"),
    ("unowned header beside owned folders", {"src/high/inner/more.hpp": "#pragma once\n"}, TABLE,
     "src/high/inner/: no library owns more.hpp"),
    ("include cycle, declared both ways", {"src/low/low.cpp": '#include "high/high.hpp"\n'},
     TABLE.replace("low\t{root}/src/low\t\n", "low\t{root}/src/low\thigh\n"),
     "high links itself through its dependencies"),
    ("include running up beside a link", {"src/low/low.hpp": '#pragma once\n#include "high/high.hpp"\n'}, TABLE,
     "src/low/low.hpp (low) includes high/high.hpp of high, which low does not link"),
]


def run(files, table):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        with open(os.path.join(root, "layers.tsv"), "w", encoding="utf-8") as f:
            f.write(table.format(root=root))
        p = subprocess.run([sys.executable, LAYERS, os.path.join(root, "layers.tsv"), os.path.join(root, "src")],
                           capture_output=True, text=True)
        return p.returncode, p.stdout


failed = 0
for name, change, table, expected in CASES:
    code, out = run({**SOUND, **change}, table)
    good = code == 0 if expected is None else code == 1 and expected in out.splitlines()
    if not good:
        failed += 1
        print(f"{name}: exit {code}, wanted {'0' if expected is None else expected!r}; printed:\n{out}")
print(f"{len(CASES) - failed} of {len(CASES)} cases as expected")
sys.exit(1 if failed else 0)
