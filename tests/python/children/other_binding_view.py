"""What another module built with pybind11 sees of the library's base type
when ondrel is imported too, for test_reliability.py. Imports the two in the
order given and prints, as JSON, the other module's view (before ondrel's
import too, when it comes first) and how ondrel's class relates to it.

    other_binding_view.py DIR other-first|ondrel-first    DIR holds other_binding
"""

from __future__ import annotations

import importlib
import json
import sys


def view(other) -> dict:
    thing = other.Thing
    return {
        "internals": other.internals_at(),
        "base": id(thing.__base__),
        "metaclass": id(type(thing)),
        "base_allocates_as_built": other.base_allocates_as_built(),
        "value": thing().value,
    }


def main() -> None:
    sys.path.insert(0, sys.argv[1])
    other_first = sys.argv[2] == "other-first"
    before = None
    if other_first:
        other = importlib.import_module("other_binding")
        before = view(other)
    import ondrel

    if not other_first:
        other = importlib.import_module("other_binding")
    print(
        json.dumps(
            {
                "before": before,
                "after": view(other),
                "names": [other.Thing.__base__.__name__, type(other.Thing).__name__],
                "ondrel_names": [ondrel.Tensor.__base__.__name__, type(ondrel.Tensor).__name__],
                "shared_base": ondrel.Tensor.__base__ is other.Thing.__base__,
                "shared_metaclass": type(ondrel.Tensor) is type(other.Thing),
            }
        )
    )


if __name__ == "__main__":
    main()
