#!/usr/bin/env python3
"""The database (-DB) on a generated code base of 1M references.

1. What writing the database costs: the report alone and the report with -DB, run in turn
   RUNS times each after a warm-up; medians, and the time the database adds.
2. The four questions, each in the sqlite3 shell (`.timer on`, rows written to /dev/null),
   run REPEAT times in one session: the median and the slowest "real" time of each, which
   should stay under 10 ms. The name asked about is the most referred-to definition, the
   module the one that defines most names.
3. With --linked BIN: paired runs of a small run (examples/demo) of --telvo and of BIN, a
   build of telvo with the SQLite library linked in, to tell what linking it would cost
   every run. Such a build:
       c++ -O2 -g -DNDEBUG -static-libstdc++ -static-libgcc build/CMakeFiles/telvo.dir/app/main.cc.o \\
           -o /tmp/telvo-linked -Wl,--no-as-needed build/libtelvo_core.a -lsqlite3

    bench/db_bench.py --telvo build/telvo --gen build/telvo_gen [--work DIR] [--runs N]
                      [--repeat N] [--linked BIN]
"""
import argparse
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

WORKLOAD = (200, 500, 5000)  # modules, definitions and references per module: 1M references
HERE = os.path.dirname(os.path.abspath(__file__))


def timed(argv, cwd):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def paired(a, b, cwd, runs):
    """Medians of runs of a and b in turn (a warm-up of each first), and of b/a per pair."""
    timed(a, cwd)
    timed(b, cwd)
    ta, tb = [], []
    for i in range(runs):
        order = ((a, ta), (b, tb)) if i % 2 == 0 else ((b, tb), (a, ta))
        for argv, acc in order:
            acc.append(timed(argv, cwd))
    ratios = [y / x for x, y in zip(ta, tb)]
    return statistics.median(ta), statistics.median(tb), statistics.median(ratios)


def quote(text):
    return "'" + text.replace("'", "''") + "'"


def shell_times(sqlite3_bin, db, query, repeat):
    """The "real" times the shell reports for query, run repeat times in one session."""
    script = ".timer on\n.output /dev/null\n" + (query + "\n") * repeat
    run = subprocess.run([sqlite3_bin, db], input=script.encode(), capture_output=True, check=True)
    times = [float(t) for t in re.findall(rb"Run Time: real ([0-9.]+)", run.stdout + run.stderr)]
    if len(times) != repeat:
        sys.exit("unexpected sqlite3 output: %r" % run.stdout[:200])
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--telvo", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--work", default="/tmp/telvo-db-bench")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--sqlite3", default="sqlite3")
    ap.add_argument("--linked")
    args = ap.parse_args()
    telvo = os.path.abspath(args.telvo)

    work = os.path.join(args.work, "1M")
    if not os.path.exists(os.path.join(work, "cmd")):
        subprocess.run([args.gen, work] + [str(n) for n in WORKLOAD], check=True)

    report, with_db, ratio = paired([telvo, "@cmd", "-QU"], [telvo, "@cmd", "-QU", "-DB"], work,
                                    args.runs)
    db = os.path.join(work, "out.db")
    print("1M references: report %.3f s, report and database %.3f s (%.2fx; the database adds "
          "%.3f s), %.1f MB" % (report, with_db, ratio, with_db - report,
                                os.path.getsize(db) / 1e6))

    con = sqlite3.connect(db)
    con.text_factory = bytes
    name = con.execute("SELECT name FROM definitions WHERE scope <> 'unresolved' "
                       "ORDER BY ref_count DESC, id LIMIT 1").fetchone()[0].decode("latin-1")
    module = con.execute("SELECT m.name FROM modules m JOIN definitions d ON d.module = m.id "
                         "GROUP BY m.id ORDER BY count(*) DESC, m.id LIMIT 1").fetchone()[0]
    module = module.decode("latin-1")
    rows = lambda q: con.execute("SELECT count(*) FROM (%s)" % q).fetchone()[0]
    queries = [
        ("where is X defined", "SELECT * FROM defined_where WHERE name = %s" % quote(name)),
        ("who refers to X", "SELECT * FROM referred_from WHERE name = %s" % quote(name)),
        ("what does module M define",
         "SELECT * FROM module_defines WHERE module = %s" % quote(module)),
        ("which names are never referred to: how many", "SELECT count(*) FROM definitions "
         "WHERE ref_count = 0 AND scope <> 'unresolved'"),
        ("... how many, through the view", "SELECT count(*) FROM unreferenced"),
        ("... in module M", "SELECT * FROM unreferenced WHERE module = %s" % quote(module)),
        ("... all of them", "SELECT * FROM unreferenced"),
    ]
    print("queries in the sqlite3 shell (X = %s, M = %s), %d times each:" % (name, module,
                                                                            args.repeat))
    for label, q in queries:
        times = shell_times(args.sqlite3, db, q + ";", args.repeat)
        print("  %-45s %7d rows  median %6.2f ms  slowest %6.2f ms" % (
            label, rows(q), statistics.median(times) * 1e3, max(times) * 1e3))
    con.close()

    if args.linked:
        demo = os.path.join(args.work, "demo")
        shutil.rmtree(demo, ignore_errors=True)
        shutil.copytree(os.path.join(HERE, "..", "examples", "demo"), demo)
        plain, linked, r = paired([telvo, "@demo.cmd", "-QU"],
                                  [os.path.abspath(args.linked), "@demo.cmd", "-QU"], demo,
                                  max(args.runs, 200))
        print("small run (the demo): %.2f ms, with the library linked in %.2f ms (%.3fx paired)" %
              (plain * 1e3, linked * 1e3, r))


main()
