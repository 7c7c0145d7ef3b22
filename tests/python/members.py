"""The library's public members: the one list the tests check their tables
against (children/ puts this directory on its path to import it too).

test_members.py fails while this list and the built module disagree, and
while a member lacks what its group asks of the tests: an operation its
model, its place in the random programs and its refusal rows; every member
a call from the fuzzer (children/fuzz_surface.py reports any it never made).
A new member goes into its group here first; the failures then name what is
missing.
"""

from __future__ import annotations

import ondrel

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
