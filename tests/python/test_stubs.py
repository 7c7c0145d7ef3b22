"""The type stubs shipped in the wheel (ondrel-stubs/__init__.pyi) against the built module.

stubtest checks that the stubs and the module have the same members of the
same kinds (static methods, properties with setters, methods). It cannot see
the parameters of compiled functions, so a second check compares every stub
signature with the signature line the binding library writes into each
member's docstring. A third runs mypy on a small program, to show that a type
checker finds the installed stubs at all.
"""

from __future__ import annotations

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import ondrel

STUB = Path(ondrel.__file__).resolve().parent / "ondrel-stubs" / "__init__.pyi"
ALLOWLIST = Path(__file__).resolve().parent / "stubtest_allowlist.txt"

# The binding library's spelling of a parameter type, and the stub's.
PARAM_TYPES = {
    "typing.SupportsIndex": "SupportsIndex",
    "typing.SupportsFloat | typing.SupportsIndex": "SupportsFloat | SupportsIndex",
    "collections.abc.Sequence[typing.SupportsIndex]": "_Integers",
    "collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]": "_Numbers",
    "ondrel.Tensor": "Tensor",
}


def run_tool(args: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, "MYPY_CACHE_DIR": str(cwd / ".mypy_cache")}
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=300, check=False
    )


def test_the_wheel_installs_the_stubs() -> None:
    assert STUB.is_file(), f"{STUB} is missing: the build does not install ondrel-stubs/__init__.pyi"


def test_stubtest_passes(tmp_path: Path) -> None:
    res = run_tool(["mypy.stubtest", "ondrel", "--allowlist", str(ALLOWLIST)], tmp_path)
    assert res.returncode == 0, res.stdout + res.stderr


def stub_functions() -> dict[str, ast.FunctionDef]:
    """Every function of the stub by its dotted name; a property's setter is '<name>.setter'."""
    tree = ast.parse(STUB.read_text())
    found: dict[str, ast.FunctionDef] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    setter = any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in item.decorator_list)
                    found[f"{node.name}.{item.name}" + (".setter" if setter else "")] = item
    return found


def runtime_signature(obj: object, receiver: str | None) -> tuple[list[str], str]:
    """Parameter types and result type from the signature line of a binding docstring.

    `receiver` names the leading parameter that stands for the tensor itself
    ("self" for methods, "arg0" for property accessors); it is left out.
    """
    line = (getattr(obj, "__doc__", None) or "").strip().splitlines()[0]
    m = re.fullmatch(r"\w*\((.*)\) -> (.+)", line)
    assert m, f"unexpected signature line {line!r}"
    params = [p.split(": ", 1) for p in re.split(r", (?=\w+: )", m[1]) if p]
    if receiver is not None:
        assert params[0] == [receiver, "ondrel.Tensor"], line
        params = params[1:]
    return [t for _, t in params], m[2].replace("ondrel.", "")


def runtime_members() -> dict[str, tuple[list[str], str]]:
    T = ondrel.Tensor
    members = {"embedding_concat": runtime_signature(ondrel.embedding_concat, None)}
    for name, obj in vars(T).items():
        if isinstance(obj, property):
            members[f"Tensor.{name}"] = runtime_signature(obj.fget, "arg0")
            members[f"Tensor.{name}.setter"] = runtime_signature(obj.fset, "arg0")
        elif isinstance(obj, staticmethod):
            members[f"Tensor.{name}"] = runtime_signature(getattr(T, name), None)
        elif not name.startswith("_") or name in {"__add__", "__matmul__", "__repr__"}:
            members[f"Tensor.{name}"] = runtime_signature(obj, "self")
    return members


RUNTIME = runtime_members()


@pytest.mark.parametrize("name", sorted(RUNTIME))
def test_stub_signature_matches_the_module(name: str) -> None:
    stubs = stub_functions()
    assert name in stubs, f"{name} is missing from the stub"
    fn = stubs[name]
    receiver = 0 if "." not in name or _is_static(fn) else 1
    assert not fn.args.args and not fn.args.kwonlyargs, f"{name}: every parameter must be positional-only"
    stub_params = [ast.unparse(a.annotation) for a in fn.args.posonlyargs[receiver:] if a.annotation]
    assert len(stub_params) == len(fn.args.posonlyargs) - receiver, f"{name}: unannotated parameter"
    params, result = RUNTIME[name]
    assert stub_params == [PARAM_TYPES.get(p, p) for p in params]
    assert ast.unparse(fn.returns) == result


def _is_static(fn: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in fn.decorator_list)


MYPY_PROGRAM = """
import ondrel

t = ondrel.Tensor.zeros(2, 3)
loss = (ondrel.embedding_concat(t, [0, 1], 2) @ ondrel.Tensor.randn(6, 4)).tanh().cross_entropy([0])
reveal_type(t.data)
reveal_type(t.shape)
reveal_type(loss.backward())
t.data = (1, 2.5)
ondrel.Tensor.zeros(2.0, 3)
t.matmul(other=t)
t.sgd_step("0.1")
"""


def test_mypy_uses_the_installed_stubs(tmp_path: Path) -> None:
    (tmp_path / "prog.py").write_text(MYPY_PROGRAM)
    res = run_tool(["mypy", "--strict", "--no-incremental", "--show-error-codes", "prog.py"], tmp_path)
    out = res.stdout.replace("builtins.", "")
    assert 'Revealed type is "list[float]"' in out, out
    assert 'Revealed type is "list[int]"' in out, out
    assert 'Revealed type is "None"' in out, out
    errors = re.findall(r"^prog\.py:(\d+): error: .*\[([\w-]+)\]$", out, re.MULTILINE)
    assert errors == [("10", "arg-type"), ("11", "call-arg"), ("12", "arg-type")], out


# What the arguments take, as the stubs type them: each line is run on its own
# line of a program, with whether mypy must accept it (the module takes it at
# run time) or refuse it (the module raises TypeError). The same lines run
# against the module too, so the stubs stay as wide as it is, and no wider.
HEAD = ["import array", "from fractions import Fraction", "import numpy as np", "import ondrel"]
LIST_ARGUMENT_LINES = [
    ("t.data = [1, 2.5]", True),
    ("t.data = (1.0, 2.0)", True),
    ("t.data = range(3)", True),
    ("t.data = np.zeros(3)", True),
    ("t.data = {1.0, 2.0}", True),
    ("t.data = (v for v in [1.0])", True),
    ("t.data = map(float, '12')", True),
    ("t.data = {'a': 1.0}.values()", True),
    ("t.grad = array.array('d', [1.0])", True),
    ("t.shape = np.array([2, 3])", True),
    ("t.shape = {2: 'a'}.keys()", True),
    ("t.cross_entropy(np.arange(2))", True),
    ("ondrel.embedding_concat(t, [0, 1], 2)", True),
    ("t.data = iter([1.0])", False),
    ("t.grad = reversed([1.0])", False),
    ("t.data = '12'", False),
    ("t.data = 1.0", False),
    ("t.shape = [2.0, 3.0]", False),
    ("t.cross_entropy(iter([0]))", False),
    ("ondrel.embedding_concat(t, [0.5], 1)", False),
]
# The scalar arguments take any integer or number with the conversion
# (numpy's scalars, a Fraction as a step size), and the class is never
# called.
SCALAR_ARGUMENT_LINES = [
    ("ondrel.Tensor.zeros(np.int64(2), 3)", True),
    ("ondrel.Tensor.randn(2, np.int32(3))", True),
    ("ondrel.embedding_concat(t, [0, 1], np.int64(2))", True),
    ("t.sgd_step(Fraction(1, 10))", True),
    ("t.sgd_step(np.float32(0.1))", True),
    ("t.sgd_step(1)", True),
    ("ondrel.Tensor()", False),
    ("ondrel.Tensor(2, 3)", False),
    ("ondrel.Tensor.zeros(2.0, 3)", False),
    ("ondrel.embedding_concat(t, [0, 1], 2.0)", False),
    ("t.sgd_step('0.1')", False),
]
ARGUMENT_TABLES = {"list": LIST_ARGUMENT_LINES, "scalar": SCALAR_ARGUMENT_LINES}


@pytest.mark.parametrize("table", list(ARGUMENT_TABLES))
def test_mypy_refuses_what_the_module_refuses(tmp_path: Path, table: str) -> None:
    rows = ARGUMENT_TABLES[table]
    lines = [*HEAD, "t = ondrel.Tensor.zeros(2, 3)"] + [line for line, _ in rows]
    (tmp_path / "prog.py").write_text("\n".join(lines) + "\n")
    res = run_tool(["mypy", "--strict", "--no-incremental", "prog.py"], tmp_path)
    flagged = {int(n) for n in re.findall(r"^prog\.py:(\d+): error:", res.stdout, re.MULTILINE)}
    expected = {len(lines) - len(rows) + i + 1 for i, (_, accepted) in enumerate(rows) if not accepted}
    assert flagged == expected, res.stdout


@pytest.mark.parametrize(("line", "accepted"), LIST_ARGUMENT_LINES + SCALAR_ARGUMENT_LINES)
def test_the_module_takes_what_the_stubs_take(line: str, accepted: bool) -> None:
    scope: dict[str, object] = {}
    exec("\n".join(HEAD), scope)
    exec("t = ondrel.Tensor.zeros(2, 3)", scope)
    if accepted:
        exec(line, scope)
    else:
        with pytest.raises(TypeError):
            exec(line, scope)
