#!/usr/bin/python3
"""Runs telvo with -JSON -DB on a folder of inputs and checks that REPORT.db holds what
REPORT.json of the same run holds: the modules, every definition with its fields, every
reference in order, and that the views answer as the document does, through the indexes.

usage: check_db.py [--gen=TELVO_GEN] [--dump=GOLDEN] TELVO INPUTS REPORT ARG...

INPUTS "generated" makes a code base with TELVO_GEN (several modules, a symbol file, names
read before their module defines them, names defined nowhere). --dump compares
`sqlite3 REPORT.db .dump` with the file GOLDEN."""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

from outputs_common import run_telvo


def b(text):
    return None if text is None else text.encode("latin-1")


def json_definitions(doc):
    """key: (name, kind, scope, module, file, line, segment, proc, address, address_text,
    [(module, file, line, segment, proc), ...])"""
    defs = {}

    def add(sym, kind, scope):
        refs = [(b(g["module"]), b(g["file"]), n, b(g["segment"]), b(g["proc"]))
                for g in sym["references"] for n in g["lines"]]
        assert sym["id"] not in defs, sym["id"]
        defs[sym["id"]] = (b(sym["name"]), kind, scope, b(sym.get("module")), b(sym.get("file")),
                           sym.get("line"), b(sym.get("segment")), b(sym.get("proc")),
                           sym.get("address"), b(sym.get("address_text")), refs)

    for key in ("segments", "global_procs", "public_symbols"):
        for sym in doc[key]:
            add(sym, b(sym["kind"]), b"public")
    for m in doc["modules"]:
        for sym in m["procs"] + m["locals"]:
            add(sym, b(sym["kind"]), b"module")
    for sym in doc["unresolved"]:
        add(sym, None, b"unresolved")
    return defs


def db_definitions(con):
    rows = con.execute("""
        SELECT d.key, d.name, d.kind, d.scope, m.name, f.name, d.line, s.name, p.name,
               d.address, d.address_text, d.ref_count
        FROM definitions d
        LEFT JOIN modules m ON m.id = d.module
        LEFT JOIN files f ON f.id = d.file
        LEFT JOIN definitions s ON s.id = d.segment
        LEFT JOIN definitions p ON p.id = d.proc""").fetchall()
    refs = {}
    for key, seq, module, file, line, seg, proc in con.execute(
            "SELECT key, seq, module, file, line, segment, proc FROM referred_from "
            "ORDER BY key, seq"):
        got = refs.setdefault(key.decode("latin-1"), [])
        assert seq == len(got) + 1, (key, seq)
        got.append((module, file, line, seg, proc))
    defs = {}
    for key, *fields, count in rows:
        key = key.decode("latin-1")
        assert key not in defs, key
        defs[key] = tuple(fields) + (refs.get(key, []),)
        assert count == len(defs[key][-1]), (key, count)
    return defs


def plan(con, sql, *params):
    return " | ".join(r[3].decode() for r in con.execute("EXPLAIN QUERY PLAN " + sql, params))


def check_views(con, want):
    """Each question answered by its view as the document answers it, through an index.
    Names are bytes: bound as a blob and cast, they are compared byte for byte."""
    def keys(sql, *params):
        return sorted(r[0].decode("latin-1") for r in con.execute(sql, params))

    for key, d in list(want.items())[:200]:
        name = d[0]
        defined = sorted(k for k, e in want.items() if e[0] == d[0] and e[2] != b"unresolved")
        assert keys("SELECT key FROM defined_where WHERE name = CAST(? AS TEXT)", name) == defined, name
        assert keys("SELECT DISTINCT key FROM referred_from WHERE name = CAST(? AS TEXT)", name) == \
            sorted(k for k, e in want.items() if e[0] == d[0] and e[-1]), name
    modules = [r[0] for r in con.execute("SELECT name FROM modules ORDER BY id")]
    for m in modules:
        got = keys("SELECT key FROM module_defines WHERE module = CAST(? AS TEXT)", m)
        exp = sorted(k for k, e in want.items() if e[3] == m)
        assert got == exp, (m, set(got) ^ set(exp))
    assert keys("SELECT key FROM unreferenced") == \
        sorted(k for k, e in want.items() if not e[-1] and e[2] != b"unresolved")
    for sql, params in (("SELECT * FROM defined_where WHERE name = ?", ("X",)),
                        ("SELECT * FROM referred_from WHERE name = ?", ("X",)),
                        ("SELECT * FROM module_defines WHERE module = ?", ("M",))):
        p = plan(con, sql, *params)
        assert "SCAN" not in p, (sql, p)
    p = plan(con, "SELECT * FROM unreferenced")
    assert "definitions_unreferenced" in p, p


def main():
    opts = {}
    argv = sys.argv[1:]
    while argv and argv[0].startswith("--"):
        k, _, v = argv.pop(0)[2:].partition("=")
        opts[k] = v
    telvo, inputs, report = argv[:3]
    args = argv[3:] + ["-JSON", "-DB"]
    generated = inputs == "generated"
    if generated:
        inputs = tempfile.mkdtemp(prefix="telvo-db-")
        subprocess.run([opts["gen"], inputs, "12", "40", "300"], check=True)
    try:
        work = run_telvo(telvo, inputs, args)
    finally:
        if generated:
            shutil.rmtree(inputs)
    try:
        with open(os.path.join(work, report + ".json"), "rb") as f:
            doc = json.load(f)
        db = os.path.join(work, report + ".db")
        con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
        con.text_factory = bytes
        run = dict(con.execute("SELECT key, value FROM run"))
        assert run[b"format_version"] == 1, run
        assert run[b"date"] == b(doc["run"]["date"]) and run[b"report"] == b(doc["run"]["report"])
        assert con.execute("SELECT name, path FROM modules ORDER BY id").fetchall() == \
            [(b(m["name"]), b(m["path"])) for m in doc["run"]["inputs"]]
        files = [r[0] for r in con.execute("SELECT name FROM files ORDER BY id")]
        assert files == sorted(set(files)), "files by name, once each"
        want, got = json_definitions(doc), db_definitions(con)
        assert sorted(got) == sorted(want), set(got) ^ set(want)
        for key in want:
            assert got[key] == want[key], (key, got[key], want[key])
        check_views(con, want)
        con.close()
        if "dump" in opts:
            dump = subprocess.run(["sqlite3", db, ".dump"], capture_output=True, check=True).stdout
            with open(opts["dump"], "rb") as f:
                assert dump == f.read(), "the dump differs from " + opts["dump"]
        refs = sum(len(d[-1]) for d in want.values())
        print("ok: %d definitions, %d references" % (len(want), refs))
    finally:
        shutil.rmtree(work)


main()
