"""How list and integer arguments are converted: refused entries are
reported by member, position and type in a short message; integers are taken
only from what has __index__; and a process whose daemon threads are
converting at exit ends cleanly."""

from __future__ import annotations

import collections.abc
import re
import subprocess
import sys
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


class _Bad:
    """A number whose conversions fail: the TypeError keeps the failure as its cause."""

    def __float__(self) -> float:
        raise ArithmeticError("no float today")

    def __index__(self) -> int:
        raise ArithmeticError("no index today")


@pytest.mark.parametrize(
    ("field", "expected"), [("data", "not a number"), ("shape", "not an integer")], ids=["float", "index"]
)
def test_a_failing_conversion_is_the_cause(field: str, expected: str) -> None:
    error = _refusal(lambda: setattr(Tensor.zeros(1, 1), field, [1, _Bad()]))
    assert type(error) is TypeError and str(error) == f"{field}: entry 1 is a _Bad, {expected}"
    assert type(error.__cause__) is ArithmeticError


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


@pytest.mark.parametrize(
    "value",
    [Fraction(1, 3), Decimal("0.1"), np.float32(0.1), np.float16(0.5), np.int64(2**53 + 1), True, _Index()],
    ids=["fraction", "decimal", "numpy-float32", "numpy-float16", "numpy-int64", "bool", "index-class"],
)
def test_doubles_take_every_number_they_took_before(value) -> None:
    t = Tensor.zeros(1, 1)
    t.data = [value]
    expected = float(value) if not isinstance(value, _Index) else 1.0
    assert same_bits(t.data, [expected])
