"""The library's public members: the one list the tests check their tables
against (children/ puts this directory on its path to import it too).

test_members.py fails while this list and the built module disagree, and
while a member lacks what its group asks of the tests: an operation its
model, its place in the random programs and its refusal rows; every member
a call from the fuzzer (children/fuzz_surface.py reports any it never made)
and its calls with something else in an argument's place (MISPLACED below,
from which the tables of those calls are made). A new member goes into its
group here first; the failures then name what is missing.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import ondrel
from ondrel import Tensor, embedding_concat

# Tensor.zeros, Tensor.randn: static methods that make a leaf.
FACTORIES = ("zeros", "randn")
# The list properties, read and assigned.
PROPERTIES = ("data", "grad", "shape")
# The differentiable operations, each a node of the graph with a backward
# step: modelled in refmodel.py, used by the random programs, refused in
# test_ops.py's REFUSED table, rows in docs/errors.md.
OPERATIONS = ("add", "matmul", "tanh", "cross_entropy", "embedding_concat")
# The reverse pass and the training helpers: modelled too.
TRAINING = ("backward", "zero_grad", "sgd_step")
# The operator forms of two operations, and the operation each one is.
OPERATORS = {"__add__": "add", "__matmul__": "matmul"}
# The text form, and the refusal of pickle and copy.
OTHERS = ("__repr__", "__reduce__")

MEMBERS = (*FACTORIES, *PROPERTIES, *OPERATIONS, *TRAINING, *OPERATORS, *OTHERS)
# The members that are functions of the module rather than of Tensor.
MODULE_FUNCTIONS = ("embedding_concat",)


@dataclass(frozen=True)
class Misplaced:
    """A call of a member with `x` in one argument's place and a tensor `t`
    wherever another tensor goes."""

    text: str  # the call as a line of Python, {x} and {t} standing for the two
    call: Callable[[object, Tensor], object]
    tensor: bool = True  # x stands where a tensor belongs; else a number or a list
    accepts: type | tuple[type, ...] = ()  # what x may be there and be valid


# Every member's calls with something else in one argument's place, by slot.
# The tables of such calls are made from these: the fuzzer passes None, junk
# and objects that hold no tensor through every one (children/fuzz_surface.py
# MISUSES); test_tensor.py (_no_tensor_calls) passes None and an object that
# holds no tensor, and test_reliability.py (_UNINITIALISED_USES) the latter,
# where a tensor belongs. __reduce__ takes no argument; pickle and copy reach
# it, in tables of their own.
MISPLACED: dict[str, dict[str, Misplaced]] = {
    "zeros": {"rows": Misplaced("Tensor.zeros({x}, 1)", lambda x, t: Tensor.zeros(x, 1), tensor=False, accepts=int)},
    "randn": {"rows": Misplaced("Tensor.randn({x}, 1)", lambda x, t: Tensor.randn(x, 1), tensor=False, accepts=int)},
    **{
        field: {
            "read": Misplaced(f"Tensor.{field}.fget({{x}})", lambda x, t, f=field: getattr(Tensor, f).fget(x)),
            "write": Misplaced(
                f"Tensor.{field}.fset({{x}}, {value!r})", lambda x, t, f=field, v=value: getattr(Tensor, f).fset(x, v)
            ),
        }
        for field, value in (("data", [1.0]), ("grad", [1.0]), ("shape", [1, 1]))
    },
    "add": {
        "receiver": Misplaced("Tensor.add({x}, {t})", lambda x, t: Tensor.add(x, t)),
        "operand": Misplaced("{t}.add({x})", lambda x, t: t.add(x)),
    },
    "matmul": {
        "receiver": Misplaced("Tensor.matmul({x}, {t})", lambda x, t: Tensor.matmul(x, t)),
        "operand": Misplaced("{t}.matmul({x})", lambda x, t: t.matmul(x)),
    },
    "tanh": {"receiver": Misplaced("Tensor.tanh({x})", lambda x, t: Tensor.tanh(x))},
    "cross_entropy": {
        "receiver": Misplaced("Tensor.cross_entropy({x}, [0])", lambda x, t: Tensor.cross_entropy(x, [0]))
    },
    "embedding_concat": {
        "table": Misplaced("embedding_concat({x}, [0], 1)", lambda x, t: embedding_concat(x, [0], 1)),
        "indices": Misplaced("embedding_concat({t}, {x}, 1)", lambda x, t: embedding_concat(t, x, 1), tensor=False),
        "block": Misplaced(
            "embedding_concat({t}, [], {x})", lambda x, t: embedding_concat(t, [], x), tensor=False, accepts=int
        ),
    },
    "backward": {"receiver": Misplaced("Tensor.backward({x})", lambda x, t: Tensor.backward(x))},
    "zero_grad": {"receiver": Misplaced("Tensor.zero_grad({x})", lambda x, t: Tensor.zero_grad(x))},
    "sgd_step": {
        "receiver": Misplaced("Tensor.sgd_step({x}, 0.1)", lambda x, t: Tensor.sgd_step(x, 0.1)),
        "rate": Misplaced("{t}.sgd_step({x})", lambda x, t: t.sgd_step(x), tensor=False, accepts=(int, float)),
    },
    "__add__": {
        "receiver": Misplaced("Tensor.__add__({x}, {t})", lambda x, t: Tensor.__add__(x, t)),
        "operator": Misplaced("{t} + {x}", lambda x, t: t + x),
        "reflected": Misplaced("{x} + {t}", lambda x, t: x + t),
    },
    "__matmul__": {
        "receiver": Misplaced("Tensor.__matmul__({x}, {t})", lambda x, t: Tensor.__matmul__(x, t)),
        "operator": Misplaced("{t} @ {x}", lambda x, t: t @ x),
    },
    "__repr__": {"receiver": Misplaced("Tensor.__repr__({x})", lambda x, t: Tensor.__repr__(x))},
}
# The members whose refusal of what is not a tensor MISPLACED does not hold.
WITHOUT_MISPLACED = ("__reduce__",)


def misplaced_calls(*, tensor_only: bool = False) -> dict[str, Misplaced]:
    """MISPLACED as one table, each call named "member-slot"; with
    `tensor_only`, the calls with x where a tensor belongs."""
    return {
        f"{member}-{slot}": m
        for member, slots in MISPLACED.items()
        for slot, m in slots.items()
        if m.tensor or not tensor_only
    }


# What the binding library puts into every class it makes; not members of ours.
BINDING_OWN = {"__init__", "__doc__", "__module__"}


def built_members() -> set[str]:
    """The public members as the built module has them: the module's own
    functions, and Tensor's methods, properties and special methods (names
    with one leading underscore are the binding library's private ones)."""
    names = {n for n in vars(ondrel) if not n.startswith("_") and n != "Tensor"}
    for n in vars(ondrel.Tensor):
        special = n.startswith("__") and n.endswith("__")
        if (special or not n.startswith("_")) and n not in BINDING_OWN:
            names.add(n)
    return names
