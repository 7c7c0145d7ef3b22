"""The five differentiable operations: values and gradients bit for bit
against the pure-Python model, the documented examples, and the arguments
each operation refuses."""

from __future__ import annotations

import math
import random

import pytest

import ondrel
from helpers import same_bits, tensor
from members import MODULE_FUNCTIONS, OPERATIONS
from ondrel import Tensor, embedding_concat
from programs import RANDOM_SEEDS, Ops, OverDroppedOps, assert_matches_model, drop_nan_tensors, random_program

# ---------------------------------------------------------------------------
# Bit-for-bit agreement with the model


@pytest.mark.parametrize("seed", RANDOM_SEEDS, ids=lambda s: f"seed{s}")
def test_random_program_matches_model(seed: int) -> None:
    assert_matches_model(random_program, seed)


def diamond(ops: Ops, rng: random.Random) -> None:
    a = ops.leaf(2, 3)
    h = ops.tanh(a)
    left = ops.matmul(h, ops.leaf(3, 3))
    right = ops.tanh(h)
    ops.weighted_backward(ops.add(left, right))


def self_sum(ops: Ops, rng: random.Random) -> None:
    a = ops.leaf(3, 2)
    ops.weighted_backward(ops.add(a, a))


def self_sum_one_row(ops: Ops, rng: random.Random) -> None:
    a = ops.leaf(1, 4)
    ops.weighted_backward(ops.add(a, a))


def self_product(ops: Ops, rng: random.Random) -> None:
    a = ops.leaf(3, 3)
    ops.weighted_backward(ops.matmul(a, a))


def row_broadcast(ops: Ops, rng: random.Random) -> None:
    x, b = ops.leaf(5, 3), ops.leaf(1, 3)
    ops.weighted_backward(ops.tanh(ops.add(x, b)))


def wide_broadcast_row(ops: Ops, rng: random.Random) -> None:
    # A [1, 5] row added to a [2, 3] tensor: only its first three values take part.
    x, b = ops.leaf(2, 3), ops.leaf(1, 5)
    ops.weighted_backward(ops.add(x, b))


def taller_other(ops: Ops, rng: random.Random) -> None:
    # A [2, 3] operand added to a [1, 3] tensor, and a [5, 4] right operand for K = 3.
    x = ops.leaf(1, 3)
    s = ops.add(x, ops.leaf(2, 3))
    ops.weighted_backward(ops.matmul(s, ops.leaf(5, 4)))


def zero_rows(ops: Ops, rng: random.Random) -> None:
    a = ops.leaf(0, 3)
    h = ops.tanh(ops.add(a, ops.leaf(1, 3)))
    ops.weighted_backward(ops.matmul(h, ops.leaf(3, 2)))


def zero_inner(ops: Ops, rng: random.Random) -> None:
    a = ops.leaf(2, 0)
    ops.weighted_backward(ops.tanh(ops.matmul(a, ops.leaf(0, 3))))


def zero_cols(ops: Ops, rng: random.Random) -> None:
    a = ops.leaf(3, 2)
    ops.weighted_backward(ops.tanh(ops.matmul(a, ops.leaf(2, 0))))


def two_passes(ops: Ops, rng: random.Random) -> None:
    a, b = ops.leaf(2, 2), ops.leaf(2, 2)
    y = ops.tanh(ops.add(a, b))
    ops.weighted_backward(y)
    ops.weighted_backward(y)


def classifier(ops: Ops, rng: random.Random) -> None:
    table, w1, b1 = ops.leaf(7, 3), ops.leaf(6, 5), ops.leaf(1, 5)
    w2, b2 = ops.leaf(5, 4), ops.leaf(1, 4)
    params = [table, w1, b1, w2, b2]
    for _ in range(3):
        x = ops.embedding_concat(table, [rng.randrange(7) for _ in range(8)], 2)
        logits = ops.add(ops.matmul(ops.tanh(ops.add(ops.matmul(x, w1), b1)), w2), b2)
        loss = ops.cross_entropy(logits, [rng.randrange(4) for _ in range(4)])
        for p in params:
            ops.zero_grad(p)
        ops.backward(loss)
        for p in params:
            ops.sgd_step(p, 0.3)


def loss_as_operand(ops: Ops, rng: random.Random) -> None:
    # The loss feeds a later node, so its gradient is not 1.0.
    loss = ops.cross_entropy(ops.leaf(3, 4), [0, 3, 1])
    ops.weighted_backward(ops.tanh(ops.add(loss, loss)))


def repeated_indices(ops: Ops, rng: random.Random) -> None:
    table = ops.leaf(3, 2)
    ops.weighted_backward(ops.embedding_concat(table, [1, 1, 0, 1, 2, 1], 3))


# A gradient that nothing has written yet stands for zeros, and its first
# contribution is written as +0.0 plus itself: the same bits as an addition
# into filled zeros, wherever the contribution comes from. These programs aim
# at what that leaves to get wrong.


def negative_zero_first_contributions(ops: Ops, rng: random.Random) -> None:
    # First contributions that come out as -0.0 are stored as +0.0 (0.0 +
    # -0.0), never copied: products with -0.0 weights, saturated tanh slopes
    # (1 - 1·1 = 0 times a negative gradient) and probabilities that
    # underflowed to 0 (times a negative one).
    x, w = ops.leaf(2, 3), ops.leaf(3, 2, [-0.0] * 6)
    h = ops.tanh(ops.add(ops.matmul(x, w), ops.leaf(1, 2, [-0.0, 0.0])))
    ops.weighted_backward(ops.add(ops.matmul(h, ops.leaf(2, 2, [-0.0] * 4)), h))
    minus_one = ops.leaf(2, 1, [-1.0, -1.0])  # makes the gradients below negative
    saturated = ops.tanh(ops.leaf(2, 2, [40.0, -40.0, 50.0, -35.0]))
    ops.backward(ops.matmul(saturated, minus_one))
    logits = ops.leaf(2, 3, [0.0, -1000.0, 1.0, -2000.0, 0.0, 3.0])
    ops.backward(ops.matmul(ops.cross_entropy(logits, [0, 2]), ops.leaf(1, 1, [-1.0])))


def gradients_that_no_closure_writes(ops: Ops, rng: random.Random) -> None:
    # A product of no rows passes nothing back, so the nodes below it run
    # their closures on a gradient that stands for zeros: a NaN or an infinity
    # among their values still meets those zeros (NaN · 0, ∞ · 0).
    b = ops.leaf(3, 4, [math.nan, math.inf, 1.0, -2.0, 0.5, 0.0, -0.0, 3.0, 1.5, -1.5, 2.5, -math.inf])
    h = ops.add(ops.tanh(b), ops.leaf(1, 4))
    below = ops.matmul(ops.leaf(4, 3), h)
    empty = ops.matmul(ops.leaf(0, 4), below)
    ops.weighted_backward(empty)


def step_on_a_cleared_gradient(ops: Ops, rng: random.Random) -> None:
    # zero_grad stands for zeros until a contribution writes them; a step
    # still meets them as values: data - ∞·0 is NaN.
    x = ops.leaf(2, 2)
    ops.weighted_backward(ops.tanh(x))
    ops.zero_grad(x)
    ops.sgd_step(x, math.inf)
    ops.zero_grad(x)
    ops.weighted_backward(ops.tanh(x))


PROGRAMS = [
    diamond,
    self_sum,
    self_sum_one_row,
    self_product,
    row_broadcast,
    wide_broadcast_row,
    taller_other,
    zero_rows,
    zero_inner,
    zero_cols,
    two_passes,
    classifier,
    loss_as_operand,
    repeated_indices,
    negative_zero_first_contributions,
    gradients_that_no_closure_writes,
    step_on_a_cleared_gradient,
]


@pytest.mark.parametrize("program", PROGRAMS, ids=lambda p: p.__name__)
def test_program_matches_model(program) -> None:
    assert_matches_model(program, seed=7)


# Every way to meet a gradient that nothing has written, over memory that
# held something: each tensor is made right after tensors of its size whose
# data and gradient held NaNs were dropped (OverDroppedOps), and [32, 32]
# lists (8 KiB) come from the buffer cache, which hands their blocks back as
# they were left. A gradient is read (the property), stepped on, added into
# first by each operation, read by a closure as its own node's gradient,
# and added into again after zero_grad.

SIDE = 32


def _square(ops: Ops):
    return ops.leaf(SIDE, SIDE)


def read_and_stepped_before_a_pass(ops: Ops, rng: random.Random) -> None:
    h = ops.tanh(ops.add(ops.matmul(_square(ops), _square(ops)), ops.leaf(1, SIDE)))
    ops.cross_entropy(h, [0] * SIDE)
    ops.sgd_step(_square(ops), 0.5)


def first_contributions_of_add(ops: Ops, rng: random.Random) -> None:
    ops.weighted_backward(ops.add(ops.add(_square(ops), _square(ops)), ops.leaf(1, SIDE)))


def first_contribution_of_a_self_sum(ops: Ops, rng: random.Random) -> None:
    a = _square(ops)
    ops.weighted_backward(ops.add(a, a))


def first_contributions_of_matmul(ops: Ops, rng: random.Random) -> None:
    ops.weighted_backward(ops.matmul(_square(ops), _square(ops)))


def first_contribution_of_a_self_product(ops: Ops, rng: random.Random) -> None:
    a = _square(ops)
    ops.weighted_backward(ops.matmul(a, a))


def first_contribution_of_tanh(ops: Ops, rng: random.Random) -> None:
    ops.weighted_backward(ops.tanh(_square(ops)))


def first_contribution_of_cross_entropy(ops: Ops, rng: random.Random) -> None:
    ops.weighted_backward(ops.cross_entropy(_square(ops), [rng.randrange(SIDE) for _ in range(SIDE)]))


def first_contribution_of_embedding_concat(ops: Ops, rng: random.Random) -> None:
    # Indices in the table's first half only: the rows of the second half
    # receive nothing and keep their zeros.
    indices = [rng.randrange(SIDE // 2) for _ in range(2 * SIDE)]
    ops.weighted_backward(ops.embedding_concat(_square(ops), indices, 2))


def own_gradients_nothing_wrote(ops: Ops, rng: random.Random) -> None:
    # A product of no rows passes nothing back: every closure below it reads
    # its own node's gradient unwritten.
    x = ops.embedding_concat(_square(ops), [rng.randrange(SIDE) for _ in range(SIDE)], 1)
    h = ops.tanh(ops.add(ops.matmul(x, _square(ops)), ops.leaf(1, SIDE)))
    ops.weighted_backward(ops.matmul(ops.leaf(0, SIDE), h))


def added_into_after_zero_grad(ops: Ops, rng: random.Random) -> None:
    p = _square(ops)
    ops.weighted_backward(ops.tanh(p))
    ops.zero_grad(p)
    ops.sgd_step(p, 0.5)
    ops.weighted_backward(ops.tanh(p))


OVER_DROPPED = [
    read_and_stepped_before_a_pass,
    first_contributions_of_add,
    first_contribution_of_a_self_sum,
    first_contributions_of_matmul,
    first_contribution_of_a_self_product,
    first_contribution_of_tanh,
    first_contribution_of_cross_entropy,
    first_contribution_of_embedding_concat,
    own_gradients_nothing_wrote,
    added_into_after_zero_grad,
]


@pytest.mark.parametrize("program", OVER_DROPPED, ids=lambda p: p.__name__)
def test_gradients_nothing_wrote_read_as_zeros_over_reused_memory(program) -> None:
    assert_matches_model(program, seed=11, backend=OverDroppedOps)


# ---------------------------------------------------------------------------
# Documented examples


def test_add_broadcasts_one_row_and_sums_its_gradient_over_rows() -> None:
    x = tensor(4, 3, [float(i) for i in range(12)])
    b = tensor(1, 3, [10.0, 20.0, 30.0])
    out = x + b
    assert out.shape == [4, 3]
    assert out.data[:3] == [10.0, 21.0, 32.0] and out.data[9:] == [19.0, 30.0, 41.0]
    out.backward()
    assert b.grad == [4.0, 4.0, 4.0] and x.grad == [1.0] * 12


def test_add_with_a_longer_row_leaves_the_extra_entries_alone() -> None:
    x, b = Tensor.zeros(2, 3), tensor(1, 5, [1.0, 2.0, 3.0, 4.0, 5.0])
    b.grad = [0.5] * 5
    out = x.add(b)
    assert out.data == [1.0, 2.0, 3.0, 1.0, 2.0, 3.0]
    out.backward()
    assert b.grad == [2.5, 2.5, 2.5, 0.5, 0.5]


def test_matmul_small_example() -> None:
    a, b = tensor(1, 2, [1.0, 2.0]), tensor(2, 1, [3.0, 4.0])
    out = a @ b
    assert (out.shape, out.data) == ([1, 1], [11.0])
    out.backward()
    assert a.grad == [3.0, 4.0] and b.grad == [1.0, 2.0]


def test_matmul_reads_only_the_first_k_rows_of_other() -> None:
    a, b = tensor(2, 3, [1.0] * 6), tensor(5, 4, [1.0] * 20)
    out = a @ b
    assert out.shape == [2, 4] and out.data == [3.0] * 8
    out.backward()
    assert b.grad == [2.0] * 12 + [0.0] * 8


def test_matmul_with_no_inner_dimension_is_zero() -> None:
    out = Tensor.zeros(2, 0) @ Tensor.zeros(0, 3)
    assert out.shape == [2, 3] and out.data == [0.0] * 6


def test_matmul_sum_starts_from_positive_zero() -> None:
    # 0.0 + (-0.0) is +0.0: the sum starts from the zero the entry holds.
    out = tensor(1, 1, [-0.0]) @ tensor(1, 1, [1.0])
    assert math.copysign(1.0, out.data[0]) == 1.0


@pytest.mark.parametrize(
    ("x", "value", "slope"),
    [
        (0.0, 0.0, 1.0),
        (0.5, math.tanh(0.5), 1.0 - math.tanh(0.5) ** 2),
        (30.0, 1.0, 0.0),
        (-31.5, -1.0, 0.0),
        (math.inf, 1.0, 0.0),
        (-math.inf, -1.0, 0.0),
    ],
    ids=["zero", "half", "saturated", "saturated-negative", "inf", "-inf"],
)
def test_tanh_values_and_slopes(x: float, value: float, slope: float) -> None:
    a = tensor(1, 1, [x])
    out = a.tanh()
    out.backward()
    assert out.data == [value] and a.grad == [slope]


def test_tanh_nan_propagates_into_the_gradient() -> None:
    a = tensor(1, 2, [math.nan, 1.0])
    out = a.tanh()
    out.backward()
    assert math.isnan(out.data[0]) and math.isnan(a.grad[0]) and not math.isnan(a.grad[1])


def test_tanh_backward_reads_the_result_values_when_it_runs() -> None:
    a = tensor(1, 1, [0.3])
    out = a.tanh()
    out.data = [0.5]
    out.backward()
    assert a.grad == [1.0 - 0.5 * 0.5]


def _ce(rows: int, cols: int, logits: list[float], targets: list[int]) -> tuple[Tensor, Tensor]:
    x = tensor(rows, cols, logits)
    loss = x.cross_entropy(targets)
    loss.backward()
    return x, loss


def test_cross_entropy_even_split() -> None:
    x, loss = _ce(1, 2, [0.0, 0.0], [0])
    assert loss.shape == [1, 1] and loss.data == [-math.log(0.5 + 1e-7)]
    assert x.grad == [-0.5, 0.5]


@pytest.mark.parametrize(
    ("target", "loss", "grad"),
    [(1, -math.log(1e-7), [1.0, -1.0]), (0, -math.log(1.0 + 1e-7), [0.0, 0.0])],
    ids=["wrong-class", "right-class"],
)
def test_cross_entropy_huge_logit_gap(target: int, loss: float, grad: list[float]) -> None:
    x, out = _ce(1, 2, [0.0, -1000.0], [target])
    assert out.data == [loss] and x.grad == grad


def test_cross_entropy_huge_logits_stay_finite() -> None:
    x, out = _ce(2, 3, [1e300, -1e300, 0.0, 5000.0, 5000.0, -5000.0], [1, 0])
    assert math.isfinite(out.data[0]) and all(math.isfinite(g) for g in x.grad)


def test_cross_entropy_rows_below_the_floor_give_nan() -> None:
    _, out = _ce(1, 2, [-2e9, -3e9], [0])
    assert math.isnan(out.data[0])


def test_cross_entropy_without_rows_is_nan_and_adds_nothing() -> None:
    x, out = _ce(0, 3, [], [])
    assert math.isnan(out.data[0]) and x.grad == []


def test_cross_entropy_ignores_extra_targets_and_later_logit_changes() -> None:
    x = tensor(1, 3, [0.1, 0.2, 0.3])
    loss = x.cross_entropy([2, 7, -1])
    x.data = [9.0, 9.0, 9.0]
    loss.backward()
    y, ref = _ce(1, 3, [0.1, 0.2, 0.3], [2])
    assert loss.data == ref.data and x.grad == y.grad


def test_embedding_example_with_a_repeated_index() -> None:
    table = tensor(3, 2, [0.0, 1.0, 10.0, 11.0, 20.0, 21.0])
    out = embedding_concat(table, [2, 0, 1, 1], 2)
    assert out.shape == [2, 4] and out.data == [20.0, 21.0, 0.0, 1.0, 10.0, 11.0, 10.0, 11.0]
    out.backward()
    assert table.grad == [1.0, 1.0, 2.0, 2.0, 1.0, 1.0]


@pytest.mark.parametrize(
    ("indices", "block", "shape"),
    [([2, 0, 1], 1, [3, 2]), ([2, 0, 1], 3, [1, 6]), ([], 2, [0, 4])],
    ids=["row-lookup", "one-block", "empty"],
)
def test_embedding_shapes(indices: list[int], block: int, shape: list[int]) -> None:
    table = tensor(3, 2, [0.0, 1.0, 10.0, 11.0, 20.0, 21.0])
    out = embedding_concat(table, indices, block)
    assert out.shape == shape
    assert out.data == [v for i in indices for v in table.data[2 * i : 2 * i + 2]]


def test_embedding_copies_values() -> None:
    table = tensor(2, 1, [1.0, 2.0])
    out = embedding_concat(table, [1], 1)
    table.data = [5.0, 6.0]
    assert out.data == [2.0]


# ---------------------------------------------------------------------------
# Refused arguments: nothing is created or changed


def _operands() -> dict[str, Tensor]:
    t = {
        "m23": tensor(2, 3, [1.0] * 6),
        "m34": tensor(3, 4, [1.0] * 12),
        "m32": tensor(3, 2, [1.0] * 6),
        "row2": tensor(1, 2, [1.0, 2.0]),
        "m13": tensor(1, 3, [1.0] * 3),
        "table": tensor(4, 2, [1.0] * 8),
        "logits": tensor(2, 3, [0.5] * 6),
        "k0": Tensor.zeros(2, 0),
        "short": tensor(2, 3, [1.0] * 5),
        "shape3": Tensor.zeros(2, 3),
        "neg": Tensor.zeros(-2, -3),
    }
    t["shape3"].shape = [2, 3, 1]
    return t


REFUSED = [
    ("add-row-too-narrow", lambda t: t["m23"] + t["row2"], ValueError),
    ("add-taller-too-small", lambda t: t["m34"] + t["m23"], ValueError),
    ("add-self-data-short", lambda t: t["short"] + t["m23"], ValueError),
    ("add-other-data-short", lambda t: t["m23"] + t["short"], ValueError),
    ("add-three-entry-shape", lambda t: t["shape3"] + t["shape3"], ValueError),
    ("matmul-inner-mismatch", lambda t: t["m23"] @ t["m23"], ValueError),
    ("matmul-other-data-short", lambda t: t["m32"] @ t["short"], ValueError),
    ("matmul-three-entry-shape", lambda t: t["shape3"] @ t["m34"], ValueError),
    ("matmul-result-count-negative", lambda t: t["m23"] @ t["neg"], ValueError),
    ("tanh-data-short", lambda t: t["short"].tanh(), ValueError),
    ("tanh-three-entry-shape", lambda t: t["shape3"].tanh(), ValueError),
    ("ce-target-too-large", lambda t: t["logits"].cross_entropy([0, 3]), IndexError),
    ("ce-target-negative", lambda t: t["logits"].cross_entropy([-1, 0]), IndexError),
    ("ce-too-few-targets", lambda t: t["logits"].cross_entropy([0]), ValueError),
    ("ce-no-classes", lambda t: t["k0"].cross_entropy([0, 0]), ValueError),
    ("ce-negative-rows", lambda t: t["neg"].cross_entropy([0, 0]), ValueError),
    ("ce-data-short", lambda t: t["short"].cross_entropy([0, 0]), ValueError),
    ("emb-index-too-large", lambda t: embedding_concat(t["table"], [0, 4], 1), IndexError),
    ("emb-index-negative", lambda t: embedding_concat(t["table"], [-1, 0], 2), IndexError),
    ("emb-block-zero", lambda t: embedding_concat(t["table"], [0], 0), ValueError),
    ("emb-block-negative", lambda t: embedding_concat(t["table"], [0, 1], -1), ValueError),
    ("emb-table-data-short", lambda t: embedding_concat(t["short"], [0], 1), ValueError),
    ("emb-not-divisible", lambda t: embedding_concat(t["table"], [0, 1, 2, 3, 0], 2), RuntimeError),
    ("emb-not-divisible-before-bad-index", lambda t: embedding_concat(t["table"], [9, 9, 9], 2), RuntimeError),
]


@pytest.mark.parametrize(("case", "call", "error"), REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_arguments_change_nothing(case: str, call, error: type[Exception]) -> None:
    operands = _operands()
    before = {k: (v.data, v.grad, v.shape) for k, v in operands.items()}
    with pytest.raises(error) as info:
        call(operands)
    assert {k: (v.data, v.grad, v.shape) for k, v in operands.items()} == before
    if error is RuntimeError:
        assert str(info.value) == "Indices size must be divisible by block_size"
    else:
        assert str(info.value).split(":")[0] in OPERATIONS


def test_refusal_messages_show_the_numbers() -> None:
    with pytest.raises(IndexError, match=r"index 4 at position 1 .* rows 0\.\.3"):
        embedding_concat(tensor(4, 2, [0.0] * 8), [0, 4], 1)
    with pytest.raises(ValueError, match=r"2 rows need 2 targets, got 1"):
        Tensor.zeros(2, 3).cross_entropy([0])
    with pytest.raises(ValueError, match=r"K x N = 6 values, not 4"):
        Tensor.zeros(2, 3) @ Tensor.zeros(2, 2)


def _shaped(shape: list[int]) -> Tensor:
    t = Tensor.zeros(1, 1)
    t.shape = shape
    return t


def _shrunk_grad(n: int) -> Tensor:
    """The result of tanh over n values, whose operand's grad then lost one entry."""
    a = tensor(1, n, [0.5] * n)
    out = a.tanh()
    a.grad = [0.0] * (n - 1)
    return out


def _sgd(data: list[float], grad: list[float]) -> None:
    t = Tensor.zeros(1, 1)
    t.data, t.grad = data, grad
    t.sgd_step(0.1)


# Every message that counts something, for a count of one and of more: the
# noun (and verb) must agree with the number.
COUNTED_MESSAGES = [
    ("shape-entries-1", lambda: _shaped([2]).tanh(), "tanh: self has shape [2] with 1 entry; expected [rows, cols]"),
    (
        "shape-entries-3",
        lambda: _shaped([2, 3, 1]).tanh(),
        "tanh: self has shape [2, 3, 1] with 3 entries; expected [rows, cols]",
    ),
    (
        "elements-1",
        lambda: tensor(1, 1, []).tanh(),
        "tanh: self has shape [1, 1] (1 element) but its data holds 0 values",
    ),
    (
        "elements-2",
        lambda: tensor(1, 2, [1.0]).tanh(),
        "tanh: self has shape [1, 2] (2 elements) but its data holds 1 value",
    ),
    (
        "add-values-1",
        lambda: Tensor.zeros(2, 3) + Tensor.zeros(1, 1),
        "add: other has shape [1, 1] (1 value) but self of shape [2, 3] needs 3",
    ),
    (
        "add-values-2",
        lambda: Tensor.zeros(2, 3) + Tensor.zeros(1, 2),
        "add: other has shape [1, 2] (2 values) but self of shape [2, 3] needs 3",
    ),
    (
        "matmul-values-1",
        lambda: Tensor.zeros(1, 1) @ Tensor.zeros(0, 1),
        "matmul: self has shape [1, 1] (K = 1) and other has shape [0, 1], but other must hold K x N = 1 value, not 0",
    ),
    (
        "matmul-values-2",
        lambda: Tensor.zeros(1, 2) @ Tensor.zeros(1, 1),
        "matmul: self has shape [1, 2] (K = 2) and other has shape [1, 1], but other must hold K x N = 2 values, not 1",
    ),
    (
        "ce-classes-1-row",
        lambda: Tensor.zeros(1, 0).cross_entropy([0]),
        "cross_entropy: logits have shape [1, 0]; 1 row needs at least one class",
    ),
    (
        "ce-classes-2-rows",
        lambda: Tensor.zeros(2, 0).cross_entropy([0, 0]),
        "cross_entropy: logits have shape [2, 0]; 2 rows need at least one class",
    ),
    ("ce-targets-1", lambda: Tensor.zeros(1, 3).cross_entropy([]), "cross_entropy: 1 row needs 1 target, got 0"),
    ("ce-targets-2", lambda: Tensor.zeros(2, 3).cross_entropy([0]), "cross_entropy: 2 rows need 2 targets, got 1"),
    (
        "backward-entries-1",
        lambda: _shrunk_grad(1).backward(),
        "tanh: backward needs 1 entry in self's grad but it holds 0",
    ),
    (
        "backward-entries-2",
        lambda: _shrunk_grad(2).backward(),
        "tanh: backward needs 2 entries in self's grad but it holds 1",
    ),
    ("sgd-entries-1", lambda: _sgd([1.0, 2.0], [1.0]), "sgd_step: grad holds 1 entry but data holds 2 values"),
    ("sgd-values-1", lambda: _sgd([1.0], []), "sgd_step: grad holds 0 entries but data holds 1 value"),
]


@pytest.mark.parametrize(("case", "call", "message"), COUNTED_MESSAGES, ids=[c[0] for c in COUNTED_MESSAGES])
def test_counts_in_messages_agree_with_their_nouns(case: str, call, message: str) -> None:
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Lists replaced between the forward step and the reverse pass


def _replace(target: str, field: str, value: list[float]):
    def act(t: dict[str, Tensor]) -> None:
        setattr(t[target], field, value)

    return act


def _graph(kind: str) -> dict[str, Tensor]:
    a, b = tensor(2, 3, [0.5] * 6), tensor(3, 2, [0.25] * 6)
    row = tensor(1, 3, [1.0] * 3)
    if kind == "add":
        return {"a": a, "b": row, "out": a + row}
    if kind == "matmul":
        return {"a": a, "b": b, "out": a @ b}
    if kind == "tanh":
        return {"a": a, "out": a.tanh()}
    if kind == "ce":
        return {"a": a, "out": a.cross_entropy([0, 2])}
    table = tensor(3, 2, [1.0] * 6)
    return {"a": table, "out": embedding_concat(table, [2, 1], 1)}


@pytest.mark.parametrize(
    ("kind", "act"),
    [
        ("add", _replace("a", "grad", [0.0])),
        ("add", _replace("b", "grad", [0.0, 0.0])),
        ("add", _replace("out", "grad", [])),
        ("matmul", _replace("a", "grad", [0.0] * 5)),
        ("matmul", _replace("b", "grad", [])),
        ("matmul", _replace("a", "data", [1.0])),
        ("matmul", _replace("b", "data", [1.0] * 5)),
        ("tanh", _replace("a", "grad", [0.0])),
        ("tanh", _replace("out", "data", [0.0])),
        ("ce", _replace("a", "grad", [0.0] * 5)),
        ("emb", _replace("a", "grad", [0.0] * 5)),
    ],
    ids=[
        "add-self-grad",
        "add-row-grad",
        "add-result-grad",
        "matmul-self-grad",
        "matmul-other-grad",
        "matmul-self-data",
        "matmul-other-data",
        "tanh-self-grad",
        "tanh-result-data",
        "ce-logits-grad",
        "emb-table-grad",
    ],
)
def test_backward_refuses_buffers_that_shrank(kind: str, act) -> None:
    g = _graph(kind)
    act(g)
    with pytest.raises(ValueError, match="backward needs"):
        g["out"].backward()


@pytest.mark.parametrize("kind", ["add", "matmul"])
def test_a_refused_closure_leaves_every_gradient_unwritten(kind: str) -> None:
    # The closure refuses other's replaced gradient; self's, over memory that
    # held NaNs, still reads as zeros: nothing changes before every list the
    # closure adds into has been checked.
    drop_nan_tensors(SIDE, SIDE, count=4)
    a, b = Tensor.zeros(SIDE, SIDE), Tensor.zeros(SIDE, SIDE)
    out = a + b if kind == "add" else a @ b
    b.grad = [0.0]
    with pytest.raises(ValueError, match="in other's grad"):
        out.backward()
    assert same_bits(a.grad, [0.0] * (SIDE * SIDE))


def test_a_failed_pass_keeps_what_ran_before_it() -> None:
    a = tensor(1, 2, [0.0, 0.0])
    h = a.tanh()
    out = h + h
    a.grad = [0.0]
    with pytest.raises(ValueError):
        out.backward()
    assert out.grad == [1.0, 1.0] and h.grad == [2.0, 2.0]


# ---------------------------------------------------------------------------
# Central differences over the whole model


def _model_loss(params: list[Tensor], indices: list[int], targets: list[int]) -> Tensor:
    table, w1, b1, w2, b2 = params
    x = embedding_concat(table, indices, 3)
    return ((x @ w1 + b1).tanh() @ w2 + b2).cross_entropy(targets)


@pytest.mark.parametrize("seed", range(3), ids=lambda s: f"seed{s}")
def test_gradients_match_central_differences(seed: int) -> None:
    rng = random.Random(seed)
    shapes = [(6, 2), (6, 5), (1, 5), (5, 6), (1, 6)]
    params = [tensor(r, c, [rng.gauss(0.0, 0.7) for _ in range(r * c)]) for r, c in shapes]
    indices = [rng.randrange(6) for _ in range(12)]
    targets = [rng.randrange(6) for _ in range(4)]
    _model_loss(params, indices, targets).backward()
    h = 1e-5
    for p in params:
        analytic = p.grad
        for i in rng.sample(range(len(p.data)), min(4, len(p.data))):
            base = p.data
            p.data = base[:i] + [base[i] + h] + base[i + 1 :]
            up = _model_loss(params, indices, targets).data[0]
            p.data = base[:i] + [base[i] - h] + base[i + 1 :]
            down = _model_loss(params, indices, targets).data[0]
            p.data = base
            # The loss adds 1e-7 inside its logarithm and the gradient ignores it,
            # so the two agree to about 1e-7 / p, not to rounding.
            assert analytic[i] == pytest.approx((up - down) / (2 * h), rel=1e-4, abs=1e-7)


def test_module_exposes_only_the_class_and_its_functions() -> None:
    own = {k for k in vars(ondrel) if not k.startswith("__")}
    assert own == {"Tensor", *MODULE_FUNCTIONS}
