#!/usr/bin/env python3
"""Joins the page's sources into the one document and writes it as a C++ include holding one raw string.

The script is written as modules with explicit imports and exports (`import { a } from './core.js';`,
`export { b };` or `export function b`). They are joined, in the order given (the order they run in when the
page loads), into the one strict-mode script of the page: the import and export syntax is removed, so every
module's top-level names share one scope, as a classic script's do. The join fails, naming the file and line,
when a module imports from a module that is not part of the page or a name that module does not export, when
two modules declare the same top-level name, when a module uses another module's top-level name without
importing it, assigns a name it imported (an import is read-only), or at load reads a value of a module that
runs after it.

The page's messages are checked against the bridge's table (src/ui/bridge.def): every command the page sends
and every event type it handles must be in the table, and every event of the table must be handled.

Run by the build; `--report` prints the modules' graph instead of writing anything."""

import argparse
import os
import re
import sys

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jsmod import Module, LexError  # noqa: E402


class Failed(Exception):
    pass


def read(path):
    with open(path, encoding='utf-8') as f:
        return f.read()


def load(src_dir, names):
    mods, errors = {}, []
    for f in names:
        base = f[:-3] if f.endswith('.js') else f
        try:
            mods[base] = Module(f, read(os.path.join(src_dir, f)))
        except LexError as e:
            errors.append(f'{f}: {e}')
        except OSError as e:
            errors.append(f'{f}: {e.strerror}')
    return mods, errors


def check(mods):
    """The errors of the modules taken together (each module's own errors first)."""
    errors = []
    for m in mods.values():
        errors.extend(m.errors)
    owner = {}
    for key, m in mods.items():
        for name in m.decls:
            if name in owner:
                errors.append(f'{m.name}:{m.decl_line[name]}: {name} is declared in both {mods[owner[name]].name} '
                              f'and {m.name}')
            else:
                owner[name] = key
    order = {key: i for i, key in enumerate(mods)}
    for key, m in mods.items():
        for name, line in m.exports.items():
            if name not in m.decls:
                errors.append(f'{m.name}:{line}: exports {name}, which it does not declare')
        imported = {}
        for src, names in m.imports.items():
            if src == key:
                errors.append(f'{m.name}:{names[0][1] if names else 1}: imports from itself')
                continue
            if src not in mods:
                errors.append(f'{m.name}:{names[0][1] if names else 1}: imports from ./{src}.js, which is not '
                              f'a module of the page')
                continue
            for name, line in names:
                if name not in mods[src].exports:
                    where = f' (it is declared in {mods[owner[name]].name})' if name in owner and owner[name] != src \
                        else ''
                    errors.append(f'{m.name}:{line}: imports {name} from {mods[src].name}, which does not '
                                  f'export it{where}')
                elif name in imported:
                    errors.append(f'{m.name}:{line}: imports {name} twice')
                imported[name] = (src, line)
                if name in m.decls:
                    errors.append(f'{m.name}:{line}: imports {name} and declares it too')
        for name, line in m.uses.items():
            if name in m.decls or name in imported or name not in owner or owner[name] == key:
                continue
            errors.append(f'{m.name}:{line}: uses {name} of {mods[owner[name]].name} without importing it')
        for name, (src, line) in imported.items():
            if name not in m.uses:
                errors.append(f'{m.name}:{line}: imports {name} but does not use it')
        for name, line in m.writes.items():
            if name in imported:
                errors.append(f'{m.name}:{line}: assigns {name}, which it imports from '
                              f'{mods[imported[name][0]].name}; an import is read-only')
        for name, line in m.load_reads.items():
            src = imported.get(name, (None,))[0]
            if src is not None and src in mods and order[src] > order[key] and mods[src].decls.get(name) != 'function':
                errors.append(f'{m.name}:{line}: reads {name} at load, but {mods[src].name} runs after it')
    return errors


def graph(mods):
    """Module -> the modules it imports from."""
    return {key: sorted(s for s in m.imports if s in mods) for key, m in mods.items()}


def report(mods):
    g = graph(mods)
    names = sum(len(m.decls) for m in mods.values())
    exported = sum(len(m.exports) for m in mods.values())
    pairs = sorted({tuple(sorted((a, b))) for a in g for b in g[a] if a in g.get(b, ())})
    print(f'{len(mods)} modules, {names} top-level names, {exported} exported')
    print(f'{len(pairs)} pairs of modules import from each other:')
    for a, b in pairs:
        print(f'  {a} <-> {b}')


# The bridge's table: ZARV_COMMAND("name", group) and ZARV_EVENT("name") lines.
BRIDGE_LINE = re.compile(r'^\s*ZARV_(COMMAND|EVENT)\("([a-z0-9-]+)"(?:,\s*(\w+))?\)\s*$')


def read_bridge(path):
    commands, events, errors = [], [], []
    for n, line in enumerate(read(path).splitlines(), 1):
        s = line.strip()
        if not s or s.startswith('//') or s.startswith('#'):
            continue
        m = BRIDGE_LINE.match(line)
        if not m:
            errors.append(f'{os.path.basename(path)}:{n}: not a ZARV_COMMAND or ZARV_EVENT line')
            continue
        (commands if m.group(1) == 'COMMAND' else events).append(m.group(2))
    for kind, names in (('command', commands), ('event', events)):
        seen = set()
        for name in names:
            if name in seen:
                errors.append(f'{os.path.basename(path)}: the {kind} {name} is listed twice')
            seen.add(name)
    return commands, events, errors


def page_messages(mods):
    """What the page sends and handles: {command: (module, line)} for every string given as the command of
    `send`, and {event type: (module, line)} for every case of a switch on an event's type and every
    comparison of an event's type with a string."""
    sent, handled = {}, {}
    for m in mods.values():
        t = m.toks
        for k, tok in enumerate(t):
            if tok.kind == 'id' and tok.text == 'send' and k + 1 < len(t) and t[k + 1].text == '(' \
                    and (k == 0 or t[k - 1].text not in ('.', 'function')):
                # The first argument: its string literals are the command names it can send.
                d = t[k + 1].depth + 1
                j = k + 2
                while j < len(t) and not (t[j].depth == d - 1 and t[j].text == ')') \
                        and not (t[j].depth == d and t[j].text == ','):
                    # A name, or each branch of a choice between names (not what the choice compares).
                    if t[j].kind == 'str' and t[j].text[0] in '\'"' and t[j].depth == d \
                            and t[j - 1].text in ('(', '?', ':'):
                        sent.setdefault(t[j].text[1:-1], (m.name, t[j].line))
                    j += 1
            # switch (e.type) { case 'x': ... }
            if tok.kind == 'id' and tok.text == 'switch' and k + 5 < len(t) and t[k + 1].text == '(' \
                    and t[k + 2].kind == 'id' and t[k + 3].text == '.' and t[k + 4].text == 'type' \
                    and t[k + 5].text == ')' and t[k + 2].text in ('e', 'ev', 'event'):
                body = k + 6
                d = t[body].depth + 1
                j = body + 1
                while j < len(t) and t[j].depth >= d:
                    if t[j].depth == d and t[j].text == 'case' and t[j + 1].kind == 'str':
                        handled.setdefault(t[j + 1].text[1:-1], (m.name, t[j + 1].line))
                    j += 1
            # e.type === 'x'
            if tok.kind == 'id' and tok.text == 'type' and k >= 2 and t[k - 1].text == '.' \
                    and t[k - 2].text in ('e', 'ev', 'event') and k + 2 < len(t) and t[k + 1].text == '===' \
                    and t[k + 2].kind == 'str':
                handled.setdefault(t[k + 2].text[1:-1], (m.name, t[k + 2].line))
    return sent, handled


def check_bridge(mods, bridge):
    commands, events, errors = read_bridge(bridge)
    if errors:
        return errors
    sent, handled = page_messages(mods)
    name = os.path.basename(bridge)
    for cmd, (mod, line) in sorted(sent.items()):
        if cmd not in commands:
            errors.append(f'{mod}:{line}: sends the command {cmd}, which {name} does not list')
    for ev, (mod, line) in sorted(handled.items()):
        if ev not in events:
            errors.append(f'{mod}:{line}: handles the event {ev}, which {name} does not list')
    for ev in events:
        if ev not in handled:
            errors.append(f'{name}: the page handles no event {ev}')
    return errors


def join_page(src_dir, css, js, mods):
    frame = read(os.path.join(src_dir, 'frame.html'))
    parts = {
        '/*STYLE*/': ''.join(read(os.path.join(src_dir, f)) for f in css),
        '/*ICONS*/': read(os.path.join(src_dir, 'icons.js')),
        '/*SCRIPT*/': ''.join(m.stripped() for m in mods.values()),
    }
    # Each marker is taken once, in the frame's order, so a marker inside a joined part stays text.
    page, rest = '', frame
    for marker, text in parts.items():
        at = rest.find(marker)
        if at < 0:
            raise Failed(f'frame.html has no {marker}')
        page += rest[:at] + text
        rest = rest[at + len(marker):]
    page += rest
    if ')zarvpage"' in page:
        raise Failed('the page holds the raw string\'s end marker')
    return page


def write_if_changed(path, text):
    # Unchanged outputs keep their time, so an edit that joins to the same page compiles nothing.
    try:
        if read(path) == text:
            return
    except OSError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--src', required=True, help='the page folder')
    ap.add_argument('--css', default='', help='style sheets, comma-separated, in order')
    ap.add_argument('--js', required=True, help='script modules, comma-separated, in the order they run')
    ap.add_argument('--bridge', help='the bridge table to check the page against')
    ap.add_argument('--html', help='the page to write')
    ap.add_argument('--inc', help='the C++ include to write')
    ap.add_argument('--report', action='store_true', help='print the modules\' graph')
    a = ap.parse_args(argv)
    css = [f for f in a.css.split(',') if f]
    js = [f for f in a.js.split(',') if f]
    mods, errors = load(a.src, js)
    if not errors:
        errors = check(mods)
        if a.bridge:
            errors += check_bridge(mods, a.bridge)
    if errors:
        for e in errors:
            print(f'page: {e}', file=sys.stderr)
        return 1
    if a.report:
        report(mods)
        return 0
    try:
        page = join_page(a.src, css, js, mods)
    except (Failed, OSError) as e:
        print(f'page: {e}', file=sys.stderr)
        return 1
    if a.html:
        write_if_changed(a.html, page)
    if a.inc:
        write_if_changed(a.inc, f'R"zarvpage({page})zarvpage"\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
