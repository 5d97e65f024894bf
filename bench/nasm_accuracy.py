#!/usr/bin/env python3
"""Accuracy of telvo-scan on a tree of NASM sources, next to Universal Ctags.

The truth is what nasm itself assembles: each module is assembled with a listing of its
preprocessed lines (nasm -Le -l), and every label or data name that a preprocessed line
defines is a definition at the source line that the assembler read it from: the line in
its own file, or the line that called the macro whose expansion made it. Lines of %if
branches not taken, and macro bodies where they are defined, are listed without
preprocessed text and give nothing.

For each definition the figures say whether telvo-scan's MODULE.xrf holds it with the
same name, file and line, and whether ctags -R has a tag of that name at that file and
line. The run of telvo-scan itself must write every module (no module lost).

    bench/nasm_accuracy.py [--telvo-scan BIN] [-D NAME[=V]]... [-f FORMAT] [--raw] [-v] DIR...

--raw scans without nasm -E, as telvo-scan does when nasm fails on a file.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

DATA = {"db", "dw", "dd", "dq", "dt", "do", "dy", "dz", "resb", "resw", "resd", "resq",
        "rest", "reso", "resy", "resz", "equ", "times", "istruc", "incbin"}
NAME = r"[A-Za-z_.?$@][A-Za-z0-9_.?$@#~]*"
LABEL = re.compile(r"^\s*\$?(" + NAME + r")\s*:")
DATA_LINE = re.compile(r"^\s*\$?(" + NAME + r")\s+(" + NAME + r")\b")
INCLUDE = re.compile(r"^\s*%include\s+[\"'<]([^\"'>]+)[\"'>]", re.I)
# "     5 00000000 90                  <2> text": the line number in columns 0-5, the
# address, the bytes, the level of include or expansion in 36-39, the text from 40.
LISTED = re.compile(r"^ *(\d+) (.{8}) (.{20})(.{0,4})(.*)$")


def guess_format(text):
    bits, org = 16, False
    for line in text.splitlines():
        w = line.split(";")[0].strip().lower().lstrip("[").rstrip("]").split()
        if not w:
            continue
        if w[0] == "org":
            org = True
        elif w[0] in ("bits", "use64", "use32") and (w[0] != "bits" or len(w) > 1):
            b = 64 if w[0] == "use64" else 32 if w[0] == "use32" else int(w[1]) if w[1].isdigit() else 16
            bits = max(bits, b)
    return "bin" if org else {64: "elf64", 32: "elf32"}.get(bits, "obj")


def find_include(name, includer, root, dirs):
    name = name.replace("\\", "/")
    for d in [os.path.dirname(includer), root] + dirs:
        p = os.path.normpath(os.path.join(d, name))
        if os.path.isfile(p):
            return p
    return None


def modules_of(root):
    """The .asm files under root that no other file there includes."""
    files = []
    for d, _, names in os.walk(root):
        files += [os.path.join(d, n) for n in names if n.lower().endswith(".asm")]
    included = set()
    for f in files:
        for line in open(f, encoding="latin-1").read().splitlines():
            m = INCLUDE.match(line)
            if m:
                p = find_include(m.group(1), f, root, [])
                if p:
                    included.add(os.path.normpath(p))
    return sorted(f for f in files if os.path.normpath(f) not in included)


def truth(module, root, defines, fmt):
    """(name, file, line) of every definition nasm assembles, and nasm's complaint."""
    text = open(module, encoding="latin-1").read()
    fmt = fmt or guess_format(text)
    with tempfile.TemporaryDirectory() as tmp:
        lst = os.path.join(tmp, "m.lst")
        cmd = ["nasm", "-f", fmt, "-Le", "-l", lst, "-o", os.path.join(tmp, "m.o"),
               "-I" + os.path.dirname(module) + "/", "-I" + root + "/"]
        cmd += ["-D" + d for d in defines] + [module]
        run = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
        listing = open(lst, encoding="latin-1").read().splitlines() if os.path.exists(lst) else []
    complaint = next((l for l in run.stderr.splitlines() if "error" in l or "fatal" in l), "")
    # frames[level] = ("file", path) | ("macro", (path, line)) | ("rep", path)
    frames = {0: ("file", module)}
    prev = {}  # level -> (text, line) of the last source line listed at that level
    pending = None
    base = ""
    defs = []
    uses = []  # (code, base, file, line) of every assembled line, for the references
    for raw in listing:
        m = LISTED.match(raw)
        if not m:
            continue
        number, level_mark, body = int(m.group(1)), m.group(4).strip(), m.group(5)
        level = int(level_mark[1:-1]) if level_mark[1:-1].isdigit() else 0
        if level_mark and not level_mark[1:-1].isdigit():
            continue  # "<rep n>" and the like: repeated data
        # A level entered anew: an include, a %rep's expansion or a macro's expansion.
        if level > 0 and (level not in frames or frames[level][0] == "closed"):
            before = prev.get(level - 1, ("", 0))
            word = before[0].strip().split()[0].lower() if before[0].strip() else ""
            parent = frames[level - 1]
            if word == "%include" and pending:
                frames[level] = ("file", pending)
            elif word in ("%endrep", "%endr"):
                frames[level] = ("rep", parent)
            else:
                frames[level] = ("macro", position(parent, before[1]))
            pending = None
        for deeper in [l for l in frames if l > level]:
            frames[deeper] = ("closed",)
            prev.pop(deeper, None)
        if body.lstrip().startswith(";;; "):
            code = body.lstrip()[4:]
            where = position(frames[level], number)
            name = None
            lm = LABEL.match(code)
            if lm:
                name = lm.group(1)
            else:
                dm = DATA_LINE.match(code)
                if dm and dm.group(2).lower() in DATA:
                    name = dm.group(1)
            if name and not name.startswith(".."):
                if name.startswith("."):
                    name = base + name
                else:
                    base = name
                defs.append((name, where[0], where[1]))
            uses.append((code, base, where[0], where[1]))
            continue
        if body.strip():
            prev[level] = (body, number)
        # The listing shows no preprocessed text for the standard struc and istruc macros:
        # "struc NAME" defines NAME, "NAME: istruc T" defines NAME.
        sm = re.match(r"^\s*struc\s+(" + NAME + r")", body, re.I)
        im2 = re.match(r"^\s*(" + NAME + r")\s*:?\s*istruc\b", body, re.I)
        made = sm.group(1) if sm else im2.group(1) if im2 else None
        if made and not made.startswith("."):
            base = made
            where = position(frames[level], number)
            defs.append((made, where[0], where[1]))
        im = INCLUDE.match(body)
        if im:
            inc_from = position(frames[level], number)[0]
            pending = find_include(im.group(1), inc_from, root, [os.path.dirname(module)])
    # References: the names of this module's definitions that an assembled line uses, at
    # that line (a name on its own defining line is not counted, as the reader drops it).
    names = {d[0] for d in defs}
    refs = set()
    for code, owner, f, line in uses:
        code = re.sub(r"(\"[^\"]*\"|'[^']*'|`[^`]*`)", " ", code.split(";")[0])
        lm = LABEL.match(code)
        head = lm.group(1) if lm else None
        if lm:
            code = code[lm.end():]
        for w in re.findall(r"\$?" + NAME, code):
            w = w.lstrip("$")
            full = owner + w if w.startswith(".") and not w.startswith("..") else w
            if full in names and not any(d == (full, f, line) for d in defs if d[0] == full):
                refs.add((full, f, line))
    return defs, complaint, refs


def position(frame, number):
    kind = frame[0]
    if kind == "file":
        return (frame[1], number)
    if kind == "rep":
        return position(frame[1], number)
    return frame[1]  # a macro's expansion is at its call


def read_xrf(path):
    """The definitions of a .xrf, with its references as the attribute-like second set."""
    defs, refs = set(), set()
    if not os.path.exists(path):
        return None
    part = defs
    for line in open(path, encoding="latin-1"):
        line = line.rstrip("\r\n")
        if line.startswith("%") and part is defs:
            part = refs
            continue
        w = line.split(" ")
        if part is defs and len(w) == 7:
            defs.add((w[0], os.path.normpath(w[3]), int(w[6])))
        elif part is refs and len(w) == 5:
            refs.add((w[0], os.path.normpath(w[4]), int(w[1])))
    return XrfSets(defs, refs)


class XrfSets(set):
    def __init__(self, defs, refs):
        super().__init__(defs)
        self.refs = refs


def ctags_tags(root):
    out = subprocess.run(["ctags", "-R", "--languages=Asm", "--fields=+n", "-f", "-", root],
                         capture_output=True, text=True, errors="replace").stdout
    tags = set()
    for line in out.splitlines():
        w = line.split("\t")
        m = re.search(r"\tline:(\d+)", line)
        if len(w) > 2 and m:
            tags.add((w[0], os.path.normpath(w[1]), int(m.group(1))))
    return tags


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--telvo-scan", default=os.path.join(os.path.dirname(os.path.abspath(
        __file__)), "..", "build", "telvo-scan"))
    ap.add_argument("-D", action="append", default=[])
    ap.add_argument("-f", default="")
    ap.add_argument("-v", action="store_true")
    ap.add_argument("--raw", action="store_true", help="scan without nasm -E (the fallback)")
    ap.add_argument("dirs", nargs="+")
    a = ap.parse_args()
    print("%-12s %7s %5s %9s %12s %12s  %s" % ("code base", "modules", "lost", "truth",
                                              "telvo-scan", "ctags", "nasm said"))
    for root in a.dirs:
        root = os.path.normpath(root)
        with tempfile.TemporaryDirectory() as out:
            cmd = [os.path.abspath(a.telvo_scan), "-r", "-q", "-o", out]
            cmd += ["-D" + d for d in a.D] + (["-f", a.f] if a.f else [])
            cmd += (["--no-preprocess"] if a.raw else []) + [root]
            start = time.time()
            run = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
            took = time.time() - start
            tags = ctags_tags(root)
            total = found = ctags_found = 0
            lost = 0
            complaints = []
            mods = modules_of(root)
            xrfs = {n: read_xrf(os.path.join(out, n)) for n in os.listdir(out)
                    if n.endswith(".xrf")}
            ref_total = ref_found = 0
            for mod in mods:
                # The module's .xrf: the one whose definitions stand in its own file.
                rel = os.path.normpath(mod)
                xrf, best = None, 0
                for n, defs_of in xrfs.items():
                    k = sum(1 for d in defs_of if d[1] == rel)
                    if k > best:
                        xrf, best = defs_of, k
                if xrf is None:
                    lost += 1
                    xrf = XrfSets(set(), set())
                defs, complaint, refs = truth(mod, root, a.D, a.f)
                ref_total += len(refs)
                for r in refs:
                    hit = (r[0], os.path.normpath(r[1]), r[2]) in xrf.refs
                    ref_found += hit
                    if a.v and not hit:
                        print("   telvo-ref-miss %s:%d %s" % (r[1], r[2], r[0]))
                if complaint:
                    complaints.append(os.path.basename(mod) + ": " + complaint.split(": ", 1)[-1])
                for d in defs:
                    key = (d[0], os.path.normpath(d[1]), d[2])
                    total += 1
                    hit = key in xrf
                    found += hit
                    own = d[0][d[0].find(".", 1):] if "." in d[0][1:] else d[0]
                    chit = any((n, key[1], key[2]) in tags for n in (d[0], own, own.lstrip(".")))
                    ctags_found += chit
                    if a.v and (not hit or not chit):
                        print("   %s%s %s:%d" % ("" if hit else "telvo-miss ",
                                                "" if chit else "ctags-miss", key[1], key[2]),
                              d[0])
            pct = lambda n: "%5.1f%%" % (100.0 * n / total) if total else "    -"
            print("%-12s %7d %5d %9d %5d %s %5d %s  %s" % (
                os.path.basename(root), len(mods), lost, total, found, pct(found),
                ctags_found, pct(ctags_found), "; ".join(complaints)[:120]))
            print("%-12s references to its own names: %d, %d at the right line (%s); ctags "
                  "gives none" % ("", ref_total, ref_found,
                                  "%.1f%%" % (100.0 * ref_found / ref_total) if ref_total else "-"))
            print("%-12s telvo-scan status %d in %.2f s" % ("", run.returncode, took))


if __name__ == "__main__":
    sys.exit(main())
