#!/usr/bin/env python3
"""The native side of the page's bridge against its table (src/ui/bridge.def): the dispatch carries out
exactly the table's commands, each in the part its group names, every event type the app's code writes
is in the table, and every event of the table is written somewhere; the page's tests expect and send only
messages of the table. (The page's side is checked by its join step.) Takes the source folder; prints what
differs and exits 1."""

import glob
import os
import re
import sys

SRC = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(os.path.join(os.path.dirname(__file__), '..', '..'))
# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SRC, 'src', 'ui', 'page'))
from join import read_bridge  # noqa: E402

# Where each group of commands is carried out: a file, and the function in it.
GROUPS = {
    'engine': ('src/ui/app/dispatch.cpp', 'engine_cmd'),
    'main': ('src/ui/app/dispatch.cpp', 'inline_cmd'),
    'detail': ('src/ui/app/dispatch.cpp', 'detail_cmd'),
    'sharing': ('src/ui/app/dispatch.cpp', 'sharing_cmd'),
    'worker': ('src/ui/app/workers.cpp', 'start_worker'),
    'scan': ('src/ui/app/scan.cpp', 'scan_cmd'),
    'import': ('src/ui/app/import.cpp', 'import_cmd'),
    'diag': ('src/ui/app/diagnostics.cpp', 'diag_cmd'),
    'update': ('src/ui/app/update.cpp', 'update_cmd'),
}
COMPARED = re.compile(r'\b(?:c|cmd|m\.cmd)\s*==\s*"([^"]*)"')
# An event's type as the app's code writes it: {"type", "x"}, ev["type"] = "x", literal JSON text, or the
# type handed to the vm workers' answer().
EVENT_TYPE = re.compile(r'\{\s*"type"\s*,\s*"([^"]+)"\s*\}|\["type"\]\s*=\s*"([^"]+)"|\\?"type\\?"\s*:\s*\\?"([^"\\]+)'
                        r'|\banswer\(\s*"([^"]+)"')
TEST_COMMAND = re.compile(r"\bm\.cmd === '([^']+)'|\{ cmd: '([^']+)'")
TEST_EVENT = re.compile(r"zarv\.on\(\{ type: '([^']+)'")


def read(path):
    with open(os.path.join(SRC, path), encoding='utf-8') as f:
        return f.read()


def function_body(text, name):
    """The text of the C++ function `name` defined at the top of a namespace (up to its closing brace in
    the first column)."""
    m = re.search(r'^[\w:<>&, ]+\b' + name + r'\(.*?\)\s*\{\s*$', text, re.M)
    if not m:
        return None
    end = text.find('\n}', m.end())
    return text[m.start():end]


def main():
    _, events, errors = read_bridge(os.path.join(SRC, 'src', 'ui', 'bridge.def'))
    groups = {}
    for line in read('src/ui/bridge.def').splitlines():
        m = re.match(r'\s*ZARV_COMMAND\("([^"]+)",\s*(\w+)\)', line)
        if m:
            groups[m.group(1)] = m.group(2)
    for cmd, group in groups.items():
        if group not in GROUPS:
            errors.append(f'bridge.def: {cmd} is in the group {group}, which no part of the dispatch is')
    handled = {}
    for group, (path, fn) in GROUPS.items():
        body = function_body(read(path), fn)
        if body is None:
            errors.append(f'{path}: no function {fn} (the commands of the group {group})')
            continue
        for name in COMPARED.findall(body):
            handled.setdefault(name, set()).add(group)
    # Names the dispatch compares anywhere in these files, so that a command handled outside the parts
    # above is not missed.
    for path in sorted({p for p, _ in GROUPS.values()} | {'src/ui/logins/logins.cpp'}):
        for name in COMPARED.findall(read(path)):
            if name not in groups:
                errors.append(f'{path}: handles the command {name}, which bridge.def does not list')
    for cmd, group in groups.items():
        if cmd not in handled:
            errors.append(f'bridge.def: no part of the dispatch handles the command {cmd}')
        elif group not in handled[cmd]:
            errors.append(f'bridge.def: {cmd} is carried out by {", ".join(sorted(handled[cmd]))}, not {group}')
    # Events: every type the app's code writes is listed; every listed one is written somewhere.
    written = {}
    files = sorted(glob.glob(os.path.join(SRC, 'src', 'ui', '**', '*.cpp'), recursive=True) +
                   glob.glob(os.path.join(SRC, 'src', 'ui', '**', '*.hpp'), recursive=True) +
                   [os.path.join(SRC, 'src', 'builds', 'buildwith.cpp')])
    for f in files:
        if not os.path.exists(f):
            continue
        with open(f, encoding='utf-8') as fh:
            text = fh.read()
        for m in EVENT_TYPE.finditer(text):
            name = next(g for g in m.groups() if g)
            written.setdefault(name, os.path.relpath(f, SRC))
    for name, where in sorted(written.items()):
        if name not in events:
            errors.append(f'{where}: sends the event {name}, which bridge.def does not list')
    for name in events:
        if name not in written:
            errors.append(f'bridge.def: the native side sends no event {name}')
    # The page's tests: the commands they expect the page to send and the events they hand it.
    for f in sorted(glob.glob(os.path.join(SRC, 'tests', 'ui', 'page', '*.test.js'))):
        with open(f, encoding='utf-8') as fh:
            lines = fh.read().splitlines()
        rel = os.path.relpath(f, SRC)
        for n, line in enumerate(lines, 1):
            for name in (a or b for a, b in TEST_COMMAND.findall(line)):
                if name not in groups:
                    errors.append(f'{rel}:{n}: expects the command {name}, which bridge.def does not list')
            for name in TEST_EVENT.findall(line):
                if name not in events:
                    errors.append(f'{rel}:{n}: sends the page the event {name}, which bridge.def does not list')
    for e in errors:
        print(e)
    if not errors:
        print(f'{len(groups)} commands and {len(events)} events agree with the dispatch and the event writers')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
