#!/usr/bin/env python3
"""python_bench.py - stores and fetches from Python: the vesk module next to
dbm.dumb and a sqlite3 key/value table of the standard library, on one
workload: n records (100 000 by default) with 16-byte keys and 100-byte
contents, stored into an empty database and then fetched, each phase in a
scrambled key order.  Prints operations per second (the best of a few runs)
as a Markdown table.

Run with the interpreter the module is installed in, e.g. after
scripts/test-python.sh:  build/pyenv/bin/python bench/python_bench.py
"""

import argparse
import dbm.dumb
import os
import random
import sqlite3
import sys
import tempfile
import time

import vesk


def workload(n, seed=42):
    rng = random.Random(seed)
    keys = [b"k%015d" % i for i in range(n)]
    values = [rng.randbytes(100) for _ in range(n)]
    store_order = list(range(n))
    fetch_order = list(range(n))
    rng.shuffle(store_order)
    rng.shuffle(fetch_order)
    return keys, values, store_order, fetch_order


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def bench_vesk(folder, keys, values, store_order, fetch_order, **options):
    transaction = options.pop("transaction", False)
    path = os.path.join(folder, "vesk.db")
    db = vesk.open(path, "n", **options)

    def store():
        for i in store_order:
            db[keys[i]] = values[i]

    def store_in_transaction():
        with db.transaction():
            store()

    def fetch():
        for i in fetch_order:
            db[keys[i]]

    t_store = timed(store_in_transaction if transaction else store)
    t_fetch = timed(fetch)
    assert db[keys[0]] == values[0] and len(db) == len(keys)
    db.close()
    return t_store, t_fetch


def bench_dumb(folder, keys, values, store_order, fetch_order):
    db = dbm.dumb.open(os.path.join(folder, "dumb"), "n")

    def store():
        for i in store_order:
            db[keys[i]] = values[i]
        db.sync()  # the index is written at sync or close

    def fetch():
        for i in fetch_order:
            db[keys[i]]

    t_store = timed(store)
    t_fetch = timed(fetch)
    assert db[keys[0]] == values[0]
    db.close()
    return t_store, t_fetch


def bench_sqlite(folder, keys, values, store_order, fetch_order, one_transaction):
    con = sqlite3.connect(os.path.join(folder, "kv.sqlite"), isolation_level=None)
    # No flushes, as vesk's default fast writes; the write-ahead log, the
    # cheapest journal for one transaction per store.
    con.execute("PRAGMA synchronous=OFF")
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE kv (key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID")
    insert = "INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)"
    select = "SELECT value FROM kv WHERE key = ?"

    def store():
        if one_transaction:
            con.execute("BEGIN")
        for i in store_order:
            con.execute(insert, (keys[i], values[i]))
        if one_transaction:
            con.execute("COMMIT")

    def fetch():
        for i in fetch_order:
            con.execute(select, (keys[i],)).fetchone()

    t_store = timed(store)
    t_fetch = timed(fetch)
    assert con.execute(select, (keys[0],)).fetchone()[0] == values[0]
    con.close()
    return t_store, t_fetch


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--records", type=int, default=100_000)
    parser.add_argument("-r", "--repeat", type=int, default=3, help="runs of each case; the best is shown")
    parser.add_argument("--dir", help="where the database files go (default: a temporary folder in /tmp)")
    args = parser.parse_args()
    data = workload(args.records)
    cases = [
        ("vesk", lambda d: bench_vesk(d, *data)),
        ("vesk, journal=False", lambda d: bench_vesk(d, *data, journal=False)),
        ("vesk, stores in one transaction", lambda d: bench_vesk(d, *data, transaction=True)),
        ("dbm.dumb", lambda d: bench_dumb(d, *data)),
        ("sqlite3, a transaction per store", lambda d: bench_sqlite(d, *data, one_transaction=False)),
        ("sqlite3, stores in one transaction", lambda d: bench_sqlite(d, *data, one_transaction=True)),
    ]
    print(f"Python {sys.version.split()[0]}, SQLite {sqlite3.sqlite_version}, {args.records} records, "
          "16-byte keys, 100-byte contents\n")
    print("| engine | store (ops/s) | fetch (ops/s) |")
    print("|---|---:|---:|")
    for name, run in cases:
        t_store = t_fetch = float("inf")
        for _ in range(args.repeat):
            with tempfile.TemporaryDirectory(dir=args.dir) as folder:
                s, f = run(folder)
            t_store, t_fetch = min(t_store, s), min(t_fetch, f)
        print(f"| {name} | {args.records / t_store:,.0f} | {args.records / t_fetch:,.0f} |", flush=True)


if __name__ == "__main__":
    main()
