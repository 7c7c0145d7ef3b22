"""How list and integer arguments are converted: buffers (numpy arrays,
array.array, memoryview) read in one pass give exactly what their entries
give one by one; refused entries are reported by member, position and type
in a short message; integers are taken only from what has __index__; and a
process whose daemon threads are converting at exit ends cleanly."""

from __future__ import annotations

import array
import collections.abc
import json
import math
import os
import re
import signal
import struct
import subprocess
import sys
import time
import warnings
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

from helpers import same_bits, tensor
from ondrel import Tensor, embedding_concat

DAEMON_CHILD = Path(__file__).parent / "children" / "daemon_exit.py"


# ---------------------------------------------------------------------------
# Refusals: short messages naming the member, the position and what was found


def _with(values: list, i: int, bad) -> list:
    values = list(values)
    values[i] = bad
    return values


def _refusal(call) -> BaseException:
    with pytest.raises(Exception) as info:
        call()
    return info.value


REFUSALS = {
    "str-in-a-long-list": (
        lambda: setattr(Tensor.zeros(1, 1), "data", _with([0.5] * 100_000, 54321, "x")),
        TypeError,
        r"data: entry 54321 is a str, not a number",
    ),
    "float-at-the-end-of-long-indices": (
        lambda: embedding_concat(tensor(1, 1, [1.0]), _with([0] * 100_000, 99_999, 0.5), 1),
        TypeError,
        r"embedding_concat: entry 99999 of indices is a float, not an integer",
    ),
    "none-in-targets": (
        lambda: tensor(2, 2, [0.0] * 4).cross_entropy([0, None]),
        TypeError,
        r"cross_entropy: entry 1 of targets is a NoneType, not an integer",
    ),
    "int-too-large-for-a-double": (
        lambda: setattr(Tensor.zeros(1, 1), "grad", [1.0, 2**1024]),
        TypeError,
        r"grad: entry 1 is an int too large for a double",
    ),
    "int-beyond-32-bits": (
        lambda: setattr(Tensor.zeros(1, 1), "shape", [1, 2**31]),
        TypeError,
        r"shape: entry 1 is 2147483648, outside the 32-bit range -2147483648..2147483647",
    ),
    "int-below-32-bits": (
        lambda: setattr(Tensor.zeros(1, 1), "shape", [-(2**31) - 1]),
        TypeError,
        r"shape: entry 0 is -2147483649, outside the 32-bit range -2147483648..2147483647",
    ),
    "int-beyond-64-bits": (
        lambda: setattr(Tensor.zeros(1, 1), "shape", [10**30]),
        TypeError,
        r"shape: entry 0 is an integer outside the 32-bit range -2147483648..2147483647",
    ),
    "a-generator-raises": (
        lambda: setattr(Tensor.zeros(1, 1), "data", (1 / x for x in [1, 0])),
        ZeroDivisionError,
        r"division by zero",
    ),
}


def _check_refusal(call, kind: type, message: str) -> None:
    error = _refusal(call)
    assert type(error) is kind
    assert re.match(message, str(error)), str(error)[:300]
    assert len(str(error)) < 200


@pytest.mark.parametrize("case", list(REFUSALS))
def test_refusals_name_the_member_the_position_and_the_type(case: str) -> None:
    _check_refusal(*REFUSALS[case])


# ---------------------------------------------------------------------------
# Exit while daemon threads convert


@pytest.mark.parametrize("mode", ["list", "sequence"])
def test_exit_while_daemon_threads_convert_is_clean(mode: str) -> None:
    # Before the conversion held no Python reference in a destructor, most
    # runs ended with SIGSEGV; eight clean runs in a row rule that out.
    for _ in range(8):
        proc = subprocess.run(
            [sys.executable, str(DAEMON_CHILD), mode], capture_output=True, text=True, timeout=60, check=False
        )
        assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stderr[-2000:]}"


class _Lengthy(collections.abc.Sequence):
    """A sequence whose iterator yields more entries than its __len__ says."""

    def __len__(self) -> int:
        return 1

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return float(i)


def test_every_entry_the_iterator_yields_is_stored() -> None:
    t = Tensor.zeros(1, 1)
    t.data = _Lengthy()
    assert t.data == [0.0, 1.0, 2.0]


# ---------------------------------------------------------------------------
# Where an int is expected, only what has __index__


class _Index:
    def __index__(self) -> int:
        return 1


# Numbers that are not integers, and integers of other kinds: where an int is
# expected, only what has __index__ is taken.
NOT_INTEGERS = {
    "fraction": Fraction(3, 2),
    "decimal": Decimal("1.7"),
    "numpy-float32": np.float32(1.5),
    "numpy-float16": np.float16(1.0),
    "numpy-float64": np.float64(1.0),
    "numpy-complex128": np.complex128(1),
    "numpy-bool": np.True_,
    "float": 1.0,
}
INTEGERS = {"int": 1, "bool": True, "numpy-int64": np.int64(1), "numpy-uint8": np.uint8(1), "index-class": _Index()}


def _assigned_shape(shape: list) -> list[int]:
    t = Tensor.zeros(1, 1)
    t.shape = shape
    return t.shape


def _int_members(value) -> dict:
    """Every place an integer is expected, each called with `value` there."""
    t = tensor(2, 2, [0.5, -1.0, 2.0, 0.25])
    table = tensor(2, 1, [3.0, 4.0])
    return {
        "shape": lambda: _assigned_shape([1, value]),
        "targets": lambda: t.cross_entropy([0, value]),
        "indices": lambda: embedding_concat(table, [0, value], 1),
        "zeros-rows": lambda: Tensor.zeros(value, 2),
        "zeros-cols": lambda: Tensor.zeros(2, value),
        "randn-rows": lambda: Tensor.randn(value, 2),
        "randn-cols": lambda: Tensor.randn(2, value),
        "block-size": lambda: embedding_concat(table, [0, 1], value),
    }


INT_MEMBERS = list(_int_members(1))


@pytest.mark.parametrize("member", INT_MEMBERS)
@pytest.mark.parametrize("number", list(NOT_INTEGERS))
def test_numbers_that_are_not_integers_are_refused_where_an_int_is_expected(number: str, member: str) -> None:
    with pytest.raises(TypeError):
        _int_members(NOT_INTEGERS[number])[member]()


def test_a_refused_shape_entry_stores_nothing() -> None:
    t = Tensor.zeros(2, 3)
    for value in NOT_INTEGERS.values():
        with pytest.raises(TypeError, match=r"^shape: entry 1 is an? [\w.]+, not an integer$"):
            t.shape = [4, value]
    assert t.shape == [2, 3]


@pytest.mark.parametrize("member", INT_MEMBERS)
@pytest.mark.parametrize("number", list(INTEGERS))
def test_integers_of_every_kind_are_taken(number: str, member: str) -> None:
    def result(value) -> list:
        out = _int_members(value)[member]()
        return out.data if isinstance(out, Tensor) else out

    assert result(INTEGERS[number]) == result(1)


def _stepped_by(value) -> list[float]:
    """The data of a zero with gradient -1 after a step of `value`: 0 - value * -1, the value itself."""
    t = Tensor.zeros(1, 1)
    t.grad = [-1.0]
    t.sgd_step(value)
    return t.data


def _assigned_data(value) -> list[float]:
    t = Tensor.zeros(1, 1)
    t.data = [value]
    return t.data


# A list of doubles takes each entry as the step size is taken.
DOUBLE_PLACES = {"data": _assigned_data, "lr": _stepped_by}


@pytest.mark.parametrize("place", list(DOUBLE_PLACES))
@pytest.mark.parametrize(
    "value",
    [Fraction(1, 3), Decimal("0.1"), np.float32(0.1), np.float16(0.5), np.int64(2**53 + 1), True, _Index()],
    ids=["fraction", "decimal", "numpy-float32", "numpy-float16", "numpy-int64", "bool", "index-class"],
)
def test_doubles_take_every_number_they_took_before(value, place: str) -> None:
    expected = float(value) if not isinstance(value, _Index) else 1.0
    assert same_bits(DOUBLE_PLACES[place](value), [expected])


# ---------------------------------------------------------------------------
# An exception raised by an entry's own conversion, or by a sequence's
# __len__, comes out as it was raised; only an object without such a
# conversion gets the library's message (REFUSALS above).


class _Custom(Exception):
    pass


# What a user's method may raise: Ctrl-C lands there as KeyboardInterrupt.
RAISED = {
    "keyboard-interrupt": KeyboardInterrupt,
    "system-exit": lambda: SystemExit(3),
    "memory-error": MemoryError,
    "recursion-error": lambda: RecursionError("maximum recursion depth exceeded"),
    "type-error": lambda: TypeError("raised inside the method"),
    "arithmetic-error": lambda: ArithmeticError("no float today"),
    "custom": lambda: _Custom("its own"),
}


class _IndexRaisesOnce:
    """Raises `error` from the first call of its conversion, and converts
    after that: a conversion that swallowed the error and asked again would
    see a number. With only __index__, which a double is read through too."""

    def __init__(self, error: BaseException) -> None:
        self.error, self.raised = error, False

    def _once(self, value):
        if not self.raised:
            self.raised = True
            raise self.error
        return value

    def __index__(self) -> int:
        return self._once(1)


class _RaisesOnce(_IndexRaisesOnce):
    """The same with __float__ too, which a double is read through first."""

    def __float__(self) -> float:
        return self._once(1.0)


class _LengthRaises(collections.abc.Sequence):
    def __init__(self, error: BaseException) -> None:
        self.error = error

    def __len__(self) -> int:
        raise self.error

    def __getitem__(self, i):
        raise IndexError(i)


def _raising_calls(t: Tensor, error: BaseException) -> dict:
    """Every place a conversion meets `error`, on the tensor t where it has one."""
    table = tensor(2, 1, [3.0, 4.0])
    return {
        "data-float": lambda: setattr(t, "data", [0.5, _RaisesOnce(error)]),
        "grad-float": lambda: setattr(t, "grad", [0.5, _RaisesOnce(error)]),
        "data-index": lambda: setattr(t, "data", [0.5, _IndexRaisesOnce(error)]),
        "lr-float": lambda: t.sgd_step(_RaisesOnce(error)),
        "lr-index": lambda: t.sgd_step(_IndexRaisesOnce(error)),
        **{f"{member}-index": call for member, call in _int_members(_RaisesOnce(error)).items()},
        "shape-index": lambda: setattr(t, "shape", [1, _RaisesOnce(error)]),
        "data-len": lambda: setattr(t, "data", _LengthRaises(error)),
        "shape-len": lambda: setattr(t, "shape", _LengthRaises(error)),
        "indices-len": lambda: embedding_concat(table, _LengthRaises(error), 1),
    }


@pytest.mark.parametrize("place", list(_raising_calls(Tensor.zeros(1, 1), Exception())))
@pytest.mark.parametrize("kind", list(RAISED))
def test_an_exception_from_a_users_conversion_comes_out_unchanged(kind: str, place: str) -> None:
    t = tensor(2, 2, [0.5, -1.0, 2.0, 0.25])
    error = RAISED[kind]()
    before = (t.data, t.grad, t.shape)
    with pytest.raises(BaseException) as info:
        _raising_calls(t, error)[place]()
    assert info.value is error
    assert (error.__cause__, error.__context__, getattr(error, "__notes__", None)) == (None, None, None)
    assert (t.data, t.grad, t.shape) == before


class _WrongTypes:
    def __float__(self):
        return "1.5"

    def __index__(self):
        return 1.5


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: setattr(Tensor.zeros(1, 1), "data", [_WrongTypes()]), r"^_WrongTypes\.__float__ returned non-float"),
        (lambda: setattr(Tensor.zeros(1, 1), "shape", [_WrongTypes()]), r"^__index__ returned non-int"),
        (lambda: Tensor.zeros(_WrongTypes(), 1), r"^__index__ returned non-int"),
        (lambda: Tensor.zeros(1, 1).sgd_step(_WrongTypes()), r"^_WrongTypes\.__float__ returned non-float"),
    ],
    ids=["data", "shape", "zeros-rows", "lr"],
)
def test_a_conversion_that_returns_the_wrong_type_is_reported_by_python(call, message: str) -> None:
    # The object has the conversion, and it failed: Python's own TypeError
    # says how, as it would for float(x) or operator.index(x).
    with pytest.raises(TypeError, match=message):
        call()


# ---------------------------------------------------------------------------
# Ctrl-C during a long conversion, in a child interpreter

INTERRUPT_CHILD = Path(__file__).parent / "children" / "interrupted_conversion.py"
# How often the child's output is looked at. The test does not wait on the
# pipe: a reader woken by the child's line may run at once on the child's
# CPU, and its signal then lands in the Python code that wrote the line,
# before the conversion has resumed. A tick is far shorter than the child's
# conversion (about half a second on any CPU).
POLL_SECONDS = 0.001
# From the signal to KeyboardInterrupt in the child: a few milliseconds on an
# idle machine, far above that on a loaded one, and far below the time the
# conversion takes to its end.
INTERRUPT_BOUND = 0.5


@pytest.mark.parametrize(
    "row",
    ["data-decimal", "data-numpy-float32", "shape-numpy-int64", "indices-numpy-int64", "data-fraction", "data-map"],
)
def test_ctrl_c_interrupts_a_long_conversion(row: str) -> None:
    # The child says "converting" from inside the conversion (its first
    # entry's own conversion), and again for each attempt that a signal
    # reached too early; each time it is signalled as soon as that is seen.
    proc = subprocess.Popen([sys.executable, str(INTERRUPT_CHILD), row], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = b""
    try:
        os.set_blocking(proc.stdout.fileno(), False)
        signalled = 0
        while True:
            time.sleep(POLL_SECONDS)
            try:
                chunk = os.read(proc.stdout.fileno(), 1 << 16)
            except BlockingIOError:
                continue
            if not chunk:
                break
            out += chunk
            while out.count(b"converting\n") > signalled:
                sent = time.monotonic()
                proc.send_signal(signal.SIGINT)
                signalled += 1
        err = proc.communicate(timeout=120)[1].decode()
    finally:
        proc.kill()
    assert proc.returncode == 0, err[-2000:]
    result = json.loads(out.decode().splitlines()[-1])
    assert "early" not in result, f"every one of {result.get('early')} signals came before the conversion resumed"
    assert "caught" in result, (
        f"the conversion of {result['entries']:,} entries ran to its end ({result['completed']:.2f} s)"
        " before the signal was seen"
    )
    assert result["unchanged"], "the interrupted assignment changed the tensor"
    assert result["caught"] - sent < INTERRUPT_BOUND


# ---------------------------------------------------------------------------
# Buffers read in one pass, against the same entries in a list


def outcome(field: str, value) -> tuple:
    """What assigning `value` to `field` of a fresh tensor gives: the stored
    list as bits (floats) or ints, or the exception's type and message."""
    t = Tensor.zeros(1, 2)
    before = getattr(t, field)
    try:
        setattr(t, field, value)
    except Exception as e:
        assert getattr(t, field) == before, "a refused assignment changed the list"
        return (type(e).__name__, str(e))
    stored = getattr(t, field)
    if field == "shape":
        return ("stored", stored)
    return ("stored", [struct.pack("<d", v) for v in stored])


FLOATS = [0.0, -0.0, 1.5, -2.25, 1e-310, -5e-324, 1.7976931348623157e308, math.inf, -math.inf, 0.1, 3.0, -7.0]
# The same within float16's range (an overflowing cast warns).
NARROW_FLOATS = [v for v in FLOATS if not abs(v) < math.inf or abs(v) <= 65504]
# Integers around the edges of every width, and beyond 2^53 where a double rounds.
INTS = [0, 1, -1, 127, -128, 255, 2**15 - 1, -(2**15), 2**31 - 1, -(2**31), 2**53 + 1, 2**63 - 1, -(2**63)]
UINTS = [0, 1, 255, 2**16 - 1, 2**32 - 1, 2**53 + 1, 2**63 + 2**11 + 1, 2**64 - 1, 2**64 - 2**11]
SMALL_INTS = [3, 0, -2, 7, 1]


def _ints_of(dtype: str) -> np.ndarray:
    info = np.iinfo(dtype)
    pool = UINTS if info.min == 0 else INTS
    return np.array([v for v in pool if info.min <= v <= info.max], dtype=dtype)


def _unaligned(values: list[float]) -> np.ndarray:
    raw = b"\0" + struct.pack(f"<{len(values)}d", *values)
    a = np.frombuffer(raw, dtype="<f8", offset=1)
    assert not a.flags.aligned
    return a


BUFFERS = {
    "float64": lambda: np.array(FLOATS),
    "float64-with-nan": lambda: np.array([math.nan, 1.0]),
    "float64-column-of-fortran-matrix": lambda: np.asfortranarray(np.array(FLOATS).reshape(3, 4))[:, 1],
    "float64-row-of-fortran-matrix": lambda: np.asfortranarray(np.array(FLOATS).reshape(3, 4))[1, :],
    "float64-column-of-c-matrix": lambda: np.array(FLOATS).reshape(4, 3)[:, 2],
    "float64-every-third": lambda: np.array(FLOATS)[::3],
    "float64-reversed": lambda: np.array(FLOATS)[::-1],
    "float64-every-second-reversed": lambda: np.array(FLOATS)[::-2],
    "float64-big-endian": lambda: np.array(FLOATS, dtype=">f8"),
    "float64-big-endian-reversed": lambda: np.array(FLOATS, dtype=">f8")[::-1],
    "float64-little-endian-explicit": lambda: np.array(FLOATS, dtype="<f8"),
    "float64-unaligned": lambda: _unaligned(FLOATS),
    "float64-empty": lambda: np.array([], dtype=np.float64),
    "float32": lambda: np.array(NARROW_FLOATS, dtype=np.float32),
    "float32-big-endian": lambda: np.array(NARROW_FLOATS, dtype=">f4"),
    "float16": lambda: np.array([*NARROW_FLOATS, 6e-8, -6.1e-5, 65504.0], dtype=np.float16),
    "float16-big-endian": lambda: np.array([1.5, -6e-8, 2.0], dtype=">f2"),
    "float16-every-half-value": lambda: np.arange(2**16, dtype=np.uint16).view(np.float16),
    **{dt: (lambda dt=dt: _ints_of(dt)) for dt in ["int8", "uint8", "int16", "uint16", "int32", "uint32"]},
    "int64": lambda: _ints_of("int64"),
    "uint64": lambda: _ints_of("uint64"),
    "int64-big-endian": lambda: _ints_of("int64").astype(">i8"),
    "uint64-big-endian-strided": lambda: _ints_of("uint64").astype(">u8")[::2],
    "int16-big-endian": lambda: _ints_of("int16").astype(">i2"),
    "int64-small": lambda: np.array(SMALL_INTS, dtype=np.int64),
    "int32-small-reversed": lambda: np.array(SMALL_INTS, dtype=np.int32)[::-1],
    "uint8-small": lambda: np.array([3, 0, 7], dtype=np.uint8),
    "bool": lambda: np.array([True, False, True]),
    "bool-empty": lambda: np.array([], dtype=bool),
    "complex128": lambda: np.array([1 + 0j, 2 + 0j]),
    "longdouble": lambda: np.array([1.5, 2.0], dtype=np.longdouble),
    "object": lambda: np.array([1, 2.5, Fraction(1, 2)], dtype=object),
    **{
        f"array-{code}": (lambda code=code: array.array(code, SMALL_INTS if code not in "BHILQ" else [3, 0, 7]))
        for code in "bBhHiIlLqQ"
    },
    "array-f": lambda: array.array("f", [1.5, -0.0, 1e-40]),
    "array-d": lambda: array.array("d", FLOATS),
    "array-q-extremes": lambda: array.array("q", [2**63 - 1, -(2**63), 2**53 + 1]),
    "array-u": lambda: array.array("u", "ab"),
    "memoryview-of-bytes": lambda: memoryview(b"\x01\x00\xff"),
    "memoryview-cast-d": lambda: memoryview(struct.pack("<3d", 1.5, -0.0, 2.0)).cast("d"),
    "memoryview-cast-e": lambda: memoryview(struct.pack("<3e", 1.5, -0.0, 6e-8)).cast("e"),
    "memoryview-cast-q": lambda: memoryview(struct.pack("<2q", -5, 2**62)).cast("q"),
    "memoryview-cast-bool": lambda: memoryview(b"\x01\x00\x01").cast("?"),
    "memoryview-strided": lambda: memoryview(np.array(FLOATS))[::-3],
    "memoryview-of-int8": lambda: memoryview(np.array([-3, 4], dtype=np.int8)),
    "memoryview-char": lambda: memoryview(b"ab").cast("c"),
    "bytearray": lambda: bytearray(b"\x03\x00\xff"),
}


@pytest.mark.parametrize("field", ["data", "shape"])
@pytest.mark.parametrize("kind", list(BUFFERS))
def test_a_buffer_gives_what_its_entries_give_in_a_list(kind: str, field: str) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)  # a complex entry's __float__ warns
        assert outcome(field, BUFFERS[kind]()) == outcome(field, list(BUFFERS[kind]()))


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (np.array([2**53 + 1, 2**53 + 3, -(2**63)], dtype=np.int64), [2.0**53, 2.0**53 + 4, -(2.0**63)]),
        (np.array([2**64 - 1, 2**63 + 2**10, 2**63 + 3 * 2**10], dtype=np.uint64), [2.0**64, 2.0**63, 2.0**63 + 2**12]),
        (np.array([0.1, -0.0], dtype=">f8"), [0.1, -0.0]),
        (np.array([0.1], dtype=np.float32), [float(np.float32(0.1))]),
        (np.array([6e-8, 65504.0], dtype=np.float16), [2.0**-24, 65504.0]),
        (np.array([True, False]), [1.0, 0.0]),
    ],
    ids=["int64-rounds-to-even", "uint64-rounds-to-even", "big-endian", "float32-widens", "float16-widens", "bool"],
)
def test_buffer_known_answers(value, expected: list[float]) -> None:
    t = Tensor.zeros(1, 1)
    t.data = value
    assert same_bits(t.data, expected)
    assert same_bits(t.data, [float(v) for v in value.tolist()])


def test_a_buffer_serves_every_list_argument() -> None:
    t = tensor(2, 2, [0.5, -1.0, 2.0, 0.25])
    assert t.cross_entropy(np.array([1, 0])).data == t.cross_entropy([1, 0]).data
    table = tensor(3, 1, [3.0, 4.0, 5.0])
    assert embedding_concat(table, np.array([2, 0, 1, 2], dtype=np.int64), 2).data == [5.0, 3.0, 4.0, 5.0]
    t.grad = np.array([1.0, 2.0, 3.0, 4.0], dtype=">f8")
    assert t.grad == [1.0, 2.0, 3.0, 4.0]


def test_a_buffer_can_be_resized_after_it_was_read() -> None:
    b = bytearray(b"\x01\x02")
    Tensor.zeros(1, 2).data = b
    b.extend(b"\x03")  # BufferError if the export were never released
    assert len(b) == 3


# Refusals of buffers: the same messages as for their entries in a list, and
# a hint for an array of more than one dimension.
BUFFER_REFUSALS = {
    "int64-buffer-beyond-32-bits": (
        lambda: setattr(Tensor.zeros(1, 1), "shape", np.array([1, 2, 2**31], dtype=np.int64)),
        TypeError,
        r"shape: entry 2 is 2147483648, outside the 32-bit range -2147483648..2147483647",
    ),
    "uint64-buffer-beyond-64-bits": (
        lambda: embedding_concat(tensor(1, 1, [1.0]), np.array([0, 2**64 - 1], dtype=np.uint64), 1),
        TypeError,
        r"embedding_concat: entry 1 of indices is an integer outside the 32-bit range -2147483648..2147483647",
    ),
    "float-buffer-for-indices": (
        lambda: embedding_concat(tensor(1, 1, [1.0]), np.array([0.0]), 1),
        TypeError,
        r"embedding_concat: entry 0 of indices is a numpy.float64, not an integer",
    ),
    "matrix-for-data": (
        lambda: setattr(Tensor.zeros(2, 3), "data", np.zeros((2, 3))),
        TypeError,
        r"data: the value has 2 dimensions; pass a flat sequence, e\.g\. a\.ravel\(\) of a numpy array",
    ),
    "matrix-for-targets": (
        lambda: tensor(2, 2, [0.0] * 4).cross_entropy(np.zeros((2, 1), dtype=np.int64)),
        TypeError,
        r"cross_entropy: targets has 2 dimensions; pass a flat sequence",
    ),
    "memoryview-of-a-matrix": (
        lambda: setattr(Tensor.zeros(2, 3), "grad", memoryview(np.zeros((2, 3)))),
        TypeError,
        r"grad: the value has 2 dimensions",
    ),
    "zero-dimensional-array": (
        lambda: setattr(Tensor.zeros(1, 1), "data", np.array(2.5)),
        TypeError,
        r"len\(\) of unsized object",
    ),
}


@pytest.mark.parametrize("case", list(BUFFER_REFUSALS))
def test_buffer_refusals(case: str) -> None:
    _check_refusal(*BUFFER_REFUSALS[case])
