"""The configurations the bench times, in one list: the example model at
three sizes and the plain MLP at two. A new configuration is one line of
CONFIGS; a new kind of model is a class here with the same properties, its
steps (see models.py) and its case in the C++ program's --step."""

from __future__ import annotations

from dataclasses import dataclass
from typing import ClassVar

Layer = tuple[int, int, int]

# The library's cross-entropy constants (core/tensor.h, ondrel::cross_entropy),
# which the hand-written numpy steps follow: where each row's maximum starts,
# and what the target's probability gets inside the logarithm.
ROW_MAX_START = -1e9
LOG_FLOOR = 1e-7


class Config:
    """What every configuration gives: its `name`, its `model` kind (a key of
    MODELS), `dims` (its numbers in the order MODELS names them), its
    `batch` rows, `width` inputs to the first layer, `hidden` units and
    `classes`, `live_tensor_bytes`, and `cxx_model`, the model as the C++
    program's --step takes it."""

    name: str
    model: ClassVar[str]
    batch: int
    width: int
    hidden: int
    classes: int

    @property
    def layers(self) -> list[Layer]:
        """(M, K, N) of the step's two matrix products: the first layer's input
        times W1, the hidden layer times W2. Each also runs its two gradient
        products (dA += G·Bᵀ, dB += Aᵀ·G) on the same M, K, N."""
        return [(self.batch, self.width, self.hidden), (self.batch, self.hidden, self.classes)]

    @property
    def product_flops(self) -> float:
        """Flops of the step's six matrix products: 2·M·K·N each, a multiply
        and an add per term."""
        return sum(3 * 2.0 * m * k * n for m, k, n in self.layers)


@dataclass(frozen=True)
class Example(Config):
    """The example model: each row embeds `block` indices from a table of
    `vocab` rows of `emb` values, then a hidden layer of tanh and a layer of
    `vocab` classes."""

    name: str
    vocab: int
    emb: int
    block: int
    hidden: int
    batch: int
    model: ClassVar[str] = "example"

    @property
    def dims(self) -> str:
        return f"{self.vocab}, {self.emb}, {self.block}, {self.hidden}, {self.batch}"

    @property
    def width(self) -> int:
        return self.block * self.emb

    @property
    def classes(self) -> int:
        return self.vocab

    @property
    def cxx_model(self) -> str:
        return f"example,{self.vocab},{self.emb},{self.block},{self.hidden},{self.batch}"

    @property
    def live_tensor_bytes(self) -> int:
        """Data and gradient bytes of every tensor a step holds at once: the
        five parameters and the seven nodes of the step's graph."""
        B, V, E, S, H = self.batch, self.vocab, self.emb, self.block, self.hidden
        params = V * E + S * E * H + H + H * V + V
        graph = B * S * E + 3 * B * H + 2 * B * V + 1
        return 2 * 8 * (params + graph)


@dataclass(frozen=True)
class Mlp(Config):
    """The plain two-layer MLP a user writes first: a batch of `inputs`
    values a row, fed from numpy arrays each step, a hidden layer of tanh and
    a layer of `classes` classes."""

    name: str
    batch: int
    inputs: int
    hidden: int
    classes: int
    model: ClassVar[str] = "mlp"

    @property
    def dims(self) -> str:
        return f"{self.batch}, {self.inputs}, {self.hidden}, {self.classes}"

    @property
    def width(self) -> int:
        return self.inputs

    @property
    def cxx_model(self) -> str:
        return f"mlp,{self.batch},{self.inputs},{self.hidden},{self.classes}"

    @property
    def live_tensor_bytes(self) -> int:
        """Data and gradient bytes of every tensor a step holds at once: the
        four parameters, the input batch and the six nodes computed from it."""
        B, W, H, C = self.batch, self.inputs, self.hidden, self.classes
        params = W * H + H + H * C + C
        graph = B * W + 3 * B * H + 2 * B * C + 1
        return 2 * 8 * (params + graph)


# The kinds of model, by Config.model, as the tables name them and their
# numbers.
MODELS: dict[str, str] = {
    "example": "the example model (vocabulary, embedding, block, hidden, batch)",
    "mlp": "the plain MLP (batch, inputs, hidden, classes)",
}

CONFIGS: list[Config] = [
    Example("small", 27, 10, 3, 200, 32),
    Example("medium", 27, 24, 8, 512, 256),
    Example("large", 512, 64, 8, 1024, 512),
    Mlp("mlp-256", 256, 100, 256, 10),
    Mlp("mlp-1024", 1024, 256, 512, 10),
]


def config_named(name: str) -> Config:
    return next(c for c in CONFIGS if c.name == name)


def configs_of(model: str) -> list[Config]:
    return [c for c in CONFIGS if c.model == model]
