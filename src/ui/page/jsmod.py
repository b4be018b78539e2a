"""Reads the page's script modules: a small lexer for the JavaScript the page is written in, and what each
module declares, imports, exports and uses at its top level. join.py checks and joins the modules with it."""

import re

PUNCT = sorted(['>>>=', '...', '===', '!==', '**=', '<<=', '>>=', '>>>', '&&=', '||=', '??=', '=>', '==', '!=',
                '<=', '>=', '&&', '||', '??', '?.', '++', '--', '+=', '-=', '*=', '/=', '%=', '&=', '|=', '^=',
                '<<', '>>', '**', '{', '}', '(', ')', '[', ']', ';', ',', '<', '>', '+', '-', '*', '/', '%', '&',
                '|', '^', '!', '~', '?', ':', '=', '.', '@', '#'], key=len, reverse=True)
PUNCTUATOR = re.compile('|'.join(re.escape(p) for p in PUNCT))
SPACE = re.compile('[ \t\r\ufeff\u00a0]+')
IDENT = re.compile(r'[A-Za-z_$\u0080-\uffff][\w$\u0080-\uffff]*')
NUMBER = re.compile(r'(0[xXoObB][\da-fA-F_]+|(\d[\d_]*\.?[\d_]*|\.\d[\d_]*)([eE][+-]?\d+)?)n?')
# After these a slash starts a regular expression, not a division.
REGEX_AFTER_WORDS = {'return', 'typeof', 'instanceof', 'in', 'of', 'new', 'delete', 'void', 'throw', 'case', 'do',
                     'else', 'yield', 'await'}
ASSIGN = {'=', '+=', '-=', '*=', '/=', '%=', '||=', '&&=', '??=', '|=', '&=', '^=', '<<=', '>>=', '>>>=',
          '**='}
# A line that ends with one of these goes on on the next.
CONTINUES = {',', '{', '(', '[', '=', '?', ':', '||', '&&', '??', '+', '-', '*', '/', '=>', '.', '?.'}
KEYWORDS = {'break', 'case', 'catch', 'class', 'const', 'continue', 'debugger', 'default', 'delete', 'do', 'else',
            'export', 'extends', 'finally', 'for', 'function', 'if', 'import', 'in', 'instanceof', 'new', 'return',
            'super', 'switch', 'this', 'throw', 'try', 'typeof', 'var', 'void', 'while', 'with', 'yield', 'let',
            'static', 'await', 'async', 'of', 'null', 'true', 'false', 'undefined', 'get', 'set', 'from', 'as'}


class Token:
    __slots__ = ('kind', 'text', 'pos', 'line', 'depth', 'nl')

    def __init__(self, kind, text, pos, line, depth, nl):
        self.kind, self.text, self.pos, self.line, self.depth, self.nl = kind, text, pos, line, depth, nl

    def __repr__(self):
        return f'{self.kind}:{self.text!r}@{self.line}'


class LexError(Exception):
    pass


def tokens(src):
    """The tokens of `src`: kinds 'id', 'num', 'str' (strings, template pieces, regular expressions) and 'p'
    (punctuators). `depth` counts the brackets open before the token (template expressions included); `nl` is
    true when a line break precedes it."""
    out = []
    i, n, line, nl = 0, len(src), 1, True
    stack = []  # '{', '(', '[' or '`' (a template expression's brace)

    def prev_allows_regex():
        if not out:
            return True
        t = out[-1]
        if t.kind == 'p':
            return t.text not in (')', ']', '}')
        if t.kind == 'id':
            return t.text in REGEX_AFTER_WORDS
        return False

    def template(i, start_line):
        # From just after a backtick or a template expression's closing brace to the next ${ or backtick.
        nonlocal line
        j = i
        while j < n:
            c = src[j]
            if c == '\\':
                j += 2
                continue
            if c == '\n':
                line += 1
            if c == '`':
                return j + 1, False
            if c == '$' and j + 1 < n and src[j + 1] == '{':
                return j + 2, True
            j += 1
        raise LexError(f'line {start_line}: unterminated template')

    while i < n:
        c = src[i]
        if c == '\n':
            line += 1
            nl = True
            i += 1
            continue
        if c in ' \t\r\ufeff\u00a0':
            m = SPACE.match(src, i)
            i = m.end()
            continue
        if src.startswith('//', i):
            j = src.find('\n', i)
            i = n if j < 0 else j
            continue
        if src.startswith('/*', i):
            j = src.find('*/', i + 2)
            if j < 0:
                raise LexError(f'line {line}: unterminated comment')
            line += src.count('\n', i, j)
            nl = nl or '\n' in src[i:j]
            i = j + 2
            continue
        depth = len(stack)
        start_line = line
        if c in '\'"':
            j = i + 1
            while j < n and src[j] != c:
                if src[j] == '\\':
                    j += 1
                elif src[j] == '\n':
                    raise LexError(f'line {line}: unterminated string')
                j += 1
            if j >= n:
                raise LexError(f'line {line}: unterminated string')
            out.append(Token('str', src[i:j + 1], i, start_line, depth, nl))
            i = j + 1
        elif c == '`':
            j, opened = template(i + 1, start_line)
            out.append(Token('str', src[i:j], i, start_line, depth, nl))
            if opened:
                stack.append('`')
            i = j
        elif c == '}' and stack and stack[-1] == '`':
            stack.pop()
            j, opened = template(i + 1, start_line)
            out.append(Token('str', src[i:j], i, start_line, len(stack), nl))
            if opened:
                stack.append('`')
            i = j
        elif c == '/' and prev_allows_regex():
            j, in_class = i + 1, False
            while j < n:
                d = src[j]
                if d == '\\':
                    j += 2
                    continue
                if d == '\n':
                    raise LexError(f'line {line}: unterminated regular expression')
                if d == '[':
                    in_class = True
                elif d == ']':
                    in_class = False
                elif d == '/' and not in_class:
                    break
                j += 1
            j += 1
            while j < n and (src[j].isalnum()):
                j += 1
            out.append(Token('str', src[i:j], i, start_line, depth, nl))
            i = j
        else:
            m = IDENT.match(src, i)
            if m:
                out.append(Token('id', m.group(), i, start_line, depth, nl))
                i = m.end()
            else:
                m = NUMBER.match(src, i) if (c.isdigit() or (c == '.' and i + 1 < n and src[i + 1].isdigit())) else None
                if m and m.end() > i:
                    out.append(Token('num', m.group(), i, start_line, depth, nl))
                    i = m.end()
                else:
                    m = PUNCTUATOR.match(src, i)
                    if not m:
                        raise LexError(f'line {line}: unexpected character {c!r}')
                    p = m.group()
                    if p in ('}', ')', ']'):
                        if not stack or stack[-1] != {'}': '{', ')': '(', ']': '['}[p]:
                            raise LexError(f'line {line}: unbalanced {p!r}')
                        stack.pop()
                        depth = len(stack)
                    out.append(Token('p', p, i, start_line, depth, nl))
                    if p in ('{', '(', '['):
                        stack.append(p)
                    i += len(p)
        nl = False
    if stack:
        raise LexError(f'unclosed {stack[-1]!r} at the end')
    return out


class Module:
    """One source module: its top-level declarations (name -> 'function' or 'value'), imports
    (module -> [(name, line)]) and exports (name -> line); the names it reads, writes and reads at load (name
    -> the first line), leaving out names that a nearer binding hides; and the character ranges of its import
    and export syntax, which the join removes."""

    def __init__(self, name, src):
        self.name, self.src = name, src
        self.decls, self.imports, self.exports = {}, {}, {}
        self.decl_line = {}
        self.uses, self.writes, self.load_reads = {}, {}, {}
        self.cuts = []  # (start, end) character ranges to remove
        self.errors = []
        self.toks = tokens(src)
        self._brackets()
        self._read()

    def err(self, line, text):
        self.errors.append(f'{self.name}:{line}: {text}')

    def _read(self):
        t = self.toks
        n = len(t)
        i = 0
        while i < n:
            tok = t[i]
            if tok.depth == 0 and tok.kind == 'id' and tok.text == 'import' and i + 1 < n and t[i + 1].text != '(':
                i = self._import(i)
                continue
            if tok.depth == 0 and tok.kind == 'id' and tok.text == 'export':
                i = self._export(i)
                continue
            if tok.depth == 0 and tok.kind == 'id':
                self._declaration(i)
            i += 1
        self._scan_names()

    def _statement_end(self, i):
        """The index just after the top-level statement that starts at token i: its semicolon, or, without
        one, the line that starts a new statement in the first column."""
        t = self.toks
        j = i + 1
        while j < len(t):
            if t[j].depth == 0 and t[j].text == ';' and t[j].kind == 'p':
                return j + 1
            if t[j].depth == 0 and t[j].nl and self.src.rfind('\n', 0, t[j].pos) == t[j].pos - 1 \
                    and t[j].kind in ('id', 'str') and t[j - 1].text not in CONTINUES:
                return j
            j += 1
        return j

    def _cut(self, i, j):
        t = self.toks
        start = t[i].pos
        end = t[j - 1].pos + len(t[j - 1].text)
        # Whole lines go, so the joined script keeps the rest of its lines as written.
        ls = self.src.rfind('\n', 0, start) + 1
        if self.src[ls:start].strip() == '':
            start = ls
        le = self.src.find('\n', end)
        le = len(self.src) if le < 0 else le
        if self.src[end:le].strip() == '':
            end = min(le + 1, len(self.src))
        self.cuts.append((start, end))

    def _names_in_braces(self, i, j):
        """`{ a, b as c }` between token i ('{') and j ('}'): [(name, alias, line)]."""
        t = self.toks
        out, k = [], i + 1
        while k < j:
            if t[k].kind == 'id':
                name, alias = t[k].text, t[k].text
                if k + 2 < j and t[k + 1].text == 'as':
                    alias = t[k + 2].text
                    k += 2
                out.append((name, alias, t[k].line))
            elif t[k].text != ',':
                self.err(t[k].line, f'unexpected {t[k].text!r} in a name list')
            k += 1
        return out

    def _import(self, i):
        t = self.toks
        j = self._statement_end(i)
        body = t[i + 1:j]
        line = t[i].line
        if (len(body) >= 4 and body[0].text == '{' and any(x.text == '}' for x in body)):
            close = i + 1 + [x.text for x in body].index('}')
            names = self._names_in_braces(i + 1, close)
            rest = t[close + 1:j]
            rest = [x for x in rest if x.text != ';']
            if len(rest) == 2 and rest[0].text == 'from' and rest[1].kind == 'str':
                spec = rest[1].text[1:-1]
                m = re.fullmatch(r'\./([\w.-]+)\.js', spec)
                if not m:
                    self.err(line, f'imports from {spec!r}: only ./name.js of this folder')
                else:
                    lst = self.imports.setdefault(m.group(1), [])
                    for name, alias, ln in names:
                        if alias != name:
                            self.err(ln, f'renames {name} as {alias} on import: the joined script has one scope')
                        lst.append((name, ln))
                self._cut(i, j)
                return j
        self.err(line, 'an import takes the form: import { a, b } from \'./module.js\';')
        self._cut(i, j)
        return j

    def _export(self, i):
        t = self.toks
        line = t[i].line
        if i + 1 < len(t) and t[i + 1].text == '{':
            j = self._statement_end(i)
            close = next(k for k in range(i + 1, j) if t[k].text == '}')
            for name, alias, ln in self._names_in_braces(i + 1, close):
                if alias != name:
                    self.err(ln, f'renames {name} as {alias} on export: the joined script has one scope')
                self.exports[name] = ln
            if any(x.text == 'from' for x in t[close:j]):
                self.err(line, 'no re-exports: import the name from the module that declares it')
            self._cut(i, j)
            return j
        if i + 1 < len(t) and t[i + 1].text == 'default':
            self.err(line, 'no default exports: the joined script has one scope')
            return i + 1
        # `export` before a declaration: only the keyword goes.
        start, end = t[i].pos, t[i].pos + len('export')
        while end < len(self.src) and self.src[end] in ' \t':
            end += 1
        self.cuts.append((start, end))
        before = set(self.decls)
        self._declaration(i + 1)
        for name in set(self.decls) - before:
            self.exports[name] = line
        if set(self.decls) == before:
            self.err(line, 'export before something that declares nothing')
        # Past the declaring keyword, which has been read.
        return i + (3 if t[i + 1].text == 'async' else 2)

    def _declare(self, name, kind, line):
        if name in self.decls:
            self.err(line, f'{name} is declared twice')
        self.decls[name] = kind
        self.decl_line[name] = line

    def _declaration(self, i):
        t = self.toks
        tok = t[i]
        if i > 0 and t[i - 1].text == '.':
            return
        if tok.text == 'async' and i + 2 < len(t) and t[i + 1].text == 'function':
            i += 1
            tok = t[i]
        if tok.text == 'function':
            k = i + 1
            if k < len(t) and t[k].text == '*':
                k += 1
            if k < len(t) and t[k].kind == 'id':
                self._declare(t[k].text, 'function', t[k].line)
        elif tok.text == 'class' and i + 1 < len(t) and t[i + 1].kind == 'id':
            self._declare(t[i + 1].text, 'value', t[i + 1].line)
        elif tok.text in ('const', 'let', 'var'):
            j = self._statement_end(i)
            k = i + 1
            expect_name = True
            while k < j:
                x = t[k]
                if x.depth == 0 and expect_name:
                    if x.kind == 'id':
                        self._declare(x.text, 'value', x.line)
                    elif x.text in ('{', '['):
                        # A destructuring pattern: every plain name in it that is not a key.
                        m = k + 1
                        while m < j and t[m].depth > 0:
                            if t[m].kind == 'id' and t[m - 1].text in ('{', '[', ',', ':', '...') \
                                    and t[m + 1].text in (',', '}', ']', '='):
                                self._declare(t[m].text, 'value', t[m].line)
                            m += 1
                        k = m
                    expect_name = False
                elif x.depth == 0 and x.text == ',':
                    expect_name = True
                k += 1

    def _scan_names(self):
        """Every top-level name read or written, leaving out names bound nearer (parameters, locals, catch
        names), object keys and properties."""
        t = self.toks
        n = len(t)
        cut = set(k for k, tok in enumerate(t) if any(a <= tok.pos < b for a, b in self.cuts))
        kinds = self._brace_kinds()
        local = {}  # name -> [(first token, last token)] where a nearer binding hides the top-level one
        names = []
        for k, tok in enumerate(t):
            if tok.kind != 'id' or k in cut:
                continue
            name = tok.text
            prev = t[k - 1] if k else None
            nxt = t[k + 1] if k + 1 < n else None
            if prev is not None and prev.kind == 'p' and prev.text in ('.', '?.', '#'):
                continue
            if kinds[k] == 'obj' and prev is not None and prev.text in ('{', ',') and nxt is not None:
                if nxt.text in (':', '('):
                    continue  # a key or a method's name
                if name in ('get', 'set', 'async', 'static') and nxt.kind == 'id':
                    continue
            if kinds[k] == 'class' and nxt is not None and nxt.text == '(':
                continue
            if name in KEYWORDS and name != 'undefined':
                continue
            scope = self._binding_scope(k)
            if scope is not None:
                if tok.depth > 0 or t[k - 1].text not in ('function', 'class', 'const', 'let', 'var'):
                    local.setdefault(name, []).append(scope)
                continue
            names.append(k)
        bodies = self._function_bodies()
        for k in names:
            tok = t[k]
            name = tok.text
            if any(a <= k <= b for a, b in local.get(name, ())):
                continue
            if not any(a <= k <= b for a, b in bodies):
                self.load_reads.setdefault(name, tok.line)
            prev = t[k - 1] if k else None
            nxt = t[k + 1] if k + 1 < n else None
            self.uses.setdefault(name, tok.line)
            if (nxt is not None and nxt.kind == 'p' and nxt.text in ASSIGN) or \
                    (nxt is not None and nxt.text in ('++', '--') and not nxt.nl) or \
                    (prev is not None and prev.text in ('++', '--') and not tok.nl
                     and (nxt is None or nxt.text not in ('.', '[', '?.'))):
                self.writes.setdefault(name, tok.line)

    def _function_bodies(self):
        """The token ranges of every function's parameters and body: what runs only when it is called."""
        t = self.toks
        n = len(t)
        out = []
        for k, tok in enumerate(t):
            if tok.kind == 'p' and tok.text == '=>':
                if k + 1 < n and t[k + 1].text == '{':
                    out.append((k, self._match(k + 1)))
                else:
                    d = tok.depth
                    j = k + 1
                    while j < n and t[j].depth >= d and not (t[j].depth == d and t[j].text in (',', ';')) \
                            and not (d == 0 and t[j].nl and j > k + 1 and t[j - 1].text not in ('=>', '?', ':')):
                        j += 1
                    out.append((k, j))
            elif tok.kind == 'p' and tok.text == '(' and k + 0 < n:
                close = self._match(k)
                if close + 1 >= n or t[close + 1].text != '{':
                    continue
                before = t[k - 1] if k else None
                if before is None:
                    continue
                if before.text == 'function' or (before.kind == 'id' and k >= 2 and t[k - 2].text == 'function'):
                    out.append((k, self._match(close + 1)))
                elif before.kind == 'id' and before.text not in ('if', 'for', 'while', 'switch', 'catch', 'with') \
                        and self._brace_kind_at(k - 1) in ('obj', 'class'):
                    out.append((k, self._match(close + 1)))
        return out

    def _brace_kinds(self):
        """For each token, the kind of bracket it sits directly in: 'obj' (an object literal), 'class' (a class
        body), 'block', 'paren' or None at the top."""
        t = self.toks
        stack, out = [], []
        for k, tok in enumerate(t):
            out.append(stack[-1] if stack else None)
            if tok.kind == 'str' and tok.text.endswith('${'):
                if not tok.text.startswith('}'):
                    stack.append('paren')
                continue
            if tok.kind == 'str' and tok.text.startswith('}'):
                if stack:
                    stack.pop()
                if tok.text.endswith('${'):
                    stack.append('paren')
                out[-1] = stack[-1] if stack else None
                continue
            if tok.kind != 'p':
                continue
            if tok.text == '{':
                p = t[k - 1] if k else None
                kind = 'block'
                if p is not None and ((p.kind == 'p' and p.text in ('=', '(', ',', ':', '[', '?', '||', '&&', '??',
                                                                     '!', '...', '+'))
                                      or (p.kind == 'id' and p.text in ('return', 'typeof', 'case', 'yield'))):
                    kind = 'obj'
                if p is not None and p.text == ',' and stack and stack[-1] == 'block':
                    kind = 'block'
                # class X { ... } or class X extends Y { ... }
                m = k - 1
                while m >= 0 and t[m].kind == 'id' and t[m].text not in ('class',) and m > k - 4:
                    m -= 1
                if m >= 0 and t[m].text == 'class':
                    kind = 'class'
                stack.append(kind)
            elif tok.text in ('(', '['):
                stack.append('paren')
            elif tok.text in ('}', ')', ']'):
                if stack:
                    stack.pop()
                out[-1] = stack[-1] if stack else None
        return out

    def _brackets(self):
        """For each token the index of the bracket it sits in (-1 at the top), and for each opening bracket
        the index of the one that closes it (a template expression's ${ and } included)."""
        t = self.toks
        self._in, self._close = [-1] * len(t), {}
        stack = []
        for k, tok in enumerate(t):
            if (tok.kind == 'p' and tok.text in ('}', ')', ']')) or (tok.kind == 'str' and tok.text[0] == '}'):
                self._close[stack.pop()] = k
            self._in[k] = stack[-1] if stack else -1
            if (tok.kind == 'p' and tok.text in ('{', '(', '[')) or \
                    (tok.kind == 'str' and tok.text[0] in '`}' and tok.text.endswith('${')):
                stack.append(k)

    def _opener(self, k):
        """The index of the bracket that encloses token k, or -1 at the top."""
        return self._in[k]

    def _match(self, j):
        """The index of the bracket that closes the one opened at j."""
        return self._close.get(j, len(self.toks))

    def _binding_scope(self, k):
        """When the name at token k is being bound (declared, a parameter, a catch name, part of a pattern):
        the token range in which that binding is seen; else None."""
        t = self.toks
        prev = t[k - 1] if k else None
        nxt = t[k + 1] if k + 1 < len(t) else None
        enclosing = self._opener(k)
        whole = (enclosing, self._match(enclosing)) if enclosing >= 0 else (0, len(t))
        if prev is not None and prev.text in ('const', 'let', 'var', 'class'):
            return whole
        if prev is not None and prev.text == 'function':
            # A declaration is seen in the enclosing block; a named function expression only inside itself.
            return whole
        if nxt is not None and nxt.text == '=>':
            return whole
        if prev is not None and prev.text == ',' and self._declarator(k):
            return whole
        j = enclosing
        if j < 0:
            return None
        opener = t[j]
        if opener.kind != 'p':
            return None
        if opener.text == '(':
            before = t[j - 1] if j else None
            close = self._match(j)
            if not self._not_default_value(j, k):
                return None
            if before is not None and before.text == 'catch':
                return (j, self._match(close + 1)) if close + 1 < len(t) else whole
            if before is not None and (before.text == 'function' or (before.kind == 'id' and j >= 2
                                                                      and t[j - 2].text == 'function')):
                return (j, self._match(close + 1)) if close + 1 < len(t) else whole
            if close + 1 < len(t) and t[close + 1].text == '=>':
                outer = self._opener(j)
                return (j, self._match(outer)) if outer >= 0 else (j, len(t))
            # A method's parameters: name(...) { in an object literal or a class body.
            if close + 1 < len(t) and t[close + 1].text == '{' and before is not None and before.kind == 'id' \
                    and before.text not in ('if', 'for', 'while', 'switch', 'catch', 'with') \
                    and self._brace_kind_at(j - 1) in ('obj', 'class'):
                return (j, self._match(close + 1))
            return None
        if opener.text in ('{', '['):
            before = t[j - 1] if j else None
            if nxt is not None and nxt.text == ':':
                return None  # a key inside a pattern
            if before is not None and before.text in ('const', 'let', 'var'):
                return self._scope_of_declaration(j - 1)
            if before is not None and before.text in ('(', ',', ':', '{', '['):
                inner = self._binding_scope(j) if t[j - 1].text != ':' else self._binding_scope_of_key(j)
                return inner
        return None

    def _declarator(self, k):
        """Whether the name at token k, after a comma, names the next declarator of a const, let or var."""
        t = self.toks
        d = t[k].depth
        m = k - 1
        while m >= 0 and t[m].depth >= d:
            if t[m].depth == d:
                if t[m].text in ('const', 'let', 'var'):
                    return True
                if t[m].text in (';', '}', '{') and t[m].kind == 'p':
                    return False
                if t[m].nl and t[m - 1].text not in (',', '=') and m and t[m].text not in ('?', ':', '.'):
                    if t[m - 1].kind != 'p' or t[m - 1].text in (')', ']', '}'):
                        return False
            m -= 1
        return False

    def _binding_scope_of_key(self, j):
        # `{ key: { a } }`: the pattern's own place decides.
        t = self.toks
        return self._binding_scope(j - 2) if j >= 2 and t[j - 2].kind == 'id' else None

    def _scope_of_declaration(self, k):
        t = self.toks
        enclosing = self._opener(k)
        if enclosing >= 0 and t[enclosing].text == '(':
            # for (const [a, b] of ...) { ... }: the loop's body.
            close = self._match(enclosing)
            if close + 1 < len(t) and t[close + 1].text == '{':
                return (enclosing, self._match(close + 1))
            outer = self._opener(enclosing)
            return (enclosing, self._match(outer)) if outer >= 0 else (enclosing, len(t))
        return (enclosing, self._match(enclosing)) if enclosing >= 0 else (0, len(self.toks))

    def _brace_kind_at(self, k):
        if not hasattr(self, '_kinds'):
            self._kinds = self._brace_kinds()
        return self._kinds[k]

    def _not_default_value(self, j, k):
        """Within a parameter list opened at j: whether token k is a name being bound rather than part of a
        default value (after = at the list's own depth, up to the next comma)."""
        t = self.toks
        d = t[j].depth + 1
        if t[k].depth != d:
            return False
        m = k - 1
        while m > j:
            if t[m].depth == d and t[m].text == ',':
                return True
            if t[m].depth == d and t[m].text == '=':
                return False
            m -= 1
        return True

    def stripped(self):
        """The source without its import and export syntax."""
        out, at = [], 0
        for a, b in sorted(self.cuts):
            out.append(self.src[at:a])
            at = max(at, b)
        out.append(self.src[at:])
        return ''.join(out)
