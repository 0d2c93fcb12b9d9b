"""test_stubs.py - vesk.pyi names what the module has: every public name,
and every method the C part of Database and Transaction defines; and each
of them has its docstring."""

import ast
from pathlib import Path

import vesk

STUB = Path(__file__).resolve().parents[1] / "vesk.pyi"


def stub_names():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    top, classes = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            top.add(node.name)
            classes[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            top.add(node.target.id)
    return {n for n in top if not n.startswith("_") or n == "__version__"}, classes


def test_stub_matches_module():
    top, classes = stub_names()
    public = {n for n in dir(vesk) if not n.startswith("_")} | {"__version__"}
    assert top == public
    base = vesk.Database.__mro__[1]  # the C part, before MutableMapping
    defined = {n for n in vars(base) if not n.startswith("_") or n in (
        "__getitem__", "__setitem__", "__delitem__", "__contains__", "__iter__", "__len__", "__bool__",
        "__enter__", "__exit__")}
    assert classes["Database"] == defined
    assert classes["Transaction"] == {n for n in vars(vesk.Transaction) if n in ("__enter__", "__exit__")}


def test_every_public_name_has_a_docstring():
    """help(vesk) is the manual: no public function, class or method without its text."""
    base = vesk.Database.__mro__[1]
    named = [(n, getattr(vesk, n)) for n in dir(vesk) if not n.startswith("_") and not n.startswith("ERR_")]
    named += [(f"Database.{n}", v) for n, v in vars(base).items() if v is not None and not isinstance(v, str)]
    named += [(f"Transaction.{n}", v) for n, v in vars(vesk.Transaction).items() if n in ("__enter__", "__exit__")]
    undocumented = [n for n, v in named if not isinstance(v, str) and not (getattr(v, "__doc__", None) or "").strip()]
    assert undocumented == []
