"""test_vesktool.py - files written from Python read by vesktool (the
library's own command-line tool, built by CMake) and the reverse, and the
whole-file locks between this process and the tool's."""

import random
import subprocess

import vesk


def tool(vesktool, *args, check=True):
    result = subprocess.run([vesktool, *map(str, args)], capture_output=True)
    if check and result.returncode != 0:
        raise AssertionError(f"vesktool {args}: status {result.returncode}: {result.stderr.decode(errors='replace')}")
    return result


def test_python_writes_vesktool_reads(path, vesktool):
    rng = random.Random(7)
    model = {}
    with vesk.open(path, "n", block_size=512) as db:
        for i in range(1500):
            k = rng.randbytes(rng.randint(1, 24))
            v = rng.randbytes(rng.choice([0, 5, 100, 2000]))
            db[k] = v
            model[k] = v
        for k in rng.sample(sorted(model), 300):
            del db[k]
            del model[k]
        db.reorganize()
        db[b"after rebuild"] = b"\x00\x01"
        model[b"after rebuild"] = b"\x00\x01"
    verify = tool(vesktool, "verify", path).stdout.decode()
    assert f"sound: {len(model)} records" in verify
    assert tool(vesktool, "count", path).stdout.split() == [str(len(model)).encode()]
    listed = tool(vesktool, "list", "-x", path).stdout.decode().split()
    assert sorted(bytes.fromhex(h) for h in listed) == sorted(model)
    for k in rng.sample(sorted(model), 30):
        assert tool(vesktool, "fetch", "-x", path, k.hex()).stdout.decode().strip() == model[k].hex()


def test_vesktool_writes_python_reads(path, vesktool):
    tool(vesktool, "create", "-b", 512, path)
    expected = {b"plain": b"text", b"\x00\xff": b"", b"k" * 300: b"\x01" * 4000}
    for k, v in expected.items():
        tool(vesktool, "store", "-x", path, k.hex(), v.hex())
    tool(vesktool, "store", path, "gone", "soon")
    tool(vesktool, "delete", path, "gone")
    with vesk.open(path) as db:
        assert dict(db.items()) == expected
    with vesk.open(path, "w") as db:  # and back: the tool reads what Python changed
        db[b"plain"] = b"changed"
    assert tool(vesktool, "fetch", path, "plain").stdout == b"changed"


def test_locks_hold_against_another_process(path, vesktool):
    with vesk.open(path, "n") as db:
        db[b"k"] = b"v"
        refused = tool(vesktool, "count", path, check=False)
        assert refused.returncode == 3 and b"Can't be reader" in refused.stderr
    with vesk.open(path):
        assert tool(vesktool, "count", path).stdout.split() == [b"1"]  # readers share the file
        refused = tool(vesktool, "store", path, "k2", "v2", check=False)
        assert refused.returncode == 3 and b"Can't be writer" in refused.stderr
