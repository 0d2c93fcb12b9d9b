"""test_mapping.py - the database as a MutableMapping: a seeded random
workload against a dict, the mixin methods, the walk, what keys and
contents may be, shelve, and one object shared by threads."""

import collections.abc
import random
import shelve
import threading

import pytest

import vesk


def key_pool(rng):
    """Keys of every shape: empty, binary, long, str with non-ASCII text, and
    keys sharing their first four bytes (which the lookup compares first)."""
    keys = [b"", b"\x00", b"\xff" * 3, "h\u00e9llo", "\u65e5\u672c", b"x" * 1000]
    keys += [b"same" + bytes([i]) for i in range(20)]
    keys += [rng.randbytes(rng.randint(1, 40)) for _ in range(250)]
    return keys


def as_bytes(key):
    return key.encode("utf-8") if isinstance(key, str) else key


def random_value(rng):
    size = rng.choice([0, 1, 10, 100, 400, rng.randint(0, 5000)])
    return rng.randbytes(size)


def check_same(db, model):
    assert len(db) == len(model)
    assert dict(db.items()) == model
    assert sorted(db) == sorted(model)


@pytest.mark.parametrize("block_size", [512, 4096])
def test_random_workload_matches_dict(path, block_size):
    rng = random.Random(20240611 + block_size)
    keys = key_pool(rng)
    model = {}
    db = vesk.open(path, "n", block_size=block_size)
    try:
        for step in range(6000):
            key = rng.choice(keys)
            k = as_bytes(key)
            op = rng.random()
            if op < 0.45:
                value = random_value(rng)
                db[key] = value
                model[k] = value
            elif op < 0.65:
                if k in model:
                    del db[key]
                    del model[k]
                else:
                    with pytest.raises(KeyError):
                        del db[key]
            elif op < 0.85:
                if k in model:
                    assert db[key] == model[k]
                else:
                    with pytest.raises(KeyError):
                        db[key]
            else:
                assert (key in db) == (k in model)
                assert db.get(key) == model.get(k)
            if step % 1000 == 999:
                check_same(db, model)
            if step == 3000:
                db.reorganize()
                check_same(db, model)
            if step == 4500:
                db.close()
                db = vesk.open(path, "w")
        check_same(db, model)
    finally:
        db.close()
    with vesk.open(path) as reader:
        check_same(reader, model)


def test_mixin_methods_behave_as_on_a_dict(path):
    with vesk.open(path, "c") as db:
        assert isinstance(db, collections.abc.MutableMapping)
        model = {}
        for target in (db, model):
            target.update({b"a": b"1", b"b": b"2"})
            target.update([(b"c", b"3")])
            assert target.setdefault(b"a", b"x") == b"1"
            assert target.setdefault(b"d", b"4") == b"4"
            assert target.pop(b"b") == b"2"
            assert target.pop(b"b", None) is None
        assert dict(db) == model == {b"a": b"1", b"c": b"3", b"d": b"4"}
        assert db == model
        assert set(db.keys()) == set(model.keys())
        assert sorted(db.values()) == sorted(model.values())
        assert b"c" in db.keys() and (b"c", b"3") in db.items()
        key, value = db.popitem()
        assert model.pop(key) == value
        assert dict(db) == model
        db.clear()
        assert len(db) == 0 and list(db) == []
        with pytest.raises(KeyError):
            db.popitem()


def test_keys_and_contents_accepted_and_handed_out(path):
    with vesk.open(path, "c") as db:
        db["\u00e9t\u00e9"] = "\u00e9"
        assert db["\u00e9t\u00e9".encode()] == "\u00e9".encode()
        db[bytearray(b"ba")] = memoryview(b"mv")
        assert db[b"ba"] == b"mv" and type(db[b"ba"]) is bytes
        db[b""] = b""
        assert db[b""] == b"" and b"" in db
        assert all(type(k) is bytes for k in db)
        for bad in (1, None, 2.5, ("t",)):
            with pytest.raises(TypeError):
                db[bad]
            with pytest.raises(TypeError):
                db[b"k"] = bad
            with pytest.raises(TypeError):
                bad in db
        with pytest.raises(UnicodeEncodeError):
            db["\udc80"] = b"lone surrogate"
        with pytest.raises(KeyError) as info:
            db["absent"]
        assert info.value.args == ("absent",)
        assert db.get("absent") is None and db.get("absent", b"d") == b"d"


def test_walk_visits_each_key_once(path):
    with vesk.open(path, "n", block_size=512) as db:
        assert db.firstkey() is None
        keys = {b"key%05d" % i for i in range(2000)}
        for k in keys:
            db[k] = k
        walked = []
        k = db.firstkey()
        while k is not None:
            walked.append(k)
            k = db.nextkey(k)
        assert len(walked) == len(keys) and set(walked) == keys
        assert list(db) == walked  # iteration is the same walk
        assert db.nextkey(b"not there") is None
        # Two iterators do not disturb each other: the cursor is the key.
        a, b = iter(db), iter(db)
        assert [next(a), next(a)] == [next(b), next(b)]
        # Deleting the key a walk stands on ends that walk, without an error.
        it = iter(db)
        first = next(it)
        del db[first]
        assert list(it) == []


def test_shelve_round_trip(path):
    record = {"name": "vesk", "sizes": [512, 1024], "nested": {"t": (1, 2.5, None)}}
    with shelve.Shelf(vesk.open(path, "c")) as shelf:
        shelf["one"] = record
        shelf["two"] = list(range(100))
        shelf["caf\u00e9"] = b"bytes"
    with shelve.Shelf(vesk.open(path, "r")) as shelf:
        assert dict(shelf) == {"one": record, "two": list(range(100)), "caf\u00e9": b"bytes"}
    with shelve.Shelf(vesk.open(path, "w"), writeback=True) as shelf:
        shelf["two"].append(100)
    with shelve.Shelf(vesk.open(path, "r")) as shelf:
        assert shelf["two"][-1] == 100 and len(shelf) == 3


def test_threads_share_one_database(path):
    """Each thread stores, reads back and deletes keys of its own while
    others walk; calls on the one handle must take turns."""
    db = vesk.open(path, "n", block_size=512)
    errors = []

    def writer(t):
        try:
            for i in range(400):
                k = b"t%d-%d" % (t, i)
                db[k] = k * 3
                assert db[k] == k * 3
                if i % 3 == 0:
                    del db[k]
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    def walker():
        try:
            for _ in range(20):
                len(db)
                for _ in db:
                    pass
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
    threads.append(threading.Thread(target=walker))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    try:
        assert errors == []
        expected = {b"t%d-%d" % (t, i): b"t%d-%d" % (t, i) * 3 for t in range(4) for i in range(400) if i % 3}
        assert dict(db.items()) == expected
    finally:
        db.close()


def test_reorganize_with_a_block_size_or_record_by_record(path):
    with vesk.open(path, "n", block_size=1024) as db:
        model = {}
        for i in range(800):
            db[b"k%d" % i] = model[b"k%d" % i] = b"v" * (i % 70)
        for i in range(0, 800, 2):
            del db[b"k%d" % i]
            del model[b"k%d" % i]
        db.reorganize(block_size=4096)
        check_same(db, model)
        db.reorganize(record_by_record=True)
        check_same(db, model)
        with pytest.raises(vesk.error) as info:
            db.reorganize(block_size=1000)
        assert info.value.code == vesk.ERR_BLOCK_SIZE
        check_same(db, model)
    with vesk.open(path) as reader:
        check_same(reader, model)
