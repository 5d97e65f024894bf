#!/usr/bin/env python3
"""Accuracy of telvo-scan's MASM definitions against an expected list, next to ctags.

Each case is a folder:
  modules   the module sources to scan, one a line (relative to the folder)
  expect    the definitions the assembler itself sees, one a line: NAME KIND FILE LINE
            (KIND P for a PROC; '#' starts a comment). Written by hand from the source.
  args      optional: more telvo-scan arguments, one a line (-D NAME=VALUE, -I DIR)
and any other files are the sources and their includes.

For each case it prints how many expected definitions come out with the right name, file
and line, and how many of the PROCs, from telvo-scan and from Universal Ctags run on every
source file of the folder. Names compare blind to case; a local label telvo-scan writes as
PARENT@@X compares as @@X, and a PROC's own copy of a name (PROC@NAME) as NAME.

usage: masm_accuracy.py [--scan PATH] CASE_DIR...
"""
import os
import subprocess
import sys
import tempfile

SOURCE_EXTS = ('.asm', '.inc', '.h', '.mac', '.def', '.equ')


def read_expect(case):
    rows = []
    with open(os.path.join(case, 'expect')) as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            name, kind, file, lineno = line.split()
            rows.append((name.upper(), kind, os.path.basename(file).upper(), int(lineno)))
    return rows


def scan_defs(scan, case):
    mods = [m.strip() for m in open(os.path.join(case, 'modules')) if m.strip()]
    args = []
    if os.path.exists(os.path.join(case, 'args')):
        args = [a.strip() for a in open(os.path.join(case, 'args')) if a.strip()]
    out = tempfile.mkdtemp(prefix='telvo-acc-')
    r = subprocess.run([scan, '--syntax=masm', '-q', '-o', out] + args + mods, cwd=case,
                       capture_output=True, text=True)
    defs = set()
    procs = set()
    for fn in os.listdir(out):
        if not fn.endswith('.xrf'):
            continue
        with open(os.path.join(out, fn), newline='') as f:
            lines = f.read().replace('\r\n', '\n').split('\n')
        rows = []
        for line in lines:
            if line == '%':
                break
            p = line.split(' ')
            if len(p) == 7:
                rows.append(p)
        proc_names = {p[0] for p in rows if p[1] == 'P'}
        for name, kind, _scope, file, _seg, _proc, lineno in rows:
            if '@@' in name:
                name = name[name.index('@@'):]
            elif '@' in name[1:] and name.split('@', 1)[0] in proc_names:
                name = name.split('@', 1)[1]
            key = (name.upper(), os.path.basename(file).upper(), int(lineno))
            defs.add(key)
            if kind == 'P':
                procs.add(key)
        os.remove(os.path.join(out, fn))
    for fn in os.listdir(out):
        os.remove(os.path.join(out, fn))
    os.rmdir(out)
    return defs, procs, r.returncode


def ctags_defs(case):
    files = []
    for root, _dirs, names in os.walk(case):
        for n in names:
            if n.lower().endswith(SOURCE_EXTS):
                files.append(os.path.relpath(os.path.join(root, n), case))
    r = subprocess.run(['ctags', '-f', '-', '--fields=+nK', '--language-force=Asm'] +
                       sorted(files), cwd=case, capture_output=True, text=True)
    defs = set()
    procs = set()
    for line in r.stdout.splitlines():
        if line.startswith('!'):
            continue
        p = line.split('\t')
        lineno = None
        kind = ''
        for field in p[3:]:
            if field.startswith('line:'):
                lineno = int(field[5:])
            elif ':' not in field:
                kind = field
        if lineno is None:
            continue
        key = (p[0].upper(), os.path.basename(p[1]).upper(), lineno)
        defs.add(key)
        if kind in ('label', 'proc', 'function'):
            procs.add(key)
    return defs, procs


def share(found, want):
    return '%d/%d (%.1f%%)' % (found, want, 100.0 * found / want if want else 100.0)


def main(argv):
    scan = 'telvo-scan'
    if len(argv) > 2 and argv[1] == '--scan':
        scan = os.path.abspath(argv[2])
        argv = argv[2:]
    for case in argv[1:]:
        if not os.path.isdir(case):
            continue
        expect = read_expect(case)
        keys = [(n, f, l) for n, _k, f, l in expect]
        proc_keys = [(n, f, l) for n, k, f, l in expect if k == 'P']
        sdefs, _sprocs, status = scan_defs(scan, case)
        cdefs, _cprocs = ctags_defs(case)
        s_all = sum(1 for k in keys if k in sdefs)
        s_proc = sum(1 for k in proc_keys if k in sdefs)
        c_all = sum(1 for k in keys if k in cdefs)
        c_proc = sum(1 for k in proc_keys if k in cdefs)
        print('%s: telvo-scan %s of definitions, %s of PROCs (exit %d); '
              'ctags %s of definitions, %s of PROCs' %
              (os.path.basename(os.path.normpath(case)), share(s_all, len(keys)),
               share(s_proc, len(proc_keys)), status, share(c_all, len(keys)),
               share(c_proc, len(proc_keys))))
        for k in keys:
            if k not in sdefs:
                print('  telvo-scan misses %s %s:%d' % (k[0], k[1], k[2]))


if __name__ == '__main__':
    main(sys.argv)
