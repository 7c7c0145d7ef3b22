"""Reverse-mode automatic differentiation for 2-D tensors of doubles.

Every argument is positional-only. Tensors come only from the factories
(`Tensor.zeros`, `Tensor.randn`) and from operations; `Tensor()` raises
TypeError. Operations check their operands and raise ValueError for shapes and
lengths that do not fit, IndexError for targets and indices out of range; an
argument of the wrong type raises TypeError before anything runs.
"""

from collections.abc import Generator, ValuesView
from collections.abc import Set as AbstractSet
from typing import Any, Never, Protocol, SupportsFloat, SupportsIndex, TypeVar

_T_co = TypeVar("_T_co", covariant=True)

class _Sequence(Protocol[_T_co]):
    """What a list argument takes as a sequence: __len__ and __getitem__ (a list,
    tuple, range, numpy array, array.array, ...); str and bytes are refused."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> _T_co: ...

# A list argument: a sequence, or a set, frozenset, generator, map object,
# dict.keys() or dict.values() (consumed first). An iterator such as
# iter(a_list) is refused.
type _Numbers = (
    _Sequence[SupportsFloat | SupportsIndex]
    | AbstractSet[SupportsFloat | SupportsIndex]
    | ValuesView[SupportsFloat | SupportsIndex]
    | Generator[SupportsFloat | SupportsIndex, Any, Any]
    | map[SupportsFloat | SupportsIndex]
)
type _Integers = (
    _Sequence[SupportsIndex]
    | AbstractSet[SupportsIndex]
    | ValuesView[SupportsIndex]
    | Generator[SupportsIndex, Any, Any]
    | map[SupportsIndex]
)

class Tensor:
    """A rows x cols array of doubles that is also a node of the computation graph."""

    # No argument can be given for `never`, so every call of the class is a
    # type error, as it is an error at run time.
    def __init__(self, never: Never, /) -> None:
        """No constructor: Tensor(...) raises TypeError. Make tensors with Tensor.zeros or Tensor.randn."""

    @staticmethod
    def zeros(rows: SupportsIndex, cols: SupportsIndex, /) -> Tensor:
        """A new rows x cols tensor of 0.0. ValueError if rows * cols is negative or above 2**31 - 1."""

    @staticmethod
    def randn(rows: SupportsIndex, cols: SupportsIndex, /) -> Tensor:
        """A new rows x cols tensor of normal deviates times 1/sqrt(cols).

        The generator restarts on every call, so equal arguments give equal
        values; there is no seed.
        """

    @property
    def data(self, /) -> list[float]:
        """The values, row-major (a fresh copy on every read)."""

    @data.setter
    def data(self, values: _Numbers, /) -> None: ...
    @property
    def grad(self, /) -> list[float]:
        """The gradient, entry for entry with `data` (a fresh copy on every read)."""

    @grad.setter
    def grad(self, values: _Numbers, /) -> None: ...
    @property
    def shape(self, /) -> list[int]:
        """[rows, cols] (a fresh copy on every read)."""

    @shape.setter
    def shape(self, dims: _Integers, /) -> None: ...
    def matmul(self, other: Tensor, /) -> Tensor:
        """Matrix product self (M x K) @ other (K x N), an M x N tensor."""

    def add(self, other: Tensor, /) -> Tensor:
        """Elementwise sum with a tensor of the same shape, or with a 1 x N row added to every row."""

    def tanh(self, /) -> Tensor:
        """Elementwise hyperbolic tangent."""

    def backward(self, /) -> None:
        """Reverse pass: sets this tensor's grad to ones and adds into the grad of everything it was computed from.

        Gradients accumulate across passes; clear them with `zero_grad`.
        """

    def cross_entropy(self, targets: _Integers, /) -> Tensor:
        """Mean softmax cross-entropy of N x K logits against N class targets in 0 .. K-1, as a 1 x 1 tensor."""

    def __add__(self, other: Tensor, /) -> Tensor:
        """self + other, the same as `add`."""

    def __matmul__(self, other: Tensor, /) -> Tensor:
        """self @ other, the same as `matmul`."""

    def __repr__(self, /) -> str:
        """The shape as text, for example "Tensor(2x3)"; str() and print() show the same."""

    def zero_grad(self, /) -> None:
        """Sets every entry of grad to 0.0."""

    def sgd_step(self, lr: SupportsFloat | SupportsIndex, /) -> None:
        """One gradient-descent step in place: data[i] -= lr * grad[i]."""

def embedding_concat(table: Tensor, indices: _Integers, block_size: SupportsIndex, /) -> Tensor:
    """Looks up rows of an R x E table and lays each block of `block_size` indices out as one row.

    The result has len(indices) / block_size rows of block_size * E values.
    RuntimeError "Indices size must be divisible by block_size" when the count
    is not a multiple; IndexError for an index outside 0 .. R-1.
    """
