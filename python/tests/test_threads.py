"""test_threads.py - four threads, each on a database of its own, at once:
stores, fetches, misses, deletes, walks, transactions, reorganisations and
refused opens, each thread checking every result and error code it gets.
The module runs calls on different databases in parallel (each database
has its own lock), so a code must never be another thread's."""

import errno
import threading

import vesk

THREADS = 4
ROUNDS = 5
KEYS = 300


def work(t, tmp_path):
    """One thread's rounds on its own database; returns nothing, raises on a
    wrong result."""
    path = tmp_path / f"t{t}.db"
    missing = tmp_path / f"missing-{t}.db"
    for r in range(ROUNDS):
        with vesk.open(path, "n" if r == 0 else "w", block_size=512) as db:
            assert len(db) == (0 if r == 0 else KEYS // 2)
            for i in range(KEYS):
                db[b"t%d-%d" % (t, i)] = b"v%d-%d-%d" % (t, r, i) * (i % 7)
            for i in range(KEYS):
                assert db[b"t%d-%d" % (t, i)] == b"v%d-%d-%d" % (t, r, i) * (i % 7)
                # A miss is told from a failure by its code alone, while the
                # other threads' calls succeed.
                assert db.get(b"absent-%d" % i) is None
            try:
                db[b"absent"]
            except KeyError:
                pass
            else:
                raise AssertionError("an absent key was found")
            # A miss leaves a code on the handle; a membership test after it
            # is still a plain answer.
            assert b"absent" not in db and b"t%d-0" % t in db
            for i in range(1, KEYS // 2, 2):
                del db[b"t%d-%d" % (t, i)]
            db.reorganize()
            assert len(db) == KEYS - KEYS // 4
            try:
                with db.transaction():
                    for i in range(KEYS // 2 + 1, KEYS, 2):
                        del db[b"t%d-%d" % (t, i)]
                    raise LookupError("roll back")
            except LookupError:
                pass
            assert len(db) == KEYS - KEYS // 4
            with db.transaction():
                for i in range(KEYS // 2 + 1, KEYS, 2):
                    del db[b"t%d-%d" % (t, i)]
            assert sorted(db) == sorted(b"t%d-%d" % (t, i) for i in range(0, KEYS, 2))
            for flag, code, err in [("r", vesk.ERR_CANT_BE_READER, None), ("w", vesk.ERR_CANT_BE_WRITER, None)]:
                try:
                    vesk.open(path, flag)
                except vesk.error as e:
                    assert (e.code, e.errno) == (code, err)
                else:
                    raise AssertionError("a locked database was opened")
        try:
            vesk.open(missing, "r")
        except vesk.error as e:
            assert (e.code, e.errno) == (vesk.ERR_FILE_OPEN, errno.ENOENT)
        else:
            raise AssertionError("a missing database was opened")


def test_threads_on_their_own_databases_get_their_own_results(tmp_path):
    start = threading.Barrier(THREADS)
    errors = []

    def thread(t):
        try:
            start.wait()
            work(t, tmp_path)
        except Exception as e:  # reported below, with the thread's number
            errors.append((t, repr(e)))

    threads = [threading.Thread(target=thread, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
