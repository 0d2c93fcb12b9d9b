"""test_transactions.py - db.transaction(): commit, rollback on an
exception, the refusals, close() inside one, and a process that dies in
the middle of one."""

import subprocess
import sys
import textwrap

import pytest

import vesk

BEFORE = {b"keep%03d" % i: b"v%d" % i for i in range(50)}


@pytest.fixture
def db_path(path):
    with vesk.open(path, "n") as db:
        for k, v in BEFORE.items():
            db[k] = v
    return path


def updates(db):
    """Enough bytes (over 1 MiB) that the transaction writes part of them early."""
    for i in range(3000):
        db[b"new%05d" % i] = bytes([i % 256]) * 500
    for k in list(BEFORE)[:10]:
        del db[k]
    db[b"keep049"] = b"replaced"


def test_commit_writes_what_the_updates_one_by_one_write(db_path, tmp_path):
    plain = tmp_path / "plain.db"
    plain.write_bytes(db_path.read_bytes())
    with vesk.open(plain, "w") as db:
        updates(db)
    with vesk.open(db_path, "w") as db:
        with db.transaction() as inside:
            assert inside is db
            updates(db)
            assert db[b"keep049"] == b"replaced" and b"keep000" not in db  # the handle sees them
    assert db_path.read_bytes() == plain.read_bytes()


def test_an_exception_rolls_back_and_goes_on(db_path):
    before = db_path.read_bytes()
    with vesk.open(db_path, "w") as db:
        with pytest.raises(ZeroDivisionError):
            with db.transaction():
                updates(db)
                1 / 0
        assert dict(db.items()) == BEFORE
        db[b"after"] = b"the handle goes on"
        del db[b"after"]
    with vesk.open(db_path) as db:
        assert dict(db.items()) == BEFORE
    with vesk.open(db_path, "w") as db:
        tx = db.transaction()
        with pytest.raises(KeyError):
            with tx:
                db[b"in tx"] = b"1"
                del db[b"absent"]
        with tx:  # the object begins a new transaction each time
            db[b"second"] = b"2"
    with vesk.open(db_path) as db:
        assert b"in tx" not in db and db[b"second"] == b"2"
        assert len(db) == len(BEFORE) + 1
    assert db_path.read_bytes() != before


@pytest.mark.parametrize(
    "options, code",
    [
        ({"flag": "r"}, vesk.ERR_NOT_WRITER),
        ({"flag": "w", "journal": False}, vesk.ERR_NO_JOURNAL),
    ],
)
def test_handles_that_cannot_have_transactions(db_path, options, code):
    with vesk.open(db_path, **options) as db:
        with pytest.raises(vesk.error) as info:
            with db.transaction():
                pytest.fail("the block ran")
        assert info.value.code == code


def test_no_nesting_and_no_rebuild_inside(db_path):
    with vesk.open(db_path, "w") as db:
        with db.transaction():
            db[b"outer"] = b"1"
            for call in (lambda: db.transaction().__enter__(), db.reorganize):
                with pytest.raises(vesk.error) as info:
                    call()
                assert info.value.code == vesk.ERR_TX_OPEN
        assert db[b"outer"] == b"1"


def test_close_inside_rolls_back(db_path):
    db = vesk.open(db_path, "w")
    with pytest.raises(vesk.error) as info:  # the block ended well, but nothing was committed
        with db.transaction():
            db[b"lost"] = b"1"
            db.close()
    assert info.value.code is None
    db = vesk.open(db_path, "w")
    with pytest.raises(RuntimeError):  # an exception goes on as it is
        with db.transaction():
            db[b"lost"] = b"1"
            db.close()
            raise RuntimeError
    with vesk.open(db_path) as db:
        assert dict(db.items()) == BEFORE


def test_a_crash_inside_leaves_the_state_at_the_beginning(db_path):
    child = textwrap.dedent(
        f"""
        import os, vesk
        db = vesk.open({str(db_path)!r}, "w")
        with db.transaction():
            for i in range(3000):
                db[b"new%05d" % i] = bytes(500)
            del db[b"keep000"]
            os._exit(7)
        """
    )
    assert subprocess.run([sys.executable, "-c", child]).returncode == 7
    with vesk.open(db_path, "w") as db:  # the writer rolls the journal back
        assert dict(db.items()) == BEFORE
