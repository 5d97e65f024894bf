#!/usr/bin/env python3
"""An independent estimate of what the assembler sees in a MASM tree, against telvo-scan.

It reads every .asm module of TREE (those no other one includes) with a small assembler
front end of its own, written apart from telvo-scan: INCLUDE (beside the includer, -I,
else by name anywhere in the tree), MACRO/ENDM with parameters by name, & joins and
LOCAL, REPT/IRP/IRPC, IF/IFE/IFDEF/IFNDEF/IFB/IFNB/IFIDN(I)/IFDIF(I)/IF1/IF2/ELSE/ENDIF
with 16-bit values from EQU and =, COMMENT blocks. From the lines it assembles it lists
the definitions: NAME PROC, NAME:, NAME LABEL, NAME DB/DW/DD/DQ/DT/DF, NAME EQU, NAME =,
each at the file and line of the source line (the macro call's, for a name a macro makes).
Then it runs `telvo-scan -q -r -o TMP TREE` and Universal Ctags on the same files and
prints, per tree, the share of the estimate each gives with the right name, file and line,
for PROCs and for all of these definitions. -v lists the disagreements.

usage: masm_estimate.py [--scan PATH] [-v] [-I DIR]... [-D NAME=VAL]... TREE...
"""
import os
import re
import subprocess
import sys
import tempfile

WORD = re.compile(r'[A-Za-z_@$?][A-Za-z0-9_@$?]*')
DATA = {'DB', 'DW', 'DD', 'DQ', 'DT', 'DF', 'DP'}
DIRECTIVES = {'EXTRN', 'EXTERN', 'PUBLIC', 'ASSUME', 'PAGE', 'TITLE', 'SUBTTL', 'NAME',
              'ORG', 'EVEN', 'ALIGN', 'END', 'INCLUDE', 'PURGE', 'LOCAL', 'GROUP', '%OUT'}
NOT_LABEL = {'SEGMENT', 'ENDS', 'STRUC', 'STRUCT', 'ENDP', 'MACRO', 'GROUP', 'RECORD',
             'UNION', 'TYPEDEF'}


class Tree:
    def __init__(self, root, incs):
        self.root = root
        self.incs = incs
        self.by_name = {}
        for r, _d, names in os.walk(root):
            for n in names:
                self.by_name.setdefault(n.lower(), []).append(os.path.join(r, n))

    def find(self, name, includer):
        name = name.replace('\\', '/')
        for d in [os.path.dirname(includer)] + self.incs + ['.']:
            p = os.path.normpath(os.path.join(d, name))
            got = nocase(p)
            if got:
                return got
        c = self.by_name.get(os.path.basename(name).lower())
        if not c:
            return None
        here = os.path.abspath(includer).split(os.sep)
        def near(p):
            a = os.path.abspath(p).split(os.sep)
            n = 0
            while n < min(len(a), len(here)) and a[n].lower() == here[n].lower():
                n += 1
            return (-n, p)
        return sorted(c, key=near)[0]


def nocase(p):
    if os.path.isfile(p):
        return p
    d, b = os.path.split(p)
    d = d or '.'
    if not os.path.isdir(d):
        dd = nocase_dir(d)
        if not dd:
            return None
        d = dd
    for n in os.listdir(d):
        if n.lower() == b.lower() and os.path.isfile(os.path.join(d, n)):
            return os.path.join(d, n)
    return None


def nocase_dir(d):
    if os.path.isdir(d):
        return d
    up, b = os.path.split(d)
    up = nocase_dir(up or '.') if up != d else None
    if not up:
        return None
    for n in os.listdir(up):
        if n.lower() == b.lower() and os.path.isdir(os.path.join(up, n)):
            return os.path.join(up, n)
    return None


def strip_comment(s):
    out, q = [], None
    for c in s:
        if q:
            if c == q:
                q = None
        elif c in '\'"':
            q = c
        elif c == ';':
            break
        out.append(c)
    return ''.join(out)


def split_args(s):
    args, cur, depth, q = [], [], 0, None
    for c in s:
        if q:
            cur.append(c)
            if c == q:
                q = None
        elif c in '\'"':
            q = c
            cur.append(c)
        elif c == '<':
            depth += 1
            if depth > 1:
                cur.append(c)
        elif c == '>' and depth:
            depth -= 1
            if depth:
                cur.append(c)
        elif c == ',' and not depth:
            args.append(''.join(cur).strip())
            cur = []
        else:
            cur.append(c)
    if cur or args:
        args.append(''.join(cur).strip())
    return args


class Asm:
    def __init__(self, tree, defines, module):
        self.tree = tree
        self.values = dict(defines)
        self.macros = {}
        self.defs = []      # (NAME, KIND, file, line)
        self.module = module
        self.local = 0
        self.bits32 = False
        self.read = set()

    # expression value, or None when unknown
    def value(self, e):
        e = e.strip()
        if not e:
            return None
        toks = re.findall(r"[A-Za-z_@$?][A-Za-z0-9_@$?]*|[0-9][0-9A-Fa-f]*[HhBbOoQqDd]?|"
                          r"'[^']*'|\"[^\"]*\"|<=|>=|<>|[-+*/()<>=]", e)
        py = []
        ops = {'NOT': '~', 'AND': '&', 'OR': '|', 'XOR': '^', 'SHL': '<<', 'SHR': '>>',
               'MOD': '%', 'EQ': '==', 'NE': '!=', 'LT': '<', 'LE': '<=', 'GT': '>',
               'GE': '>='}
        for t in toks:
            u = t.upper()
            if u in ops:
                py.append(ops[u])
            elif t[0].isdigit():
                try:
                    if u[-1] == 'H':
                        py.append(str(int(u[:-1], 16)))
                    elif u[-1] in 'OQ':
                        py.append(str(int(u[:-1], 8)))
                    elif u[-1] == 'B' and re.fullmatch('[01]+B', u):
                        py.append(str(int(u[:-1], 2)))
                    else:
                        py.append(str(int(u.rstrip('D'))))
                except ValueError:
                    return None
            elif t[0] in '\'"':
                v = 0
                for ch in t[1:-1]:
                    v = v * 256 + ord(ch)
                py.append(str(v))
            elif WORD.fullmatch(t):
                if u not in self.values:
                    return None
                py.append('(%d)' % self.values[u])
            elif t == '/':
                py.append('//')
            else:
                py.append(t)
        try:
            v = int(eval(' '.join(py), {}, {}))
        except Exception:
            return None
        mask = 0xFFFFFFFF if self.bits32 else 0xFFFF
        return v & mask

    def run(self, path):
        lines = self.load(path)
        if lines is not None:
            self.block([(path, i + 1, l, None) for i, l in enumerate(lines)], 0)

    def load(self, path):
        try:
            data = open(path, 'rb').read()
        except OSError:
            return None
        self.read.add(os.path.abspath(path))
        text = data.split(b'\x1a', 1)[0].decode('latin-1')
        return text.replace('\r\n', '\n').split('\n')

    def block(self, lines, depth):
        i = 0
        cond = []  # (taking, taken_before)
        comment = None
        while i < len(lines):
            file, no, raw, call = lines[i]
            i += 1
            if comment:
                if comment in raw:
                    comment = None
                continue
            s = strip_comment(raw).strip()
            w = s.split(None, 2)
            if not w:
                continue
            u0 = w[0].upper()
            u1 = w[1].upper() if len(w) > 1 else ''
            on = all(c[0] for c in cond)
            if u0 in ('IF', 'IFE', 'IFDEF', 'IFNDEF', 'IFB', 'IFNB', 'IFIDN', 'IFIDNI',
                      'IFDIF', 'IFDIFI', 'IF1', 'IF2'):
                t = on and self.test(u0, s[len(w[0]):].strip())
                cond.append([t, t or not on])
                continue
            if u0.startswith('ELSEIF') and cond:
                c = cond[-1]
                outer = all(x[0] for x in cond[:-1])
                t = outer and not c[1] and self.test(u0[4:], s[len(w[0]):].strip())
                c[0] = t
                c[1] = c[1] or t
                continue
            if u0 == 'ELSE' and cond:
                c = cond[-1]
                outer = all(x[0] for x in cond[:-1])
                c[0] = outer and not c[1]
                c[1] = True
                continue
            if u0 == 'ENDIF' and cond:
                cond.pop()
                continue
            if not on:
                if u1 == 'MACRO' or u0 in ('REPT', 'IRP', 'IRPC'):
                    i = self.skip_body(lines, i)
                continue
            if u0 == 'COMMENT' and len(w) > 1:
                d = s[len(w[0]):].strip()[:1]
                if d and d not in s[len(w[0]):].strip()[1:]:
                    comment = d
                continue
            if u1 == 'MACRO':
                j = self.skip_body(lines, i)
                params = [p.split(':')[0].strip().upper()
                          for p in s.split(None, 2)[2:3][0].split(',')] if len(w) > 2 else []
                self.macros[u0] = ([p for p in params if p], lines[i:j - 1])
                i = j
                continue
            if u0 in ('REPT', 'IRP', 'IRPC'):
                j = self.skip_body(lines, i)
                body = lines[i:j - 1]
                i = j
                rest = s[len(w[0]):].strip()
                # A name a repeat block makes is taken at its line in the block (the
                # listing's line), or at the macro call it is in.
                if u0 == 'REPT':
                    n = self.value(rest) or 0
                    for _ in range(min(n, 1000)):
                        self.block(self.at_call(body, {}, None, call), depth + 1)
                else:
                    p, _, a = rest.partition(',')
                    a = a.strip()
                    items = split_args(a[1:-1] if a.startswith('<') else a) \
                        if u0 == 'IRP' else list(a.strip('<>'))
                    for it in items[:1000]:
                        self.block(self.at_call(body, {p.strip().upper(): it}, None, call),
                                   depth + 1)
                continue
            if u0 == 'PURGE':
                for m in s[len(w[0]):].split(','):
                    self.macros.pop(m.strip().upper(), None)
                continue
            if u0 == 'EXITM':
                return
            if u0 == 'END' and depth == 0:
                return  # the assembler reads nothing after END
            if u0 == 'INCLUDE' and len(w) > 1:
                p = self.tree.find(w[1], file)
                if p and depth < 20:
                    got = self.load(p)
                    if got is not None:
                        self.block([(p, k + 1, l, None) for k, l in enumerate(got)], depth + 1)
                continue
            if u0 in ('.386', '.386P', '.486', '.486P', '.586', '.586P', '.686', '.686P'):
                self.bits32 = True
            self.line(file, no, s, w, u0, u1, call, depth)

    def skip_body(self, lines, i):
        nest = 1
        while i < len(lines):
            w = strip_comment(lines[i][2]).split()
            i += 1
            if not w:
                continue
            if (len(w) > 1 and w[1].upper() == 'MACRO') or w[0].upper() in (
                    'REPT', 'IRP', 'IRPC', 'IRPS', 'WHILE', 'FOR', 'FORC'):
                nest += 1
            elif w[0].upper() == 'ENDM':
                nest -= 1
                if nest == 0:
                    break
        return i

    def at_call(self, body, binds, call_line, outer):
        site = outer or call_line
        out = []
        for file, no, raw, _c in body:
            t = raw
            if binds:
                def sub(m):
                    return binds.get(m.group(0).upper(), m.group(0))
                t = WORD.sub(sub, t)
                t = t.replace('&', '')
            out.append((file, no, t, site))
        return out

    def line(self, file, no, s, w, u0, u1, call, depth):
        where = (call[0], call[1]) if call else (file, no)
        m = self.macros.get(u0)
        if m is not None and depth < 20:
            self.expand(m, s[len(w[0]):], call or (file, no, s, None), depth)
            return
        if len(w) > 1 and u1 in self.macros and not u0.endswith(':') and depth < 20 \
                and u0 not in DIRECTIVES and not u0.startswith('.') and WORD.fullmatch(w[0]):
            self.define(u0, 'L', where)
            self.expand(self.macros[u1], s.split(None, 2)[2] if len(w) > 2 else '',
                        call or (file, no, s, None), depth)
            return
        lab = re.match(r'([A-Za-z_@$?][A-Za-z0-9_@$?]*)\s*::?', s)
        if lab and not s[lab.end():].startswith('='):
            self.define(lab.group(1).upper(), 'L', where)
            rest = s[lab.end():].strip()
            if rest:
                w2 = rest.split(None, 2)
                self.line(file, no, rest, w2, w2[0].upper(),
                          w2[1].upper() if len(w2) > 1 else '', call, depth)
            return
        if len(w) < 2 or not WORD.fullmatch(w[0]):
            return
        if u1 == 'PROC':
            self.define(u0, 'P', where)
        elif u0 == 'PROC' and WORD.fullmatch(w[1]):  # IDEAL mode
            self.define(u1, 'P', where)
        elif u1 == 'LABEL':
            self.define(u0, 'L', where)
        elif u1 in DATA or (u1 == 'DUP'):
            self.define(u0, 'V', where)
        elif u1 in ('EQU', '=') or w[1].startswith('='):
            rest = s.split(None, 1)[1]
            rest = rest[1:] if rest.startswith('=') else rest[3:]
            v = self.value(rest)
            if v is not None:
                self.values[u0] = v
            elif u1 == 'EQU' and WORD.fullmatch(rest.strip()) and \
                    rest.strip().upper() in self.values:
                self.values[u0] = self.values[rest.strip().upper()]
            self.define(u0, 'E', where)

    def expand(self, m, argtext, call, depth):
        params, body = m
        args = split_args(argtext.strip()) if argtext.strip() else []
        binds = {p: (args[k] if k < len(args) else '') for k, p in enumerate(params)}
        locs = []
        for _f, _n, raw, _c in body:
            ws = strip_comment(raw).split(None, 1)
            if ws and ws[0].upper() == 'LOCAL' and len(ws) > 1:
                for n in ws[1].split(','):
                    binds[n.strip().upper()] = '??%04X' % self.local
                    locs.append(n)
                    self.local += 1
        body = [b for b in body if strip_comment(b[2]).split()[:1] != ['LOCAL'] and
                strip_comment(b[2]).upper().split()[:1] != ['LOCAL']]
        self.block(self.at_call(body, binds, call, call), depth + 1)

    def test(self, kind, arg):
        if kind == 'IF1':
            return False
        if kind == 'IF2':
            return True
        if kind in ('IFDEF', 'IFNDEF'):
            d = arg.strip().upper() in self.values or any(
                n == arg.strip().upper() for n, *_ in self.defs)
            return d if kind == 'IFDEF' else not d
        if kind in ('IFB', 'IFNB'):
            b = arg.strip().strip('<>').strip() == ''
            return b if kind == 'IFB' else not b
        if kind.startswith('IFIDN') or kind.startswith('IFDIF'):
            a = split_args(arg)
            if len(a) < 2:
                return False
            x, y = a[0].strip(), a[1].strip()
            if kind.endswith('I'):
                x, y = x.upper(), y.upper()
            return (x == y) if kind.startswith('IFIDN') else (x != y)
        v = self.value(arg)
        if v is None:
            v = 0
        return (v != 0) if kind == 'IF' else (v == 0)

    def define(self, name, kind, where):
        if name.startswith('??') or name.startswith('@@'):
            return
        self.defs.append((name, kind, where[0], where[1]))


def key(name, file, line):
    return (name.upper(), os.path.basename(file).upper(), int(line))


def estimate(tree_dir, incs, defines):
    tree = Tree(tree_dir, incs)
    mods = []
    for r, _d, names in os.walk(tree_dir):
        for n in names:
            if n.lower().endswith('.asm'):
                mods.append(os.path.join(r, n))
    mods.sort()
    per = {}
    read_by = {}
    for m in mods:
        a = Asm(tree, defines, m)
        a.run(m)
        per[m] = a.defs
        for f in a.read:
            if f != os.path.abspath(m):
                read_by.setdefault(f, []).append(m)
    keep = [m for m in mods if os.path.abspath(m) not in read_by]
    defs, procs = set(), set()
    for m in keep:
        seen = set()
        for name, kind, file, line in per[m]:
            if name in seen:
                continue  # a second definition of a name is a reference
            seen.add(name)
            k = key(name, file, line)
            defs.add(k)
            if kind == 'P':
                procs.add(k)
    return keep, defs, procs


def scan_defs(scan, tree_dir, incs, defines):
    out = tempfile.mkdtemp(prefix='telvoest')
    args = [scan, '-q', '-r', '-o', out]
    for i in incs:
        args += ['-I', i]
    for n, v in defines.items():
        args += ['-D', '%s=%d' % (n, v)]
    r = subprocess.run(args + [tree_dir], capture_output=True, text=True)
    defs, procs = set(), set()
    nmods = 0
    for fn in os.listdir(out):
        path = os.path.join(out, fn)
        if fn.endswith('.xrf'):
            nmods += 1
            with open(path, newline='') as f:
                rows = []
                for line in f.read().replace('\r\n', '\n').split('\n'):
                    if line == '%':
                        break
                    p = line.split(' ')
                    if len(p) == 7:
                        rows.append(p)
            pn = {p[0] for p in rows if p[1] == 'P'}
            for name, kind, _sc, file, _sg, _pr, lineno in rows:
                if '@' in name[1:] and name.split('@', 1)[0] in pn:
                    name = name.split('@', 1)[1]
                k = key(name, file, lineno)
                defs.add(k)
                if kind == 'P':
                    procs.add(k)
        os.remove(path)
    os.rmdir(out)
    return defs, procs, r.returncode, nmods, r.stderr


def ctags_defs(tree_dir):
    files = []
    for r, _d, names in os.walk(tree_dir):
        for n in names:
            if n.lower().endswith(('.asm', '.inc', '.h', '.mac')):
                files.append(os.path.join(r, n))
    r = subprocess.run(['ctags', '-f', '-', '--fields=+n', '--language-force=Asm'] +
                       sorted(files), capture_output=True, text=True)
    defs = set()
    for line in r.stdout.splitlines():
        p = line.split('\t')
        for field in p[3:]:
            if field.startswith('line:'):
                defs.add(key(p[0], p[1], field[5:]))
    return defs


def share(a, b):
    return '%d/%d (%.1f%%)' % (a, b, 100.0 * a / b if b else 100.0)


def main(argv):
    scan, verbose, incs, defines, trees = 'telvo-scan', False, [], {}, []
    i = 1
    while i < len(argv):
        a = argv[i]
        if a == '--scan':
            scan = os.path.abspath(argv[i + 1])
            i += 1
        elif a == '-v':
            verbose = True
        elif a == '-I':
            incs.append(argv[i + 1])
            i += 1
        elif a == '-D':
            n, _, v = argv[i + 1].partition('=')
            defines[n.upper()] = int(v or '0', 0)
            i += 1
        else:
            trees.append(a)
        i += 1
    for t in trees:
        mods, edefs, eprocs = estimate(t, incs, defines)
        sdefs, sprocs, status, nmods, err = scan_defs(scan, t, incs, defines)
        cdefs = ctags_defs(t)
        print('%s: %d modules estimated, telvo-scan wrote %d (exit %d); PROCs: telvo-scan %s, '
              'ctags %s; definitions: telvo-scan %s, ctags %s; %s' %
              (t, len(mods), nmods, status, share(len(eprocs & sdefs), len(eprocs)),
               share(len(eprocs & cdefs), len(eprocs)), share(len(edefs & sdefs), len(edefs)),
               share(len(edefs & cdefs), len(edefs)), err.strip().splitlines()[-1:]))
        if verbose:
            for k in sorted(edefs - sdefs):
                print('  estimate only: %s %s:%d%s' % (k[0], k[1], k[2],
                                                       ' (PROC)' if k in eprocs else ''))
            for k in sorted(sprocs - eprocs):
                print('  telvo-scan PROC only: %s %s:%d' % k)


if __name__ == '__main__':
    main(sys.argv)
