"""test_mapping.py - the database as a MutableMapping: a seeded random
workload against a dict, the mixin methods, the walk and what changes
during it do, clear(), len() and bool(), what keys and contents may be,
shelve and open_shelf(), and one object shared by threads."""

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
        # Deleting the key a walk stands on stops that walk with an error.
        it = iter(db)
        first = next(it)
        del db[first]
        with pytest.raises(RuntimeError):
            list(it)


def store_new(db, key):
    db[b"new key"] = b"x"


def delete_current(db, key):
    del db[key]


def delete_other(db, key):
    del db[next(k for k in db.keys() if k != key)]


def in_rolled_back_transaction(db, key):
    with pytest.raises(ZeroDivisionError):
        with db.transaction():
            db[b"rolled back"] = b"x"
            1 / 0


@pytest.mark.parametrize("walk", [iter, lambda db: iter(db.keys()), lambda db: iter(db.values()),
                                  lambda db: iter(db.items())], ids=["iter", "keys", "values", "items"])
@pytest.mark.parametrize("change", [store_new, delete_current, delete_other, lambda db, key: db.clear(),
                                    lambda db, key: db.reorganize(), in_rolled_back_transaction],
                         ids=["store new", "delete current", "delete other", "clear", "reorganize", "rollback"])
def test_a_change_during_a_walk_raises_at_its_next_step(path, walk, change):
    with vesk.open(path, "n", block_size=512) as db:
        for i in range(300):
            db[b"k%03d" % i] = b"v"
        it = walk(db)
        next(it)
        change(db, db.firstkey())  # the key the walk stands on
        with pytest.raises(RuntimeError, match="changed during iteration"):
            next(it)
        if walk is iter:  # the database's own iterator keeps saying so
            with pytest.raises(RuntimeError, match="changed during iteration"):
                next(it)
        assert sorted(db) == sorted(set(db))  # a walk begun afterwards is sound


def test_replacing_contents_during_a_walk_keeps_it_whole(path):
    with vesk.open(path, "n", block_size=512) as db:
        keys = {b"k%04d" % i for i in range(2000)}
        for k in keys:
            db[k] = b"short"
        seen = []
        for k in db:  # contents longer and shorter than before, as a dict allows
            db[k] = k * (3 if len(seen) % 2 else 0)
            seen.append(k)
        assert sorted(seen) == sorted(keys)
        assert all(db[k] == k * (3 if i % 2 else 0) for i, k in enumerate(seen))
        # A store that fails leaves the walk alone too.
        it = iter(db)
        next(it)
        with pytest.raises(TypeError):
            db[b"k0000"] = 5
        assert len(list(it)) == len(keys) - 1


@pytest.mark.parametrize("journal", [True, False])
def test_clear_empties_a_database_of_many_buckets(path, journal):
    with vesk.open(path, "n", block_size=512, journal=journal) as db:
        assert not db
        # clear() deletes in batches of 4096 keys, going on from the key
        # after each batch; in this set a delete moves a key of that key's
        # bucket before it, so one key is left for a second walk to find.
        for i in range(13000):
            db[b"key%07d" % i] = b"%d" % i
        assert db and len(db) == 13000
        db.clear()
        assert len(db) == 0 and not db and list(db) == [] and db.firstkey() is None
        db.clear()  # an empty one too
        db[b"after"] = b"1"
        assert dict(db.items()) == {b"after": b"1"}
    with vesk.open(path) as reader:
        assert dict(reader.items()) == {b"after": b"1"}
        with pytest.raises(vesk.error) as info:
            reader.clear()
        assert info.value.code == vesk.ERR_READER_CANT_DELETE
        assert len(reader) == 1


def test_clear_inside_a_transaction_is_rolled_back_with_it(path):
    with vesk.open(path, "n", block_size=512) as db:
        model = {b"k%d" % i: b"v" for i in range(1000)}
        db.update(model)
        with pytest.raises(KeyError):
            with db.transaction():
                db.clear()
                assert len(db) == 0
                db[b"absent"]
        assert dict(db.items()) == model and len(db) == len(model)
        with db.transaction():
            db.clear()
            db[b"only"] = b"1"
        assert dict(db.items()) == {b"only": b"1"}


@pytest.mark.parametrize("protocol", [None, 0, 5])
def test_open_shelf(path, protocol):
    record = {"name": "vesk", "sizes": [512, 1024]}
    with vesk.open_shelf(path, protocol=protocol) as shelf:  # 'c' by default: the file is created
        shelf["one"] = record
        shelf["caf\u00e9"] = (1, None)
    with vesk.open_shelf(path, "w", protocol=protocol, writeback=True) as shelf:
        shelf["one"]["sizes"].append(4096)  # kept: writeback writes it back at close
    with vesk.open_shelf(path, "r") as shelf:
        assert dict(shelf) == {"one": {"name": "vesk", "sizes": [512, 1024, 4096]}, "caf\u00e9": (1, None)}
        with pytest.raises(vesk.error) as info:
            shelf["two"] = 2
        assert info.value.code == vesk.ERR_READER_CANT_STORE
    with vesk.open(path) as db:  # keys are the str keys in UTF-8
        assert set(db) == {b"one", "caf\u00e9".encode()}
    with pytest.raises(FileNotFoundError):
        vesk.open_shelf(path.with_name("absent.db"), "r")
    with pytest.raises(ValueError):
        vesk.open_shelf(path, "x")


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
                try:
                    for _ in db:
                        pass
                except RuntimeError:  # the writers changed the keys during the walk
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
