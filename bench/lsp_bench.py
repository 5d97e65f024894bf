#!/usr/bin/env python3
"""telvo-lsp's speed on a generated MASM tree (a benchmark, never a test).

    bench/lsp_bench.py BUILD_DIR [--lines N] [--queries N] [--keep DIR]

Writes a tree of MODULES.asm files (about N lines in all, 450,000 by default, with about
two references a code line) and an include file, then measures with the real binary:
  - index: from initialize until the first request is answered (the whole tree scanned);
  - edit then query: a didChange to one module, then references that must see it; and
    a didChange to the include file that every module reads, then a definition;
  - definition and references: latency percentiles at random references of the tree;
  - memory: the server's peak RSS, beside telvo's on the .xrf files of the same tree.
"""
import argparse
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lsp"))
from lsp_client import Client, uri  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("build")
ap.add_argument("--lines", type=int, default=450_000)
ap.add_argument("--queries", type=int, default=400)
ap.add_argument("--keep")
args = ap.parse_args()
args.build = os.path.abspath(args.build)
lsp = os.path.join(args.build, "telvo-lsp")
random.seed(7)

PER_MODULE = 1244  # lines a module has
PROCS = 20  # per module, each of ~48 lines
modules = max(2, args.lines // PER_MODULE)
root = args.keep or tempfile.mkdtemp(prefix="telvo-lsp-bench-")
os.makedirs(os.path.join(root, "src"), exist_ok=True)
os.makedirs(os.path.join(root, "inc"), exist_ok=True)
with open(os.path.join(root, "telvo.project"), "w") as f:
    f.write("--include=inc\nsrc\n")
with open(os.path.join(root, "inc", "common.inc"), "w") as f:
    for k in range(200):
        f.write("K%d EQU %d\n" % (k, k))
places = []  # (file, line 0-based, column) of references, for the queries
total_lines = 0
nref = [0]
for m in range(modules):
    lines = ["; module %d" % m, "        INCLUDE COMMON.INC", "CODE    SEGMENT PUBLIC 'CODE'",
             "        ASSUME  CS:CODE, DS:DATA"]
    ext = set()
    for p in range(PROCS):
        lines.append("        PUBLIC  P%d_%d" % (m, p))
    body = []
    for p in range(PROCS):
        body.append("P%d_%d   PROC    NEAR" % (m, p))
        for i in range(46):
            r = random.random()
            if r < 0.25:
                om = random.randrange(modules)
                target = "P%d_%d" % (om, random.randrange(PROCS))
                if om != m:
                    ext.add(target)
                body.append("        CALL    %s" % target)
                nref[0] += 1
            elif r < 0.35:
                body.append("L%d_%d_%d:" % (m, p, i))
            else:
                v = random.sample(range(10), 2)
                k = random.sample(range(200), 2)
                body.append("        ADD     AX, V%d_%d + K%d + V%d_%d + K%d" % (m, v[0], k[0], m, v[1], k[1]))
                nref[0] += 4
        body.append("        RET")
        body.append("P%d_%d   ENDP" % (m, p))
    lines += ["        EXTRN   %s:NEAR" % t for t in sorted(ext)]
    lines += body
    lines += ["CODE    ENDS", "DATA    SEGMENT PUBLIC 'DATA'"]
    lines += ["V%d_%d    DW      0" % (m, v) for v in range(10)]
    lines += ["DATA    ENDS", "        END"]
    path = os.path.join(root, "src", "m%04d.asm" % m)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    total_lines += len(lines)
    for i, l in enumerate(lines):
        if l.startswith("        CALL    ") or l.startswith("        ADD "):
            places.append((path, i, 17 if "CALL" in l else 21))
print("tree: %d modules, %d lines, %d references, %s" % (modules, total_lines, nref[0], root))


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def ms(x):
    return "%.2f ms" % (x * 1000)


c = Client(lsp)
t0 = time.perf_counter()
c.initialize(root)
c.request("workspace/symbol", {"query": "P0_0"}, timeout=600)
t_index = time.perf_counter() - t0
print("index (initialize to the first answer): %.3f s" % t_index)


def rss(field):
    with open("/proc/%d/status" % c.proc.pid) as f:
        return int([l for l in f if l.startswith(field)][0].split()[1]) // 1024


print("telvo-lsp after indexing: RSS %d MB, peak %d MB" % (rss("VmRSS"), rss("VmHWM")))

# definition and references at random references of the tree
defs, refs, nrefs = [], [], 0
for path, line, col in random.sample(places, min(args.queries, len(places))):
    t = time.perf_counter()
    r = c.request("textDocument/definition", c.at(path, line, col))
    defs.append(time.perf_counter() - t)
    assert r.get("result"), (path, line, r)
    p = c.at(path, line, col)
    p["context"] = {"includeDeclaration": True}
    t = time.perf_counter()
    r = c.request("textDocument/references", p)
    refs.append(time.perf_counter() - t)
    nrefs += len(r["result"])
print("definition: p50 %s  p99 %s  max %s  (%d queries)" % (ms(pct(defs, .5)), ms(pct(defs, .99)),
                                                            ms(max(defs)), len(defs)))
print("references: p50 %s  p99 %s  max %s  (%.0f locations each on average)" % (
    ms(pct(refs, .5)), ms(pct(refs, .99)), ms(max(refs)), nrefs / max(1, len(refs))))

# the references of the most used names: K0..K99, each on ~1/100 of the ADD lines
heavy, count = [], 0
for k in range(100):
    line = "K%d EQU %d" % (k, k)
    p = c.at(os.path.join(root, "inc", "common.inc"), k, 1)
    p["context"] = {"includeDeclaration": True}
    t = time.perf_counter()
    r = c.request("textDocument/references", p)
    heavy.append(time.perf_counter() - t)
    count += len(r["result"])
print("references of a name used %d times: p50 %s  p99 %s  max %s" % (
    count // len(heavy), ms(pct(heavy, .5)), ms(pct(heavy, .99)), ms(max(heavy))))
print("telvo-lsp after the references: RSS %d MB, peak %d MB" % (rss("VmRSS"), rss("VmHWM")))

# edit then query: a call in module 0 now goes to a PROC of the last module
path = os.path.join(root, "src", "m0000.asm")
with open(path) as f:
    text = f.read()
lines = text.split("\n")
call_line = next(i for i, l in enumerate(lines) if l.startswith("        CALL    "))
c.open(path, text)
c.request("workspace/symbol", {"query": "x"})
edits = []
for k in range(30):
    target = "P%d_%d" % (modules - 1, k % PROCS)
    old = lines[call_line][16:]
    c.notify("textDocument/didChange", {"textDocument": {"uri": uri(path), "version": k + 2}, "contentChanges": [
        {"range": {"start": {"line": call_line, "character": 16}, "end": {"line": call_line, "character": 16 + len(old)}},
         "text": target}]})
    lines[call_line] = lines[call_line][:16] + target
    t = time.perf_counter()
    r = c.request("textDocument/references", dict(c.at(path, call_line, 17), context={"includeDeclaration": True}))
    edits.append(time.perf_counter() - t)
    got = [x for x in r["result"] if x["uri"] == uri(path) and x["range"]["start"]["line"] == call_line]
    assert got, "the edit is not seen"
print("edit then references: p50 %s  p99 %s  max %s" % (ms(pct(edits, .5)), ms(pct(edits, .99)), ms(max(edits))))
print("telvo-lsp after the edits: RSS %d MB, peak %d MB" % (rss("VmRSS"), rss("VmHWM")))

# an edit of the include file that every module reads: all of them are scanned again
inc = os.path.join(root, "inc", "common.inc")
with open(inc) as f:
    c.open(inc, f.read())
c.request("workspace/symbol", {"query": "x"})
incs = []
for k in range(10):
    c.notify("textDocument/didChange", {"textDocument": {"uri": uri(inc), "version": k + 2}, "contentChanges": [
        {"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 0}}, "text": "; edit\n"}]})
    t = time.perf_counter()
    r = c.request("textDocument/definition", c.at(places[0][0], places[0][1], places[0][2]))
    incs.append(time.perf_counter() - t)
print("edit of the include every module reads, then definition: p50 %s  max %s" % (
    ms(pct(incs, .5)), ms(max(incs))))

print("telvo-lsp after the queries: RSS %d MB, peak %d MB" % (rss("VmRSS"), rss("VmHWM")))
c.request("shutdown")
c.notify("exit")
c.close()

# telvo on the .xrf files of the same tree, for the memory beside the store's
out = os.path.join(root, "xrf")
subprocess.run([os.path.join(args.build, "telvo-scan"), "-q", "-I", os.path.join(root, "inc"), "-o", out,
                os.path.join(root, "src")], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
# (measured by a process of its own, whose only child is telvo)
peak = subprocess.run([sys.executable, "-c", "import resource, subprocess, sys\n"
                       "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                       "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)",
                       os.path.join(args.build, "telvo"), "@telvo.cmd"], cwd=out, capture_output=True, text=True)
print("telvo on the same tree's .xrf files, peak RSS: %d MB" % (int(peak.stdout) // 1024))
if not args.keep:
    shutil.rmtree(root, ignore_errors=True)
