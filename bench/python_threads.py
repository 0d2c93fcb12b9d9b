#!/usr/bin/env python3
"""python_threads.py - the parallelism of the vesk module: the same work
(n stores into an empty database, then n fetches, each in a scrambled key
order) done by one thread on one database, then by THREADS threads at once,
each on a database of its own.  Prints the wall time of both, the
throughput of each, and the speed-up (THREADS times the work in how much of
the time), once without and once with whole-database walks (len(), one
library call each).  Each library call runs with the GIL released under its own
database's lock only, so the calls of different threads overlap; the
Python code around them still takes turns.

Run with the interpreter the module is installed in, pinned to as many
cores as threads, e.g. after scripts/test-python.sh:
  taskset -c 8-11 build/pyenv/bin/python bench/python_threads.py
"""

import argparse
import os
import tempfile
import threading
import time

import vesk
from python_bench import workload  # the same keys and contents as the single-thread figures


def work(path, load, journal, walks):
    keys, values, store_order, fetch_order = load
    with vesk.open(path, "n", block_size=1024, journal=journal) as db:
        for i in store_order:
            db[keys[i]] = values[i]
        for i in fetch_order:
            if db[keys[i]] is None:
                raise AssertionError("lost a record")
        # len() is one walk over every key inside one library call.
        for _ in range(walks):
            if len(db) != len(keys):
                raise AssertionError("lost a record")


def run(threads, folder, loads, journal, walks=0):
    start = threading.Barrier(threads + 1)
    def one(t):
        start.wait()
        work(os.path.join(folder, "t%d.db" % t), loads[t], journal, walks)
    ths = [threading.Thread(target=one, args=(t,)) for t in range(threads)]
    for th in ths:
        th.start()
    start.wait()
    began = time.perf_counter()
    for th in ths:
        th.join()
    return time.perf_counter() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--records", type=int, default=100_000, help="records per thread")
    parser.add_argument("-t", "--threads", type=int, default=4)
    parser.add_argument("-r", "--repeat", type=int, default=3, help="runs of each case; the best is shown")
    parser.add_argument("--dir", help="where the database files go (default: a temporary folder in /tmp)")
    args = parser.parse_args()
    loads = [workload(args.records, 42 + t) for t in range(args.threads)]
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{args.threads} threads, {args.records} stores and fetches each, {cores} cores usable")
    print("| work | journal | 1 thread (s) | %d threads (s) | speed-up |" % args.threads)
    print("|---|---|---:|---:|---:|")
    with tempfile.TemporaryDirectory(dir=args.dir or "/tmp") as folder:
        for walks in (0, 20):
            for journal in (True, False):
                one = min(run(1, folder, loads, journal, walks) for _ in range(args.repeat))
                many = min(run(args.threads, folder, loads, journal, walks) for _ in range(args.repeat))
                what = "stores, fetches" + (", %d len() walks" % walks if walks else "")
                print("| %s | %s | %.2f | %.2f | %.2f |" % (what, "on" if journal else "off", one, many,
                                                          args.threads * one / many))


if __name__ == "__main__":
    main()
