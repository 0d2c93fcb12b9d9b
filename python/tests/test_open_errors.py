"""test_open_errors.py - vesk.open(): the flag letters and options; and
every way a call fails: absent keys, readers asked to write, locks, files
that are no database, damage, a full file system, a closed database; and
the exceptions they raise (vesk.error, the OSError subclass of the errno,
the file name).  None of them may end the interpreter."""

import errno
import os
import struct
import subprocess
import tempfile
import threading

import pytest

import vesk
from conftest import BUCKET_COUNT_OFFSET

RECORDS = {b"alpha": b"1", b"beta": b"22", b"gamma": b"333"}


def make_db(path, records=RECORDS, **options):
    with vesk.open(path, "n", **options) as db:
        for k, v in records.items():
            db[k] = v


@pytest.mark.parametrize(
    "flag, exists, outcome",
    [
        ("r", False, vesk.ERR_FILE_OPEN),
        ("w", False, vesk.ERR_FILE_OPEN),
        ("c", False, {}),
        ("n", False, {}),
        ("r", True, RECORDS),
        ("w", True, RECORDS),
        ("c", True, RECORDS),
        ("n", True, {}),
    ],
)
def test_flag_letters(path, flag, exists, outcome):
    if exists:
        make_db(path)
    if isinstance(outcome, int):
        with pytest.raises(vesk.error) as info:
            vesk.open(path, flag)
        assert info.value.code == outcome
        assert info.value.errno == errno.ENOENT and info.value.filename == str(path)
        assert not path.exists()  # 'w' never creates the file
        return
    with vesk.open(path, flag) as db:
        assert dict(db.items()) == outcome
        if flag == "r":
            for update, code in [
                (lambda: db.__setitem__(b"k", b"v"), vesk.ERR_READER_CANT_STORE),
                (lambda: db.__delitem__(b"alpha"), vesk.ERR_READER_CANT_DELETE),
                (db.reorganize, vesk.ERR_READER_CANT_REORGANIZE),
            ]:
                with pytest.raises(vesk.error) as info:
                    update()
                assert info.value.code == code
        else:
            db[b"new"] = b"record"
    expected = dict(outcome)
    if flag != "r":
        expected[b"new"] = b"record"
    with vesk.open(path) as db:
        assert dict(db.items()) == expected


@pytest.mark.parametrize("flag", ["x", "rw", "", "R", "cf"])
def test_unknown_flag_is_refused(path, flag):
    with pytest.raises(ValueError):
        vesk.open(path, flag)
    assert not path.exists()


def test_options(path, tmp_path):
    def header_block_size():
        return struct.unpack("<i", path.read_bytes()[4:8])[0]

    make_db(path, block_size=4096, sync=True, cache_size=20)
    assert header_block_size() == 4096
    with vesk.open(path, "n", block_size=100) as db:  # less than 512: the default
        assert len(db) == 0
    assert header_block_size() == 1024
    with vesk.open(path, "w", block_size=512) as db:  # an existing database keeps its own
        db[b"more"] = b"x"
    assert header_block_size() == 1024
    with pytest.raises(vesk.error) as info:
        vesk.open(tmp_path / "bad.db", "n", block_size=1000)
    assert info.value.code == vesk.ERR_BLOCK_SIZE
    with pytest.raises(TypeError):
        vesk.open(path, "r", cache_size="big")

    journal = path.with_name(path.name + "-journal")
    with vesk.open(path, "w"):
        assert journal.exists()
    assert not journal.exists()
    with vesk.open(path, "w", journal=False) as db:
        assert not journal.exists()
        db[b"no journal"] = b"still stored"
    # Without the lock, two writers may hold the file at once.
    with vesk.open(path, "w", lock=False), vesk.open(path, "w", lock=False) as second:
        assert second[b"no journal"] == b"still stored"


@pytest.mark.parametrize("flag", ["r", "w"])
def test_a_journal_that_is_not_the_librarys_own_is_refused_with_its_reason(path, flag):
    make_db(path)
    before = path.read_bytes()
    other = path.with_name("other")
    other.write_bytes(b"x" * 600)
    journal = path.with_name(path.name + "-journal")
    os.link(other, journal)
    with pytest.raises(vesk.error) as info:
        vesk.open(path, flag)
    assert info.value.code == vesk.ERR_BAD_JOURNAL
    assert str(info.value) == f'Journal refused (journal "{journal}" refused: it has 2 links): {str(path)!r}'
    assert path.read_bytes() == before
    assert other.read_bytes() == b"x" * 600


def test_errors_are_oserrors_with_a_code(path):
    assert issubclass(vesk.error, OSError)
    make_db(path)
    with vesk.open(path, "w") as db:
        with pytest.raises(KeyError):
            del db[b"absent"]
        try:
            vesk.open(path, "w")
        except OSError as e:  # what a dbm.error-style handler catches
            assert isinstance(e, vesk.error)
            assert e.code == vesk.ERR_CANT_BE_WRITER and e.errno is None
            assert e.strerror == "Can't be writer" and e.filename == str(path)
            assert str(e) == f"Can't be writer: {str(path)!r}"
        else:
            pytest.fail("a second writer was let in")


def test_locks_between_handles(path):
    make_db(path)
    with vesk.open(path, "w"):
        for flag, code in [("w", vesk.ERR_CANT_BE_WRITER), ("c", vesk.ERR_CANT_BE_WRITER), ("r", vesk.ERR_CANT_BE_READER)]:
            with pytest.raises(vesk.error) as info:
                vesk.open(path, flag)
            assert info.value.code == code
    with vesk.open(path) as first, vesk.open(path) as second:
        assert first[b"beta"] == second[b"beta"]
        with pytest.raises(vesk.error) as info:
            vesk.open(path, "w")
        assert info.value.code == vesk.ERR_CANT_BE_WRITER
    with vesk.open(path, "w") as db:  # every lock was released
        db[b"delta"] = b"4"


def test_timeout_waits_for_a_held_lock(path):
    make_db(path)
    writer = vesk.open(path, "w")
    for timeout in (None, 0, 0.05):
        with pytest.raises(vesk.error) as info:
            vesk.open(path, timeout=timeout)
        assert info.value.code == vesk.ERR_CANT_BE_READER
    releaser = threading.Timer(0.2, writer.close)
    releaser.start()
    with vesk.open(path, timeout=-1) as db:  # for ever: until the writer closes
        assert db[b"beta"] == b"22"
    releaser.join()
    with pytest.raises(vesk.error) as info:  # a refusal not of a lock comes at once
        vesk.open(path.with_name("missing.db"), timeout=-1)
    assert info.value.code == vesk.ERR_FILE_OPEN


def test_shared_readers_read_beside_a_writer(path):
    make_db(path)
    with vesk.open(path, "w", shared=True) as writer, vesk.open(path, shared=True) as reader:
        writer[b"delta"] = b"4"
        assert reader[b"delta"] == b"4"
        with writer.transaction():
            writer[b"epsilon"] = b"5"
            assert b"epsilon" not in reader  # not before the commit
        assert reader[b"epsilon"] == b"5"
        with pytest.raises(vesk.error) as info:  # a classic reader is kept out
            vesk.open(path)
        assert info.value.code == vesk.ERR_CANT_BE_READER
    assert not path.with_name(path.name + "-shared").exists()


@pytest.mark.parametrize(
    "content, codes",
    [
        (b"this is not a database\n" * 100, {"r": vesk.ERR_BAD_MAGIC, "w": vesk.ERR_BAD_MAGIC}),
        (b"short", {"r": vesk.ERR_FILE_READ, "c": vesk.ERR_FILE_READ}),
        (b"", {"r": vesk.ERR_EMPTY_DATABASE}),
    ],
)
def test_a_file_that_is_not_a_database(path, content, codes):
    path.write_bytes(content)
    for flag, code in codes.items():
        with pytest.raises(vesk.error) as info:
            vesk.open(path, flag)
        assert info.value.code == code
        assert path.read_bytes() == content


def cut_short(path):
    make_db(path)
    os.truncate(path, 1500)  # the header block whole, the first bucket (at 2048) gone


def unreadable(path):
    make_db(path)
    os.chmod(path, 0)


@pytest.mark.parametrize(
    "setup, flags, builtin, err, message",
    [
        (lambda p: None, "rw", FileNotFoundError, errno.ENOENT, "No such file or directory"),
        (lambda p: p.mkdir(), "rwcn", IsADirectoryError, errno.EISDIR, "Is a directory"),
        (unreadable, "rw", PermissionError, errno.EACCES, "Permission denied"),
        (lambda p: p.write_text("a line of text\n" * 100), "rwc", None, None,
         "not a vesk database (no vesk magic number at its start)"),
        (lambda p: p.write_bytes(b"ab"), "rw", None, None, "not a vesk database (no vesk magic number at its start)"),
        (lambda p: p.write_bytes(b""), "r", None, None, "empty file: not a vesk database"),
        (cut_short, "rw", None, None, "File read error (the file is shorter than its header says"),
    ],
    ids=["missing", "directory", "unreadable", "text", "short", "empty", "cut short"],
)
def test_open_errors_are_the_oserror_of_their_errno_and_name_the_file(path, setup, flags, builtin, err, message):
    if builtin is PermissionError and os.geteuid() == 0:
        pytest.skip("the superuser reads files without permission")
    setup(path)
    for flag in flags:
        with pytest.raises(vesk.error) as info:
            vesk.open(path, flag)
        e = info.value
        assert isinstance(e, builtin or OSError) and e.errno == err and e.code is not None
        assert e.filename == str(path) and message in e.strerror
        assert str(e) == (f"[Errno {err}] " if err else "") + f"{e.strerror}: {str(path)!r}"
        try:  # what a handler of the builtin's class catches
            raise e
        except (builtin or vesk.error):
            pass


def test_error_classes_are_vesk_errors_and_the_builtins():
    for name, builtin in [("FileNotFoundError", FileNotFoundError), ("PermissionError", PermissionError),
                          ("IsADirectoryError", IsADirectoryError), ("FileExistsError", FileExistsError),
                          ("NotADirectoryError", NotADirectoryError)]:
        cls = getattr(vesk, name)
        assert issubclass(cls, vesk.error) and issubclass(cls, builtin) and cls.__module__ == "vesk"
        assert name not in vesk.__all__  # from vesk import * keeps the builtins
    namespace = {}
    exec("from vesk import *", namespace)
    assert "FileNotFoundError" not in namespace and namespace["open_shelf"] is vesk.open_shelf


@pytest.mark.parametrize("flag", ["r", "w"])
def test_a_damaged_bucket_raises_and_fails_the_handle(path, flag):
    make_db(path, block_size=1024)
    with open(path, "r+b") as f:  # a count of occupied slots past the bucket's 48
        f.seek(2 * 1024 + BUCKET_COUNT_OFFSET)
        assert struct.unpack("<i", f.read(4)) == (len(RECORDS),)
        f.seek(2 * 1024 + BUCKET_COUNT_OFFSET)
        f.write(struct.pack("<i", 1000))
    db = vesk.open(path, flag)
    with pytest.raises(vesk.error) as info:
        db[b"alpha"]
    assert info.value.code == vesk.ERR_DAMAGED and str(info.value) == f"Database damaged: {str(path)!r}"
    # The handle is failed: every call is refused with the same code.
    for call in [lambda: b"alpha" in db, lambda: len(db), lambda: bool(db), db.firstkey, db.sync,
                 lambda: db.get(b"beta"), db.clear]:
        with pytest.raises(vesk.error) as info:
            call()
        assert info.value.code == vesk.ERR_DAMAGED
    db.close()
    assert db.closed


@pytest.fixture
def small_fs():
    """A 1 MiB tmpfs, where the machine lets this process mount one."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    where = tempfile.mkdtemp(prefix="vesk-full-")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", where], capture_output=True)
    if mounted.returncode != 0:
        os.rmdir(where)
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.decode(errors='replace').strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", where], check=True)
        os.rmdir(where)


def test_a_full_file_system_raises_and_loses_nothing(small_fs):
    path = os.path.join(small_fs, "full.db")
    stored = {}
    db = vesk.open(path, "n")
    with pytest.raises(vesk.error) as info:
        for i in range(100000):
            k, v = b"key%06d" % i, bytes([i % 251]) * 500
            db[k] = v
            stored[k] = v
    assert info.value.code == vesk.ERR_IO
    assert info.value.errno == errno.ENOSPC and info.value.filename == path
    assert len(stored) > 100
    with pytest.raises(vesk.error) as again:  # the handle is failed
        db[b"key000000"]
    assert again.value.code == vesk.ERR_IO and again.value.errno == errno.ENOSPC
    db.close()
    # The failed store was undone: the file holds every store before it.
    with vesk.open(path) as reader:
        assert dict(reader.items()) == stored


def test_a_closed_database_refuses_every_call(path):
    db = vesk.open(path, "n")
    db[b"k"] = b"v"
    it = iter(db)
    db.close()
    db.close()  # closing again does nothing
    assert db.closed and "closed" in repr(db)
    calls = [
        lambda: db[b"k"],
        lambda: db.__setitem__(b"k", b"v"),
        lambda: db.__delitem__(b"k"),
        lambda: b"k" in db,
        lambda: len(db),
        lambda: next(it),
        lambda: db.get(b"k"),
        db.firstkey,
        lambda: db.nextkey(b"k"),
        db.reorganize,
        db.sync,
        lambda: db.transaction().__enter__(),
        db.__enter__,
    ]
    for call in calls:
        with pytest.raises(vesk.error) as info:
            call()
        assert info.value.code is None
    with pytest.raises(TypeError):
        vesk.Database()
