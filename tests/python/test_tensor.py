"""The tensor record as Python sees it: factories, list properties, the
argument conventions of the boundary, the reverse pass and the training
helpers."""

from __future__ import annotations

import array
import collections
import collections.abc
import itertools
import math
import struct
import sys

import pytest

import ondrel
from helpers import tensor
from members import misplaced_calls
from ondrel import Tensor, embedding_concat

# ---------------------------------------------------------------------------
# Factories


@pytest.mark.parametrize(
    ("rows", "cols", "n", "text"),
    [(2, 3, 6, "Tensor(2x3)"), (0, 5, 0, "Tensor(0x5)"), (-2, -3, 6, "Tensor(-2x-3)"), (True, 4, 4, "Tensor(1x4)")],
    ids=["2x3", "zero-rows", "both-negative", "bool-rows"],
)
def test_zeros(rows: int, cols: int, n: int, text: str) -> None:
    t = Tensor.zeros(rows, cols)
    assert t.shape == [int(rows), cols]
    assert t.data == [0.0] * n and t.grad == [0.0] * n
    assert repr(t) == str(t) == text


@pytest.mark.parametrize(
    ("rows", "cols"),
    [(-1, 3), (3, -1), (65536, 65536), (46341, 46341), (2147483647, 2)],
    ids=["negative-count", "negative-cols", "2^32", "just-over-2^31", "int-max-rows"],
)
@pytest.mark.parametrize("factory", [Tensor.zeros, Tensor.randn], ids=["zeros", "randn"])
def test_factories_refuse_counts_outside_32_bits(factory, rows: int, cols: int) -> None:
    with pytest.raises(ValueError, match=r"element count -?\d+, outside 0\.\.2147483647"):
        factory(rows, cols)


@pytest.mark.parametrize(
    "args",
    [(2.0, 3), (2, "3"), (2147483648, 1), (-2147483649, 1), (None, 1), (1,), (1, 2, 3)],
    ids=["float", "string", "above-int32", "below-int32", "none", "too-few", "too-many"],
)
def test_factory_argument_mismatch(args: tuple) -> None:
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Tensor.zeros(*args)


def test_factory_refuses_keywords() -> None:
    with pytest.raises(TypeError):
        Tensor.zeros(rows=2, cols=3)


def test_factories_are_static() -> None:
    assert Tensor.zeros(1, 1).zeros(2, 3).shape == [2, 3]


def test_randn_known_answers() -> None:
    one = Tensor.randn(1, 1).data
    three = Tensor.randn(3, 1).data
    assert one[0] == pytest.approx(-0.12, abs=0.005)
    assert three[0] == one[0] and three[1] == pytest.approx(-1.09, abs=0.005)
    assert Tensor.randn(1, 2).data == [v * (1.0 / math.sqrt(2)) for v in Tensor.randn(2, 1).data]
    assert Tensor.randn(2, 2).data[:2] == Tensor.randn(1, 2).data
    assert Tensor.randn(5, 7).data == Tensor.randn(5, 7).data
    assert Tensor.randn(4, 7).data == Tensor.randn(5, 7).data[:28]


def test_randn_sequence_is_the_minimal_standard_generator() -> None:
    # An independent model of the deviate sequence.
    state = 1

    def uniform() -> float:
        nonlocal state
        out = []
        for _ in range(2):
            state = 16807 * state % 2147483647
            out.append(state)
        u = ((out[0] - 1) + (out[1] - 1) * 2147483646.0) / 4.6116860098374533e18
        return min(u, 1.0 - 2.0**-53)

    def deviates():
        while True:
            x, y = 2 * uniform() - 1, 2 * uniform() - 1
            s = x * x + y * y
            if s > 1 or s == 0:
                continue
            m = math.sqrt(-2 * math.log(s) / s)
            yield y * m
            yield x * m

    gen = deviates()
    sigma = 1.0 / math.sqrt(3)
    expected = [next(gen) * sigma + 0.0 for _ in range(300)]
    assert Tensor.randn(100, 3).data == expected


@pytest.mark.parametrize(
    ("rows", "cols", "check"),
    [(4, 0, lambda d: d == []), (-2, -3, lambda d: len(d) == 6 and all(math.isnan(v) for v in d))],
    ids=["no-columns", "negative-columns"],
)
def test_randn_degenerate_shapes(rows: int, cols: int, check) -> None:
    assert check(Tensor.randn(rows, cols).data)


# ---------------------------------------------------------------------------
# List properties


def test_reads_are_fresh_copies() -> None:
    t = Tensor.zeros(1, 2)
    a, b = t.data, t.data
    assert a == b and a is not b
    a.append(1.0)
    assert t.data == [0.0, 0.0]


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ((1, 2, 3), [1.0, 2.0, 3.0]),
        (range(3), [0.0, 1.0, 2.0]),
        ((x / 2 for x in range(2)), [0.0, 0.5]),
        (zip([4.0]), None),
        ([], []),
    ],
    ids=["int-tuple", "range", "generator", "zip-of-tuples", "empty"],
)
def test_data_accepts_sequences(value, expected) -> None:
    t = Tensor.zeros(1, 3)
    if expected is None:
        with pytest.raises(TypeError):  # zip yields tuples, which are not numbers
            t.data = value
        return
    t.data = value
    assert t.data == expected and all(type(v) is float for v in t.data)


@pytest.mark.parametrize(
    "value", ["123", [1.0, "2"], None, {1: 2.0}, b"ab"], ids=["str", "str-element", "none", "dict", "bytes"]
)
def test_refused_assignments_leave_the_list_unchanged(value) -> None:
    t = tensor(1, 2, [1.0, 2.0])
    with pytest.raises(TypeError):
        t.data = value
    assert t.data == [1.0, 2.0]


@pytest.mark.parametrize("field", ["data", "grad", "shape"])
def test_refused_assignments_and_reads_name_the_property(field: str) -> None:
    refusal = rf"^{field}\(\): incompatible function arguments"
    with pytest.raises(TypeError, match=refusal):
        setattr(Tensor.zeros(1, 1), field, "abc")
    with pytest.raises(TypeError, match=refusal):
        getattr(Tensor, field).fget(3)


class _Sequence(collections.abc.Sequence):
    def __init__(self, values: list[int]) -> None:
        self.values = values

    def __len__(self) -> int:
        return len(self.values)

    def __getitem__(self, i):
        return self.values[i]


class _GetItemOnly:
    def __getitem__(self, i: int) -> int:
        return [1, 0][i]


class _IterOnly:
    def __iter__(self):
        return iter([1, 0])


# Every kind of object a list argument may be offered, each holding 1 then 0
# (a set: 0 then 1), values that every such argument accepts: how to make a
# fresh one, and None when it is taken or the start of the TypeError's
# message when it is refused ({member} stands for the member's name): the
# binding's argument mismatch for a kind not taken, the entry's refusal for a
# kind taken whose entries are not numbers.
INCOMPATIBLE = r"{member}\(\): incompatible function arguments"
ENTRY_IS_A_TUPLE = r"{member}: entry 0 (of \w+ )?is a tuple, not"
SEQUENCE_KINDS = {
    "list": (lambda: [1, 0], None),
    "tuple": (lambda: (1, 0), None),
    "range": (lambda: range(1, -1, -1), None),
    "bytearray": (lambda: bytearray(b"\x01\x00"), None),
    "memoryview": (lambda: memoryview(b"\x01\x00"), None),
    "array": (lambda: array.array("i", [1, 0]), None),
    "deque": (lambda: collections.deque([1, 0]), None),
    "abc-sequence": (lambda: _Sequence([1, 0]), None),
    "set": (lambda: {1, 0}, None),
    "frozenset": (lambda: frozenset({1, 0}), None),
    "dict-keys": (lambda: {1: "a", 0: "b"}.keys(), None),
    "dict-values": (lambda: {"a": 1, "b": 0}.values(), None),
    "map": (lambda: map(int, "10"), None),
    "generator": (lambda: (v for v in (1, 0)), None),
    "str": (lambda: "10", INCOMPATIBLE),
    "bytes": (lambda: b"\x01\x00", INCOMPATIBLE),
    "dict": (lambda: {1: "a", 0: "b"}, INCOMPATIBLE),
    "list-iterator": (lambda: iter([1, 0]), INCOMPATIBLE),
    "reversed": (lambda: reversed([0, 1]), INCOMPATIBLE),
    "itertools-chain": (lambda: itertools.chain([1], [0]), INCOMPATIBLE),
    "iter-only": (_IterOnly, INCOMPATIBLE),
    "zip-of-tuples": (lambda: zip([1, 0]), ENTRY_IS_A_TUPLE),
    "dict-items": (lambda: {1: "a", 0: "b"}.items(), ENTRY_IS_A_TUPLE),
    "getitem-without-len": (_GetItemOnly, r"object of type '_GetItemOnly' has no len\(\)"),
    "int": (lambda: 10, INCOMPATIBLE),
    "none": (lambda: None, INCOMPATIBLE),
}
# Each list argument: the binding's name for it, and what it makes of a sequence
# (the stored list, or the result's values for targets and indices).
LIST_ARGUMENTS = {
    "data": ("data", lambda seq: _assigned("data", seq)),
    "grad": ("grad", lambda seq: _assigned("grad", seq)),
    "shape": ("shape", lambda seq: _assigned("shape", seq)),
    "targets": ("cross_entropy", lambda seq: tensor(2, 2, [0.5, -1.0, 2.0, 0.25]).cross_entropy(seq).data),
    "indices": ("embedding_concat", lambda seq: embedding_concat(tensor(2, 1, [3.0, 4.0]), seq, 1).data),
}


def _assigned(field: str, seq) -> list:
    t = Tensor.zeros(1, 2)
    before = getattr(t, field)
    try:
        setattr(t, field, seq)
    except TypeError:
        assert getattr(t, field) == before, "a refused assignment changed the list"
        raise
    return getattr(t, field)


@pytest.mark.parametrize("argument", list(LIST_ARGUMENTS))
@pytest.mark.parametrize("kind", list(SEQUENCE_KINDS))
def test_which_objects_a_list_argument_takes(kind: str, argument: str) -> None:
    make, refusal = SEQUENCE_KINDS[kind]
    member, use = LIST_ARGUMENTS[argument]
    if refusal is None:
        assert use(make()) == use(list(make()))
    else:
        with pytest.raises(TypeError, match="^" + refusal.format(member=member)):
            use(make())


class _LyingLength(_Sequence):
    """One element, but a __len__ far beyond what any list can hold."""

    def __len__(self) -> int:
        return 2**62


@pytest.mark.parametrize("argument", list(LIST_ARGUMENTS))
def test_a_length_no_list_can_hold_is_refused_with_the_members_name(argument: str) -> None:
    member, use = LIST_ARGUMENTS[argument]
    with pytest.raises(ValueError, match=rf"^{member}: __len__ of .* reports 4611686018427387904 entries, more than"):
        use(_LyingLength([1]))


class _LengthBeyondMemory(_Sequence):
    """Its entries, but a __len__ that a list could hold and no memory can:
    2**40 entries, 4 or 8 TiB."""

    def __len__(self) -> int:
        return 2**40


@pytest.mark.parametrize("argument", list(LIST_ARGUMENTS))
def test_a_length_beyond_memory_raises_memory_error(argument: str) -> None:
    # The list is sized from __len__ before the entries are read; the system
    # refuses that much (AddressSanitizer's allocator used to end the
    # process instead). Where the system maps it all untouched (overcommit
    # without a check), the entries are read as they come.
    use = LIST_ARGUMENTS[argument][1]
    try:
        taken = use(_LengthBeyondMemory([1, 0]))
    except MemoryError:
        return
    assert taken == use([1, 0])


def test_assignments_are_not_checked_against_each_other() -> None:
    t = Tensor.zeros(2, 3)
    t.shape = [2, 3, 4]
    t.grad = [1.0]
    assert t.shape == [2, 3, 4] and t.grad == [1.0] and repr(t) == "Tensor(2x3)"


@pytest.mark.parametrize(("shape", "text"), [([7], "Tensor(7)"), ([], "Tensor()")], ids=["one-entry", "empty"])
def test_repr_of_short_shapes(shape: list[int], text: str) -> None:
    t = Tensor.zeros(1, 1)
    t.shape = shape
    assert repr(t) == text


def test_shape_entries_are_32_bit() -> None:
    t = Tensor.zeros(1, 1)
    with pytest.raises(TypeError):
        t.shape = [2**31]
    assert t.shape == [1, 1]


def test_no_deleting_and_no_new_attributes() -> None:
    t = Tensor.zeros(1, 1)
    with pytest.raises(AttributeError):
        del t.data
    with pytest.raises(AttributeError):
        t.anything = 1


# ---------------------------------------------------------------------------
# Class and operators


def test_class_has_no_constructor() -> None:
    for args in [(), (2, 3)]:
        with pytest.raises(TypeError, match=r"^ondrel\.Tensor: No constructor defined!$"):
            Tensor(*args)


def test_subclass_cannot_be_instantiated() -> None:
    class Sub(Tensor):
        pass

    with pytest.raises(TypeError):
        Sub()


def test_operators_and_their_absent_reflections() -> None:
    a, b = tensor(1, 1, [1.0]), tensor(1, 1, [2.0])
    with pytest.raises(TypeError, match="__add__"):
        a + 1
    with pytest.raises(TypeError, match="unsupported operand"):
        1 + a
    with pytest.raises(TypeError, match="__matmul__"):
        a @ [[1.0]]
    before = a
    a += b
    assert a is not before and before.data == [1.0] and a.data == [3.0]
    assert (before @ b).data == [2.0]


def test_results_are_new_objects_and_identity_is_equality() -> None:
    a = Tensor.zeros(1, 1)
    assert (a + a) is not (a + a)
    assert a == a and a != Tensor.zeros(1, 1)


# ---------------------------------------------------------------------------
# Objects that hold no tensor


def _no_tensor_calls(t):
    """Calls that pass `t` where a tensor belongs: every such call of
    members.MISPLACED, named "member-slot"."""
    real = Tensor.zeros(1, 1)
    return {key: lambda m=m: m.call(t, real) for key, m in misplaced_calls(tensor_only=True).items()}


@pytest.mark.parametrize("member", list(_no_tensor_calls(None)), ids=str)
def test_none_is_refused_with_type_error(member: str) -> None:
    with pytest.raises(TypeError):
        _no_tensor_calls(None)[member]()


@pytest.mark.parametrize("member", list(_no_tensor_calls(None)), ids=str)
def test_uninitialised_instances_are_refused(member: str) -> None:
    with pytest.raises((TypeError, RuntimeError)):
        _no_tensor_calls(Tensor.__new__(Tensor))[member]()


# ---------------------------------------------------------------------------
# Reverse pass


def test_backward_on_a_leaf_fills_ones() -> None:
    t = Tensor.zeros(2, 3)
    t.grad = [5.0] * 6
    t.backward()
    assert t.grad == [1.0] * 6


def test_shared_operand_and_accumulation() -> None:
    a, b = tensor(1, 1, [1.0]), tensor(1, 1, [2.0])
    a.grad = [5.0]
    u = a + b
    v = a + u
    v.backward()
    assert (a.grad, b.grad, u.grad, v.grad) == ([7.0], [1.0], [1.0], [1.0])


@pytest.mark.parametrize(("wrap", "factor"), [(False, 2.0), (True, 3.0)], ids=["sum", "tanh-of-sum"])
def test_two_passes_without_clearing(wrap: bool, factor: float) -> None:
    a, b = Tensor.zeros(1, 1), Tensor.zeros(1, 1)
    y = a + b
    top = y.tanh() if wrap else y
    top.backward()
    top.backward()
    assert a.grad == [factor]


def test_unreached_nodes_keep_their_gradient() -> None:
    a, b = Tensor.zeros(1, 1), Tensor.zeros(1, 1)
    other = a + b
    (a + b).backward()
    assert other.grad == [0.0]


# ---------------------------------------------------------------------------
# Training helpers


def test_zero_grad_clears_to_positive_zero_and_never_resizes() -> None:
    t = Tensor.zeros(2, 3)
    t.grad = [1.0, -0.0, math.nan, math.inf, 5.0, 6.0]
    t.zero_grad()
    assert struct.pack("<6d", *t.grad) == bytes(48) and t.data == [0.0] * 6
    t.grad = []
    assert t.zero_grad() is None and t.grad == []


@pytest.mark.parametrize(
    ("lr", "data", "grad", "expected"),
    [
        (0.1, [1.0, 2.0], [0.5, -1.0], [1.0 - 0.1 * 0.5, 2.0 - 0.1 * -1.0]),
        (1, [1.0, 2.0], [0.5, -1.0], [0.5, 3.0]),
        (0.0, [1.0, 2.0], [math.inf, 3.0], [math.nan, 2.0]),
        (0.5, [1.0], [2.0, 100.0], [0.0]),
        (0.5, [], [], []),
    ],
    ids=["documented", "int-step", "zero-step-inf-grad", "longer-grad", "empty"],
)
def test_sgd_step(lr, data: list[float], grad: list[float], expected: list[float]) -> None:
    t = Tensor.zeros(1, 1)
    t.data, t.grad = data, grad
    assert t.sgd_step(lr) is None
    assert len(t.data) == len(expected)
    assert all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(t.data, expected))
    assert t.grad == grad


@pytest.mark.parametrize(
    "lr", ["0.1", None, [0.1], 1j, 2**1024], ids=["str", "none", "list", "complex", "int-beyond-doubles"]
)
def test_sgd_step_refuses_non_numbers(lr) -> None:
    t = tensor(1, 1, [1.0])
    t.grad = [1.0]
    with pytest.raises(TypeError, match=r"^sgd_step\(\): incompatible function arguments"):
        t.sgd_step(lr)
    assert t.data == [1.0]


def test_sgd_step_refuses_a_short_gradient() -> None:
    t = tensor(1, 3, [1.0, 2.0, 3.0])
    t.grad = [1.0]
    with pytest.raises(ValueError, match="grad holds 1 entry but data holds 3 values"):
        t.sgd_step(0.1)
    assert t.data == [1.0, 2.0, 3.0]


# ---------------------------------------------------------------------------
# Module


def test_module_has_no_doc_and_reimports_the_same_object() -> None:
    assert ondrel.__doc__ is None
    first = sys.modules.pop("ondrel")
    try:
        import ondrel as again

        assert again is first and again.Tensor is first.Tensor
    finally:
        sys.modules["ondrel"] = first
