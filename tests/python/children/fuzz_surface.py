"""Random call sequences over the whole Python surface of ondrel.

A Hypothesis state machine creates tensors with random (often extreme)
arguments, replaces their lists with random values, wrong types and wrong
lengths, and calls every member on well-formed tensors, on broken ones, on
None, on junk and on objects made by Tensor.__new__ without a factory, with
backward, zero_grad and sgd_step in any order; it also pickles (every
protocol) and copies them. The only outcomes it accepts
are a result or one of the exceptions the library documents: TypeError,
ValueError and IndexError (the library's own messages start with the name of
the operation), MemoryError, and RuntimeError with the one message of its
own. Successful calls are checked where the expected result is cheap to state.

Run as a script (test_fuzz.py does so) in an interpreter of its own, so that
a crash ends only this process. Before each call the step is appended, as a
line of Python, to the log file given with --log; the log restarts with every
example, so after a crash it holds the calls that led to it, the fatal one
last. When every example passed it prints how many ran, per rule how the
calls ended, and how many calls each public member got (the list in
tests/python/members.py); a member that no call reached fails the run.
"""

from __future__ import annotations

import argparse
import copy
import faulthandler
import math
import pickle
import sys
import time
from collections import Counter
from pathlib import Path

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, consumes, multiple, rule, run_state_machine_as_test

import ondrel
from ondrel import Tensor, embedding_concat

# The helpers shared with the tests, one directory up.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from helpers import same_bits
from members import MEMBERS, OPERATIONS, misplaced_calls

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)

# The fuzzer never asks the library for a tensor larger than this: a valid
# request for two billion doubles is not a fault, only slow (or fatal under
# the sanitizer's allocator, which aborts instead of throwing bad_alloc).
LIMIT = 1 << 14

DOCUMENTED_RUNTIME_ERRORS = {"Indices size must be divisible by block_size"}
# pybind11's refusal of an object made by Tensor.__new__, which holds no tensor.
UNINITIALISED_PREFIX = "Unable to cast from non-held to held instance"


class Sub(Tensor):
    """A Python subclass: it cannot be instantiated, but __new__ works."""


class Junk:
    """Something passed where a tensor, a number or a list is expected."""

    def __init__(self, text: str, make) -> None:
        self.text = text
        self.make = make

    def __repr__(self) -> str:
        return self.text


NOT_TENSORS = [
    Junk("None", lambda: None),
    Junk("Tensor.__new__(Tensor)", lambda: Tensor.__new__(Tensor)),
    Junk("Sub.__new__(Sub)", lambda: Sub.__new__(Sub)),
    Junk("3", lambda: 3),
    Junk("2.5", lambda: 2.5),
    Junk("'t'", lambda: "t"),
    Junk("[1.0]", lambda: [1.0]),
    Junk("object()", object),
]

EXTREME_INTS = [
    0, 1, -1, 2, -2, 46340, 46341, -46341, 65536, -65536, INT32_MAX, INT32_MIN, INT32_MAX + 1,
    INT32_MIN - 1, 2**32, 2**63 - 1, -(2**63), 2**64, 10**30,
]  # fmt: skip
small_ints = st.integers(-3, 6)
ints = st.one_of(small_ints, small_ints, st.sampled_from(EXTREME_INTS), st.integers())
not_ints = st.sampled_from([2.0, True, "3", None, float("nan"), [1]])
int_args = st.one_of(ints, ints, ints, not_ints)
doubles = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-5, 5),
    st.sampled_from([-0.0, 1e308, -1e308, 5e-324, 2**1100]),
)
# Lists of every kind a property or an index argument may be offered.
BAD_SEQUENCES = ["abc", b"ab", None, {1: 2.0}, [1.0, "2"], [None], 3.5, object()]
double_lists = st.one_of(
    st.lists(doubles, max_size=12),
    st.lists(doubles, max_size=12).map(tuple),
    st.sampled_from(BAD_SEQUENCES),
    st.integers(0, 6).map(range),
)
int_lists = st.one_of(
    st.lists(st.one_of(small_ints, small_ints, st.sampled_from(EXTREME_INTS)), max_size=12),
    st.lists(ints, max_size=4),
    st.sampled_from(BAD_SEQUENCES + [[1.5], [2**40]]),
)
# Index lists and block sizes that are often valid, so embedding_concat and
# cross_entropy get past their checks.
near_indices = st.one_of(st.lists(st.integers(-1, 5), max_size=12), st.lists(st.integers(0, 2), max_size=8), int_lists)
block_sizes = st.one_of(st.integers(-1, 4), st.integers(1, 3), int_args)
learning_rates = st.one_of(doubles, st.sampled_from(["0.1", None, [0.1], 10**400]))


def real(x) -> bool:
    """A Tensor object that holds a tensor (not one made by __new__ alone)."""
    if not isinstance(x, Tensor):
        return False
    try:
        _ = x.shape
    except TypeError:
        return False
    return True


def well_formed(t) -> bool:
    if not real(t):
        return False
    shape = t.shape
    return len(shape) == 2 and shape[0] * shape[1] == len(t.data)


def allocates_too_much(count: int) -> bool:
    """A request the library would accept but the fuzzer cannot afford."""
    return LIMIT < count <= INT32_MAX


class Log:
    """The calls of the current example, one line each, on disk as they happen."""

    def __init__(self, path: str | None) -> None:
        self.path = path
        self.file = None

    def restart(self, example: int) -> None:
        if self.path is None:
            return
        if self.file is not None:
            self.file.close()
        self.file = open(self.path, "w", buffering=1)  # line-buffered: a crash loses nothing
        self.file.write(f"# example {example}\n")

    def write(self, line: str) -> None:
        if self.file is not None:
            self.file.write(line + "\n")


LOG = Log(None)
STATS = Counter()  # examples run
OUTCOMES = Counter()  # (rule, "result" or exception name) -> calls
CALLED = Counter()  # public member -> calls made of it with tensors (junk in place of a tensor does not count)


# Member calls with a non-tensor x (and a real tensor t), named "member-slot":
# every call of members.MISPLACED, and three that are not a member's slot
# (the factories' keywords, the constructor of the class and of a subclass).
# Each is a text template and the call.
MISUSES = {
    **{key: (m.text, m.call) for key, m in misplaced_calls().items()},
    "factory-keywords": ("Tensor.randn(rows=1, cols=1)", lambda x, t: Tensor.randn(rows=1, cols=1)),
    "constructor": ("Tensor({x})", lambda x, t: Tensor(x)),
    "subclass-constructor": ("Sub()", lambda x, t: Sub()),
}
# Every pickle protocol and both copies: text template, call.
COPIES = {
    **{
        f"pickle-{p}": (f"pickle.dumps({{x}}, {p})", lambda x, p=p: pickle.dumps(x, p))
        for p in range(pickle.HIGHEST_PROTOCOL + 1)
    },
    "copy": ("copy.copy({x})", copy.copy),
    "deepcopy": ("copy.deepcopy({x})", copy.deepcopy),
}
# Slots where some of the junk is in fact a valid argument.
ACCEPTS = {key: m.accepts for key, m in misplaced_calls().items() if m.accepts}


class Surface(RuleBasedStateMachine):
    tensors = Bundle("tensors")

    def __init__(self) -> None:
        super().__init__()
        STATS["examples"] += 1
        LOG.restart(STATS["examples"])
        self.names: dict[int, str] = {}
        self.made = 0  # tensors named so far: t0, t1, ...

    # -- naming and calling ------------------------------------------------

    def adopt(self, t: Tensor) -> Tensor:
        self.names[id(t)] = f"t{self.made}"
        self.made += 1
        return t

    def name(self, x) -> str:
        return self.names[id(x)] if isinstance(x, Tensor) else repr(x)

    def call(self, text: str, fn, ops: tuple[str, ...] = (), *, member: str | None):
        """Runs one call; returns (True, result), or (False, None) for a refusal
        the library documents. Anything else propagates and fails the example.
        `ops` names the operations whose messages a ValueError or IndexError
        may carry; `member` is the public member the call exercises, counted
        so that a run can tell which members it never reached."""
        LOG.write(text)
        if member is not None:
            CALLED[member] += 1
        rule_name = sys._getframe(1).f_code.co_name
        try:
            result = fn()
        except RuntimeError as e:
            assert str(e) in DOCUMENTED_RUNTIME_ERRORS or str(e).startswith(UNINITIALISED_PREFIX), (
                f"{text}: undocumented RuntimeError: {e}"
            )
            OUTCOMES[rule_name, "RuntimeError"] += 1
            return False, None
        except (ValueError, IndexError) as e:
            assert ops and str(e).startswith(tuple(op + ":" for op in ops)), (
                f"{text}: {type(e).__name__} without the operation's name: {e}"
            )
            OUTCOMES[rule_name, type(e).__name__] += 1
            return False, None
        except (TypeError, MemoryError) as e:
            OUTCOMES[rule_name, type(e).__name__] += 1
            return False, None
        OUTCOMES[rule_name, "result"] += 1
        return True, result

    def check_new(self, r, shape: list[int]) -> None:
        assert type(r) is Tensor, r
        assert r.shape == shape, (r.shape, shape)
        n = shape[0] * shape[1]
        assert len(r.data) == n and r.grad == [0.0] * n

    # -- factories -----------------------------------------------------------

    @rule(
        target=tensors,
        which=st.sampled_from(["zeros", "randn"]),
        rows=int_args,
        cols=int_args,
        on_instance=st.booleans(),
    )
    def factory(self, which, rows, cols, on_instance):
        if isinstance(rows, int) and isinstance(cols, int) and allocates_too_much(rows * cols):
            return multiple()
        receiver = Tensor.zeros(1, 1) if on_instance else Tensor
        ok, t = self.call(
            f"t{self.made} = {'Tensor.zeros(1, 1)' if on_instance else 'Tensor'}.{which}({rows!r}, {cols!r})",
            lambda: getattr(receiver, which)(rows, cols),
            (which,),
            member=which,
        )
        if not ok:
            return multiple()
        self.check_new(t, [int(rows), int(cols)])
        if which == "randn":
            assert same_bits(t.data, Tensor.randn(rows, cols).data)  # restarts its generator every call
        return self.adopt(t)

    @rule(target=tensors, data=st.data())
    def small(self, data):
        """A small well-formed tensor with values, so that operations go through."""
        rows = data.draw(st.integers(0, 4), label="rows")
        cols = data.draw(st.integers(0, 4), label="cols")
        values = data.draw(st.lists(st.floats(-4, 4), min_size=rows * cols, max_size=rows * cols), label="values")
        LOG.write(f"t{self.made} = Tensor.zeros({rows}, {cols}); t{self.made}.data = {values!r}")
        t = Tensor.zeros(rows, cols)
        t.data = values
        return self.adopt(t)

    # -- list properties -------------------------------------------------------

    @rule(t=tensors, field=st.sampled_from(["data", "grad"]), values=double_lists)
    def assign_values(self, t, field, values):
        before = getattr(t, field)
        ok, _ = self.call(f"{self.name(t)}.{field} = {values!r}", lambda: setattr(t, field, values), member=field)
        if ok:
            assert same_bits(getattr(t, field), [float(v) for v in values])
        else:
            assert same_bits(getattr(t, field), before), "a refused assignment changed the list"

    @rule(t=tensors, field=st.sampled_from(["data", "grad"]), data=st.data())
    def fill_to_shape(self, t, field, data):
        """Values of exactly the length the shape asks for, so operations run."""
        n = math.prod(t.shape)
        if not 0 <= n <= LIMIT:
            return
        pattern = data.draw(st.lists(st.floats(), min_size=1, max_size=4), label="pattern")
        LOG.write(f"{self.name(t)}.{field} = ({pattern!r} * {n})[:{n}]")
        setattr(t, field, [pattern[i % len(pattern)] for i in range(n)])

    @rule(t=tensors, shape=int_lists)
    def assign_shape(self, t, shape):
        ok, _ = self.call(f"{self.name(t)}.shape = {shape!r}", lambda: setattr(t, "shape", shape), member="shape")
        if ok:
            assert t.shape == list(shape)

    @rule(t=tensors, data=st.data())
    def reshape(self, t, data):
        """A shape consistent with the values, negative pairs and zeros included."""
        n = len(t.data)
        if n == 0:
            options = [[0, c] for c in (-3, 0, 5, INT32_MAX, INT32_MIN)] + [[r, 0] for r in (7, INT32_MIN)]
        else:
            options = [[d, n // d] for d in range(1, n + 1) if n % d == 0]
            options += [[-a, -b] for a, b in options]
        shape = data.draw(st.sampled_from(options), label="shape")
        LOG.write(f"{self.name(t)}.shape = {shape!r}")
        t.shape = shape

    @rule(t=tensors)
    def read(self, t):
        n = self.name(t)
        ok, text = self.call(f"repr({n})", lambda: repr(t), member="__repr__")
        assert ok and text == str(t) and text.startswith("Tensor(")
        for text, fn in [
            (f"del {n}.data", lambda: delattr(t, "data")),
            (f"{n}.extra = 1", lambda: setattr(t, "extra", 1)),
        ]:
            LOG.write(text)
            try:
                fn()
            except AttributeError:
                continue
            raise AssertionError(f"{text} succeeded")

    @rule(t=tensors, how=st.sampled_from(sorted(COPIES)), uninitialised=st.booleans())
    def pickle_or_copy(self, t, how, uninitialised):
        """Refused with TypeError, on a tensor or on an object that holds none."""
        x = Tensor.__new__(Tensor) if uninitialised else t
        template, fn = COPIES[how]
        text = template.format(x="Tensor.__new__(Tensor)" if uninitialised else self.name(t))
        ok, _ = self.call(text, lambda: fn(x), member="__reduce__")
        assert not ok, f"{text} succeeded"

    # -- operations --------------------------------------------------------------

    @rule(
        target=tensors,
        op=st.sampled_from(["add", "matmul"]),
        form=st.sampled_from(["method", "operator", "dunder", "class"]),
        a=tensors,
        b=tensors,
    )
    def binary(self, op, form, a, b):
        if op == "matmul" and well_formed(a) and well_formed(b) and allocates_too_much(a.shape[0] * b.shape[1]):
            return multiple()
        sym = "+" if op == "add" else "@"
        text, fn = {
            "method": (f"{self.name(a)}.{op}({self.name(b)})", lambda: getattr(a, op)(b)),
            "operator": (f"{self.name(a)} {sym} {self.name(b)}", lambda: a + b if op == "add" else a @ b),
            "dunder": (f"{self.name(a)}.__{op}__({self.name(b)})", lambda: getattr(a, f"__{op}__")(b)),
            "class": (f"Tensor.{op}({self.name(a)}, {self.name(b)})", lambda: getattr(Tensor, op)(a, b)),
        }[form]
        a_data, b_data = a.data, b.data
        member = op if form in ("method", "class") else f"__{op}__"
        ok, r = self.call(f"t{self.made} = {text}", fn, (op,), member=member)
        if not ok:
            return multiple()
        if op == "add":
            self.check_new(r, a.shape)
            cols = abs(a.shape[1])
            expected = [v + b_data[i % cols if b.shape[0] == 1 else i] for i, v in enumerate(a_data)]
            assert same_bits(r.data, expected), "add: wrong values"
        else:
            self.check_new(r, [a.shape[0], b.shape[1]])
        return self.adopt(r)

    @rule(target=tensors, a=tensors)
    def tanh(self, a):
        before = a.data
        ok, r = self.call(f"t{self.made} = {self.name(a)}.tanh()", a.tanh, ("tanh",), member="tanh")
        if not ok:
            return multiple()
        self.check_new(r, a.shape)
        assert same_bits(r.data, [math.tanh(v) for v in before]), "tanh: wrong values"
        return self.adopt(r)

    @rule(target=tensors, a=tensors, classes=near_indices)
    def cross_entropy(self, a, classes):
        text = f"t{self.made} = {self.name(a)}.cross_entropy({classes!r})"
        ok, r = self.call(text, lambda: a.cross_entropy(classes), ("cross_entropy",), member="cross_entropy")
        if not ok:
            return multiple()
        self.check_new(r, [1, 1])
        return self.adopt(r)

    @rule(target=tensors, table=tensors, indices=near_indices, block_size=block_sizes)
    def embedding(self, table, indices, block_size):
        text = f"t{self.made} = embedding_concat({self.name(table)}, {indices!r}, {block_size!r})"
        ok, r = self.call(
            text, lambda: embedding_concat(table, indices, block_size), ("embedding_concat",), member="embedding_concat"
        )
        if not ok:
            return multiple()
        cols = table.shape[1]
        blocks, width = len(indices) // block_size, block_size * cols
        self.check_new(r, [blocks, width])
        rows = [table.data[i * cols : (i + 1) * cols] for i in indices]
        assert same_bits(r.data, [v for row in rows for v in row]), "embedding_concat: wrong values"
        return self.adopt(r)

    # -- reverse pass and training helpers ------------------------------------

    @rule(t=tensors)
    def backward(self, t):
        ok, _ = self.call(f"{self.name(t)}.backward()", t.backward, OPERATIONS, member="backward")
        if ok:
            assert all(g == 1.0 for g in t.grad), "backward did not seed its start node with ones"

    @rule(t=tensors)
    def zero_grad(self, t):
        self.call(f"{self.name(t)}.zero_grad()", t.zero_grad, member="zero_grad")
        assert all(g == 0.0 and math.copysign(1.0, g) == 1.0 for g in t.grad)

    @rule(t=tensors, lr=learning_rates)
    def sgd_step(self, t, lr):
        data, grad = t.data, t.grad
        ok, _ = self.call(f"{self.name(t)}.sgd_step({lr!r})", lambda: t.sgd_step(lr), ("sgd_step",), member="sgd_step")
        if ok:
            assert same_bits(t.data, [d - float(lr) * g for d, g in zip(data, grad)]), "sgd_step: wrong values"
            assert same_bits(t.grad, grad)

    @rule(t=consumes(tensors))
    def drop(self, t):
        """Lets go of a Python reference; the graph below may be released here."""
        LOG.write(f"del {self.name(t)}")
        del self.names[id(t)]

    # -- everything with something that is not a tensor ------------------------

    @rule(member=st.sampled_from(sorted(MISUSES)), junk=st.sampled_from(NOT_TENSORS), t=tensors)
    def not_a_tensor(self, member, junk, t):
        """A member given None, junk or an object without a tensor, as receiver
        or as operand: refused with TypeError, unless the junk happens to be a
        valid argument there (a number as learning rate, say)."""
        x = junk.make()
        template, fn = MISUSES[member]
        text = template.format(x=repr(junk), t=self.name(t))
        valid = isinstance(x, ACCEPTS.get(member, ()))
        # A valid argument leaves the member's own refusals of the rest.
        ok, _ = self.call(text, lambda: fn(x, t), (member.partition("-")[0],) if valid else (), member=None)
        assert valid or not ok, f"{text} succeeded"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log", help="file that receives the calls of the current example")
    parser.add_argument("--examples", type=int, default=1500)
    parser.add_argument("--steps", type=int, default=40, help="calls per example, at most")
    args = parser.parse_args()
    faulthandler.enable()  # on a crash, the Python stack too
    LOG.path = args.log
    started = time.monotonic()
    run_state_machine_as_test(
        Surface,
        settings=settings(
            max_examples=args.examples,
            stateful_step_count=args.steps,
            derandomize=True,
            database=None,
            deadline=None,
            suppress_health_check=list(HealthCheck),
        ),
    )
    print(f"fuzz: {STATS['examples']} examples, {OUTCOMES.total()} calls in {time.monotonic() - started:.0f} s")
    print(f"module: {ondrel.__file__}")
    for rule_name in sorted({r for r, _ in OUTCOMES}):
        counts = ", ".join(f"{what} {n}" for (r, what), n in sorted(OUTCOMES.items()) if r == rule_name)
        print(f"  {rule_name}: {counts}")
    print("calls per member: " + ", ".join(f"{m} {CALLED[m]}" for m in MEMBERS))
    never = [m for m in MEMBERS if not CALLED[m]]
    if never:
        print(f"fuzz: no call reached {', '.join(never)}; give each a rule (or a form of one) that calls it")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
