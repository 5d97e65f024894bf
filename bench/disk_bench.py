#!/usr/bin/env python3
"""Whole runs of telvo beside the floor, on the same generated code bases.

The floor is what any tool must pay: cat of every input file, then writing a file as big as
the report. A report is only safe once it is on the disk, so beside it runs the durable
floor: the same, then an fsync of the written file (`sync FILE`), as telvo makes before it
puts a report in place. For each workload the three run in turn, RUNS times each after a
warm-up, and the medians are printed with telvo's ratio to each floor, the peak memory against
the input's size, and the time per reference. When 1M and 10M both ran, the time per
reference at 1M over that at 10M follows, for telvo and for both floors: costs that do not
grow with the references (a process's start and end, the disk's last flush) weigh more on
the smaller code base, for the floors as for telvo.

    bench/disk_bench.py --telvo build/telvo --gen build/telvo_gen [--work DIR] [--runs N]
                        [--only 1M,10M,many]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

# name: (modules, definitions per module, references per module)
WORKLOADS = {
    "1M": (200, 500, 5000),
    "10M": (2000, 500, 5000),
    "many": (4000, 600, 60),
}


def discard(path):
    """Removes path where it exists: each run writes its output anew, as the floor does."""
    if os.path.exists(path):
        os.remove(path)


def timed(argv, cwd):
    """Wall seconds and peak resident memory (bytes) of one process."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read()
    proc.stderr.close()
    if status != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), err.decode(errors="replace")))
    return wall, usage.ru_maxrss * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--telvo", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--work", default="/tmp/telvo-disk-bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default=",".join(WORKLOADS))
    args = ap.parse_args()
    telvo = os.path.realpath(args.telvo)
    gen = os.path.realpath(args.gen)
    print("%-5s %6s %8s %8s %8s %8s %8s %6s %6s %8s %6s %7s" % (
        "load", "refs", "in MB", "rpt MB", "floor s", "sync s", "telvo s", "ratio", "/sync",
        "peak MB", "pk/in", "ns/ref"))
    per_ref = {}  # workload: (telvo, floor, durable floor), seconds per reference
    for name in args.only.split(","):
        modules, defs, refs = WORKLOADS[name]
        d = os.path.join(args.work, "%d-%d-%d" % (modules, defs, refs))
        if not os.path.exists(os.path.join(d, "cmd")):
            subprocess.run([gen, d, str(modules), str(defs), str(refs)], check=True)
        inputs = ["m%d.xrf" % m for m in range(modules)] + ["prog.sym"]
        in_bytes = sum(os.path.getsize(os.path.join(d, f)) for f in inputs)
        run = [telvo, "@cmd"]
        rpt = os.path.join(d, "out.rpt")
        floor_out = os.path.join(d, "floor.out")
        timed(run, d)  # warm-up: the page cache holds the inputs, and the report's size is known
        rpt_bytes = os.path.getsize(rpt)
        write = 'cat "$@" >/dev/null && head -c %d /dev/zero >floor.out' % rpt_bytes
        floor = ["sh", "-c", write, "floor"] + inputs
        durable = ["sh", "-c", write + " && sync floor.out", "floor"] + inputs
        timed(floor, d)
        f_times, s_times, t_times, peaks = [], [], [], []
        for _ in range(args.runs):
            for times, argv in ((f_times, floor), (s_times, durable)):
                discard(floor_out)
                times.append(timed(argv, d)[0])
            discard(rpt)
            wall, peak = timed(run, d)
            t_times.append(wall)
            peaks.append(peak)
        f_med, s_med = statistics.median(f_times), statistics.median(s_times)
        t_med = statistics.median(t_times)
        peak = max(peaks)
        n_refs = modules * refs
        per_ref[name] = (t_med / n_refs, f_med / n_refs, s_med / n_refs)
        print("%-5s %6s %8.0f %8.0f %8.3f %8.3f %8.3f %6.2f %6.2f %8.0f %6.2f %7.1f" % (
            name, "%gM" % (n_refs / 1e6), in_bytes / 1e6, rpt_bytes / 1e6, f_med, s_med, t_med,
            t_med / f_med, t_med / s_med, peak / 1e6, peak / in_bytes, t_med / n_refs * 1e9))
        sys.stdout.flush()
        discard(rpt)
        discard(floor_out)
    if "1M" in per_ref and "10M" in per_ref:
        small, big = per_ref["1M"], per_ref["10M"]
        print("time per reference, 1M over 10M: telvo %.2f, floor %.2f, durable floor %.2f" % tuple(
            a / b for a, b in zip(small, big)))


if __name__ == "__main__":
    main()
