#!/usr/bin/env python3
"""The site's cost beside the report's, on a generated code base: runs telvo without and
with -HTML in pairs (the same inputs, each output removed before its run), and prints the
median wall time of each, their ratio, and the site's size and biggest page.

    bench/site_bench.py --telvo build/telvo --gen build/telvo_gen [--work DIR] [--runs N]
                        [--load MODULES,DEFS,REFS]

The default load is the disk bench's "1M": 200 modules of 500 definitions and 5000
references each.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time


def timed(argv, cwd):
    start = time.perf_counter()
    run = subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), run.stderr.decode(errors="replace")))
    return wall


def discard(d):
    for p in ("out.rpt",):
        if os.path.exists(os.path.join(d, p)):
            os.remove(os.path.join(d, p))
    if os.path.exists(os.path.join(d, "out.html")):
        shutil.rmtree(os.path.join(d, "out.html"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--telvo", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--work", default="/tmp/telvo-site-bench")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--load", default="200,500,5000")
    args = ap.parse_args()
    telvo = os.path.realpath(args.telvo)
    modules, defs, refs = (int(x) for x in args.load.split(","))
    d = os.path.join(args.work, "%d-%d-%d" % (modules, defs, refs))
    if not os.path.exists(os.path.join(d, "cmd")):
        subprocess.run([os.path.realpath(args.gen), d, str(modules), str(defs), str(refs)],
                       check=True)
    report = [telvo, "@cmd"]
    site = report + ["-HTML"]
    discard(d)
    timed(site, d)  # warm-up: the inputs in the page cache
    pages = [os.path.join(d, "out.html", p) for p in os.listdir(os.path.join(d, "out.html"))]
    sizes = sorted((os.path.getsize(p), os.path.basename(p)) for p in pages)
    r_times, s_times = [], []
    for _ in range(args.runs):
        discard(d)
        r_times.append(timed(report, d))
        discard(d)
        s_times.append(timed(site, d))
    discard(d)
    r, s = statistics.median(r_times), statistics.median(s_times)
    # Each pair ran back to back: the median of their ratios holds up best when the
    # machine's load drifts during the bench.
    pairs = statistics.median(b / a for a, b in zip(r_times, s_times))
    print("references %d: report %.3f s, report and site %.3f s, ratio %.2f (of pairs %.2f)" % (
        modules * refs, r, s, s / r, pairs))
    print("site: %d files, %.0f MB; biggest %s, %.2f MB" % (
        len(sizes), sum(n for n, _ in sizes) / 1e6, sizes[-1][1], sizes[-1][0] / 1e6))


if __name__ == "__main__":
    main()
