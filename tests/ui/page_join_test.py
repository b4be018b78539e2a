#!/usr/bin/env python3
"""The page's join step (src/ui/page/join.py) on small module sets: what it refuses, with the file and line it
names, and what it writes when the modules agree."""

import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

SRC = os.environ.get('ZARV_SOURCE_DIR') or os.path.normpath(os.path.join(os.path.dirname(__file__), '..', '..'))
# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SRC, 'src', 'ui', 'page'))
import join  # noqa: E402

FRAME = '<style>\n/*STYLE*/\n</style>\n<script>/*ICONS*/</script>\n<script>\n/*SCRIPT*/\n</script>\n'
BRIDGE = 'ZARV_COMMAND("ready", main)\nZARV_COMMAND("pull", engine)\nZARV_EVENT("lists")\nZARV_EVENT("pulled")\n'
HANDLER = "export const zarv = { on(e) { switch (e.type) { case 'lists': break; case 'pulled': break; } } };\n"


class Join(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='zarv-join-')
        self.addCleanup(shutil.rmtree, self.dir)

    def run_join(self, modules, bridge=None, css=None):
        """Joins `modules` (name -> text, in the order they run); returns (exit status, stderr, page)."""
        files = {'frame.html': FRAME, 'icons.js': 'const ICONS = {};'}
        files.update(css or {})
        files.update(modules)
        for name, text in files.items():
            with open(os.path.join(self.dir, name), 'w') as f:
                f.write(text)
        args = ['--src', self.dir, '--js', ','.join(modules), '--css', ','.join(css or {}),
                '--html', os.path.join(self.dir, 'out.html'), '--inc', os.path.join(self.dir, 'out.inc')]
        if bridge is not None:
            with open(os.path.join(self.dir, 'bridge.def'), 'w') as f:
                f.write(bridge)
            args += ['--bridge', os.path.join(self.dir, 'bridge.def')]
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            status = join.main(args)
        page = None
        if os.path.exists(os.path.join(self.dir, 'out.html')):
            with open(os.path.join(self.dir, 'out.html')) as f:
                page = f.read()
        return status, err.getvalue(), page

    def test_refusals(self):
        cases = [
            ('an imported name the module does not export',
             {'a.js': 'export function f() {}\nfunction g() {}\n',
              'b.js': "import { f, g } from './a.js';\nf(); g();\n"},
             'b.js:1: imports g from a.js, which does not export it'),
            ('an import from a module that is not part of the page',
             {'a.js': "import { f } from './gone.js';\nf();\n"},
             'a.js:1: imports from ./gone.js, which is not a module of the page'),
            ('a top-level name declared in two modules',
             {'a.js': 'const x = 1;\n', 'b.js': '\nlet x = 2;\n'},
             'b.js:2: x is declared in both a.js and b.js'),
            ('a name of another module used without an import',
             {'a.js': 'export function f() {}\n', 'b.js': 'function h() {\n  return f();\n}\n'},
             'b.js:2: uses f of a.js without importing it'),
            ('the same, for a name that module does not export, inside a template',
             {'a.js': 'const LABEL = "x";\n', 'b.js': 'const t = () => `<b>${LABEL}</b>`;\n'},
             'b.js:1: uses LABEL of a.js without importing it'),
            ('an assignment to an imported name',
             {'a.js': 'let n = 0;\nexport { n };\n', 'b.js': "import { n } from './a.js';\nfunction h() { n = n + 1; }\n"},
             'b.js:2: assigns n, which it imports from a.js; an import is read-only'),
            ('a value read at load from a module that runs later',
             {'b.js': "import { x } from './a.js';\nconst y = x + 1;\n", 'a.js': 'export const x = 1;\n'},
             'b.js:2: reads x at load, but a.js runs after it'),
            ('an export of a name the module does not declare',
             {'a.js': 'export { nothing };\n'},
             'a.js:1: exports nothing, which it does not declare'),
            ('an import that is not used',
             {'a.js': 'export function f() {}\n', 'b.js': "import { f } from './a.js';\n"},
             'b.js:1: imports f but does not use it'),
            ('a renaming import, which one scope cannot hold',
             {'a.js': 'export function f() {}\n', 'b.js': "import { f as g } from './a.js';\ng();\n"},
             'b.js:1: renames f as g on import'),
            ('a script that does not lex',
             {'a.js': 'const s = "open;\n'},
             'a.js: line 1: unterminated string'),
        ]
        for what, modules, error in cases:
            with self.subTest(what):
                status, err, page = self.run_join(modules)
                self.assertEqual(status, 1, err)
                self.assertIn(error, err)
                self.assertIsNone(page, 'nothing is written when the join fails')

    def test_allowed(self):
        # Locals and parameters of the same name as another module's, keys and properties, a later module's
        # function called at load (declarations are hoisted) and a later module's value read when called.
        modules = {
            'a.js': "// a\nimport { late, LATER } from './b.js';\nexport { f };\n"
                    "function f(x) { return x + 1; }\n"
                    "function g(esc) { const LATER = 2; return { late: esc, h: LATER }.late; }\n"
                    "late();\nfunction useLater() { return LATER; }\n",
            'b.js': "import { f } from './a.js';\nexport function late() { return f(1); }\n"
                    "export const LATER = 3;\nconst ESC = 1, esc = (v) => v + ESC;\n",
        }
        status, err, page = self.run_join(modules)
        self.assertEqual(status, 0, err)
        script = page.split('<script>\n', 1)[1]
        self.assertNotIn('import', script)
        self.assertNotIn('export', script)
        # The rest stays as written, line for line, in the order given.
        self.assertIn('// a\nfunction f(x) { return x + 1; }\n', script)
        self.assertIn('function late() { return f(1); }\nconst LATER = 3;', script)
        self.assertLess(script.index('function f('), script.index('function late('))

    def test_page_and_include(self):
        modules = {'a.js': "'use strict';\nexport const one = 1;\n", 'b.js': "import { one } from './a.js';\nconst two = one + 1;\n"}
        status, err, page = self.run_join(modules, css={'x.css': 'b { color: red }\n'})
        self.assertEqual(status, 0, err)
        self.assertEqual(page, "<style>\nb { color: red }\n\n</style>\n<script>const ICONS = {};</script>\n"
                               "<script>\n'use strict';\nconst one = 1;\nconst two = one + 1;\n\n</script>\n")
        with open(os.path.join(self.dir, 'out.inc')) as f:
            self.assertEqual(f.read(), f'R"zarvpage({page})zarvpage"\n')

    def test_bridge(self):
        cases = [
            ('a command the table does not list',
             {'a.js': "function go() { send('pull'); send(x ? 'ready' : 'pulll'); }\nfunction send() {}\n" + HANDLER},
             'a.js:1: sends the command pulll, which bridge.def does not list'),
            ('an event the table does not list',
             {'a.js': "export function on(e) { if (e.type === 'listz') return; }\n" + HANDLER},
             'a.js:1: handles the event listz, which bridge.def does not list'),
            ('an event of the table that the page does not handle',
             {'a.js': "export const zarv = { on(e) { switch (e.type) { case 'lists': break; } } };\n"},
             'bridge.def: the page handles no event pulled'),
        ]
        for what, modules, error in cases:
            with self.subTest(what):
                status, err, _ = self.run_join(modules, bridge=BRIDGE)
                self.assertEqual(status, 1, err)
                self.assertIn(error, err)
        status, err, _ = self.run_join({'a.js': "function go() { send(x ? 'ready' : 'pull'); }\nfunction send() {}\n"
                                                + HANDLER}, bridge=BRIDGE)
        self.assertEqual(status, 0, err)


if __name__ == '__main__':
    unittest.main()
