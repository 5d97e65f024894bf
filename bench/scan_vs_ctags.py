#!/usr/bin/env python3
"""telvo-scan and Universal Ctags side by side on the same MASM tree: best wall time of
several runs each, telvo-scan writing every module's .xrf and ctags a tags file.

With a folder argument, that tree (its .asm files, recursively). Without one, a generated
tree: the real code bases of bench/accuracy copied many times over, as modules in folders.

usage: scan_vs_ctags.py [--scan PATH] [--runs N] [FOLDER]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def generated_tree(root, copies=200):
    cases = os.path.join(HERE, 'accuracy')
    for k in range(copies):
        for case in sorted(os.listdir(cases)):
            src = os.path.join(cases, case)
            if not os.path.isdir(src):
                continue
            dst = os.path.join(root, '%s-%03d' % (case, k))
            shutil.copytree(src, dst)
    return root


def best(cmd, runs, cwd):
    t = None
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d = time.perf_counter() - start
        t = d if t is None else min(t, d)
    return t


def main(argv):
    scan = 'telvo-scan'
    runs = 5
    folder = None
    args = argv[1:]
    while args:
        a = args.pop(0)
        if a == '--scan':
            scan = os.path.abspath(args.pop(0))
        elif a == '--runs':
            runs = int(args.pop(0))
        else:
            folder = os.path.abspath(a)
    work = tempfile.mkdtemp(prefix='telvo-vs-ctags-')
    try:
        if folder is None:
            folder = generated_tree(os.path.join(work, 'tree'))
        size = 0
        files = 0
        for root, _d, names in os.walk(folder):
            for n in names:
                if n.lower().endswith(('.asm', '.inc', '.h')):
                    size += os.path.getsize(os.path.join(root, n))
                    files += 1
        out = os.path.join(work, 'xrf')
        t_scan = best([scan, '-q', '-r', '--syntax=masm', '-o', out, folder], runs, work)
        t_ctags = best(['ctags', '-R', '--languages=Asm', '-f', os.path.join(work, 'tags'),
                        folder], runs, work)
        print('%d files, %.1f MB: telvo-scan %.3f s, ctags -R %.3f s (best of %d)' %
              (files, size / 1e6, t_scan, t_ctags, runs))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main(sys.argv)
