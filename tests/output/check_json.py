#!/usr/bin/python3
"""Runs telvo with -JSON on a folder of inputs, validates REPORT.json against the schema in
docs/, and checks it against the paginated report of the same run: the same sections in
the same order, the same names, and the same references under the same legends.

usage: check_json.py TELVO SCHEMA INPUTS REPORT ARG...
INPUTS "generated" makes a code base whose source the site cuts into several pages."""
import json
import os
import re
import shutil
import sys
import tempfile

import jsonschema

from outputs_common import generate, run_telvo

REFS = re.compile(rb"^(\(.*\))((?: -?\d+)+)$")


def report_entries(data):
    """The report as [(heading, [(entry line, [(legend, [lines])])])]: page headers
    dropped, folded lines joined."""
    lines = data.split(b"\r\n")
    assert lines[-1] == b"", "the report ends with CR LF"
    body, i = [], 0
    while i < len(lines) - 1:
        if lines[i] == b"\f":
            i += 7  # form feed, title, subtitle, two empty lines, two legends
            continue
        if lines[i].startswith(b"\t\t\t"):
            body[-1] += lines[i][3:]
        else:
            body.append(lines[i])
        i += 1
    sections, i = [], 0
    while i < len(body):
        line = body[i]
        if i + 2 < len(body) and line and set(line) == {ord("-")} and body[i + 2] == line \
                and len(body[i + 1]) == len(line):
            sections.append((body[i + 1], []))
            i += 3
            continue
        if line.startswith(b"           -refs- ") or (line.startswith(b" " * 18) and line[18:19] == b"("):
            m = REFS.match(line[18:])
            assert m, line
            nums = [int(n) for n in m.group(2).split()]
            refs = sections[-1][1][-1][1]
            if refs and refs[-1][0] == m.group(1):
                refs[-1][1].extend(nums)  # a long group goes on under its legend
            else:
                refs.append((m.group(1), nums))
        elif line and not line.startswith((b" ", b"-", b"No Local ", b"No Unresolved")):
            sections[-1][1].append((line, []))
        i += 1
    return sections


def b(text):
    return None if text is None else text.encode("latin-1")


def legend(group):
    seg = b(group["segment"]) or b"None"
    file = b(group["file"]) or b"None"
    if group["proc"] is None:
        return b"(SEG=" + seg + b", FILE=" + file + b")"
    return b"(SEG=" + seg + b", PROC=" + b(group["proc"]) + b", FILE=" + file + b")"


def anchor(name):
    return "".join(chr(c) if chr(c).isalnum() and c < 128 or c == ord("_") else "-%02x" % c
                   for c in name)


def check_ids(doc):
    """Every definition's id is made from its table, module and name, and no two are equal;
    every reference names a module that was read."""
    modules = {m["name"] for m in doc["run"]["inputs"]}
    seen = set()
    def check(sym, prefix, module=None):
        want = prefix + "." + (anchor(b(module)) + "." if module else "") + anchor(b(sym["name"]))
        assert sym["id"] == want, (sym["id"], want)
        assert want not in seen, want
        seen.add(want)
        if module is not None:
            assert sym["module"] == module, (sym["id"], sym["module"])
        elif "module" in sym:
            assert sym["module"] is None or sym["module"] in modules, (sym["id"], sym["module"])
        for g in sym["references"]:
            assert g["module"] in modules, (sym["id"], g)
    for key, prefix in (("segments", "seg"), ("global_procs", "g"), ("public_symbols", "s"),
                        ("unresolved", "u")):
        for sym in doc[key]:
            check(sym, prefix)
    for m in doc["modules"]:
        for sym in m["procs"]:
            check(sym, "p", m["name"])
        for sym in m["locals"]:
            check(sym, "l", m["name"])


ANCHOR = re.compile(rb'id="(L[0-9]+)"')


def check_site_links(doc, site):
    """With the site written beside it, every link of the document names a source page
    the site holds, at a line it shows: for a file cut into several pages (src-N.html,
    src-N-2.html, ...), the one that holds the line; a group names the file's first page.
    And a line the site shows has its link."""
    pages = {}
    if site:
        for p in os.listdir(site):
            if p.startswith("src-"):
                with open(os.path.join(site, p), "rb") as f:
                    pages[p] = {a.decode() for a in ANCHOR.findall(f.read())}
    def parts(first):
        stem = first[:-len(".html")] + "-"
        return [p for p in pages if p == first or
                (p.startswith(stem) and p[len(stem):-len(".html")].isdigit())]
    page_of = {}  # file to its first page
    def check(sym):
        for g in sym["references"]:
            if g["site"] is not None:
                assert g["site"] in pages, g
                assert page_of.setdefault(g["file"], g["site"]) == g["site"], g
    syms = doc["segments"] + doc["global_procs"] + doc["public_symbols"] + doc["unresolved"]
    for m in doc["modules"]:
        syms += m["procs"] + m["locals"]
    for sym in syms:
        check(sym)
    linked = 0
    for sym in syms:
        link = sym.get("site")
        if link is not None:
            page, _, anchor = link.partition("#")
            assert anchor == "L%d" % sym["line"] and anchor in pages.get(page, ()), (sym["id"], link)
            first = page_of.setdefault(sym["file"], re.sub(r"^(src-\d+)-\d+\.html$", r"\1.html", page))
            assert page in parts(first), (sym["id"], link, first)
            linked += 1
        first = page_of.get(sym.get("file"))
        if first and sym.get("line"):
            holding = [p for p in parts(first) if "L%d" % sym["line"] in pages[p]]
            if holding:
                assert link == holding[0] + "#L%d" % sym["line"], (sym["id"], link, first, holding)
    assert bool(pages) == bool(page_of) or not site, "the site's sources go unlinked"
    if any(re.match(r"src-\d+-\d+\.html$", p) for p in pages):
        assert any(re.match(r"src-\d+-\d+\.html#", s.get("site") or "") for s in syms), \
            "no link reaches a later part of a source"
    return linked


def expected_refs(sym, with_refs):
    out = []
    for g in sym["references"] if with_refs else []:
        if out and out[-1][0] == legend(g):
            # Groups of equal legend read as one in the report: a group the report shows
            # once may be cut here where the module changes.
            out[-1][1].extend(g["lines"])
        else:
            out.append((legend(g), list(g["lines"])))
    return out


def main():
    telvo, schema_path, inputs, report = sys.argv[1:5]
    args = sys.argv[5:] + ["-JSON"]
    big = inputs == "generated"
    if big:
        inputs = tempfile.mkdtemp(prefix="telvo-big-")
        generate(inputs)
    try:
        work = run_telvo(telvo, inputs, args)
    finally:
        if big:
            shutil.rmtree(inputs)
    try:
        with open("%s/%s.json" % (work, report), "rb") as f:
            raw = f.read()
        assert all(c < 128 for c in raw), "the document is plain ASCII"
        doc = json.loads(raw)
        with open(schema_path) as f:
            jsonschema.Draft202012Validator(json.load(f)).validate(doc)
        with open("%s/%s.rpt" % (work, report), "rb") as f:
            got = report_entries(f.read())
        site = "%s/%s.html" % (work, report)
        check_site_links(doc, site if os.path.isdir(site) else None)
    finally:
        shutil.rmtree(work)

    check_ids(doc)
    opts = doc["run"]["options"]
    want = []  # (heading, [(name, cut, refs)])
    if opts["segments"]:
        want.append((b"SEGMENT INFORMATION", [(s, True) for s in doc["segments"]]))
    if opts["publics"] and doc["global_procs"]:
        want.append((b"GLOBAL PROC INFORMATION", [(s, True) for s in doc["global_procs"]]))
    if opts["publics"] and doc["public_symbols"]:
        want.append((b"PUBLIC SYMBOL INFORMATION", [(s, False) for s in doc["public_symbols"]]))
    if opts["modules"]:
        for m in doc["modules"]:
            want.append((b"PROC SYMBOL REPORT FOR FILE " + b(m["name"]), [(s, True) for s in m["procs"]]))
            want.append((b"LOCAL SYMBOL REPORT FOR FILE " + b(m["name"]) + b" ",
                         [(s, True) for s in m["locals"]]))
    if opts["unresolved"]:
        want.append((b"UNRESOLVED NAMES", [(s, False) for s in doc["unresolved"]]))

    assert [h for h, _ in got] == [h for h, _ in want], ([h for h, _ in got], [h for h, _ in want])
    for (heading, entries), (_, syms) in zip(got, want):
        assert len(entries) == len(syms), (heading, len(entries), len(syms))
        for (line, refs), (sym, cut) in zip(entries, syms):
            name = b(sym["name"])
            assert line.split(b" ")[0] == (name[:20] if cut else name), (heading, line, name)
            assert refs == expected_refs(sym, opts["references"]), (heading, name, refs)
    print("ok: %d sections" % len(got))


main()
