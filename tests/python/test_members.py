"""Every public member has the tests its group asks for.

members.py holds the one list of the library's members, in groups. Here the
list is compared with the built module, so that a new member cannot pass
unlisted, and each group's tables are asked about every member of it: run,
not read, wherever running tells more (the random programs are run to see
which operations they reach; the refusal rows to see which operation each
one's message names). The fuzzer reports itself, in test_fuzz.py, any member
no call of it reached.
"""

from __future__ import annotations

import random
import re
from pathlib import Path

import pytest

import refmodel
import test_ops
import test_reliability
import test_tensor
from helpers import load_file
from members import FACTORIES, MEMBERS, OPERATIONS, TRAINING, WITHOUT_MISPLACED, built_members
from programs import RANDOM_SEEDS, ModelOps, Ops, random_program

ROOT = Path(__file__).resolve().parents[2]
CHILDREN = Path(__file__).resolve().parent / "children"
README_MD = ROOT / "README.md"
ERRORS_MD = ROOT / "docs" / "errors.md"


def test_the_list_holds_every_member_of_the_built_module_and_no_other() -> None:
    listed = set(MEMBERS)
    built = built_members()
    assert len(listed) == len(MEMBERS), "a member is listed twice"
    assert built - listed == set(), "members of the module missing from members.py"
    assert listed - built == set(), "members listed in members.py that the module does not have"


@pytest.mark.parametrize("member", OPERATIONS + TRAINING)
def test_the_model_and_the_programs_have_it(member: str) -> None:
    model = getattr(refmodel.RefTensor, member, None) or getattr(refmodel, f"ref_{member}", None)
    assert callable(model), f"refmodel.py has no model of {member} (RefTensor.{member} or ref_{member})"
    assert callable(vars(Ops).get(member)), f"programs.Ops has no {member}, so no program can use it"


class _Recording(ModelOps):
    """The model's backend, noting which operations a program calls."""

    def __init__(self, rng: random.Random) -> None:
        super().__init__(rng)
        self.used: set[str] = set()


for _name in OPERATIONS + TRAINING:

    def _noted(self: _Recording, *args, _name: str = _name, **kwargs):
        self.used.add(_name)
        return getattr(ModelOps, _name)(self, *args, **kwargs)

    setattr(_Recording, _name, _noted)


def _used_by(program, seeds) -> set[str]:
    used: set[str] = set()
    for seed in seeds:
        rng = random.Random(seed)
        ops = _Recording(rng)
        program(ops, rng)
        used |= ops.used
    return used


def test_the_random_programs_use_every_operation() -> None:
    missing = set(OPERATIONS) - _used_by(random_program, RANDOM_SEEDS)
    assert not missing, f"programs.random_program never calls {sorted(missing)}"


def test_the_programs_together_use_every_operation_and_training_step() -> None:
    used = _used_by(random_program, RANDOM_SEEDS)
    for program in test_ops.PROGRAMS:
        used |= _used_by(program, [7])
    missing = set(OPERATIONS + TRAINING) - used
    assert not missing, f"neither the random programs nor test_ops.PROGRAMS call {sorted(missing)}"


def _refused_by_rows() -> dict[str, list[str]]:
    """Each operation's messages among the REFUSED rows of test_ops.py."""
    messages: dict[str, list[str]] = {}
    for _case, call, error in test_ops.REFUSED:
        with pytest.raises(error) as info:
            call(test_ops._operands())
        text = str(info.value)
        messages.setdefault(text.split(":")[0], []).append(text)
    return messages


@pytest.mark.parametrize("operation", OPERATIONS)
def test_refusal_rows_name_it_and_refuse_a_malformed_operand(operation: str) -> None:
    messages = _refused_by_rows().get(operation, [])
    assert messages, f"no row of test_ops.REFUSED is refused by {operation}"
    malformed = re.compile(r"has shape \[[^]]*\] (with \d+ entr|\(-?\d+ element)")
    assert any(malformed.search(m) for m in messages), f"no row gives {operation} a malformed operand"


def _fuzz_surface():
    """children/fuzz_surface.py, imported from its path (children/ is not a package)."""
    return load_file("fuzz_surface", CHILDREN / "fuzz_surface.py")


# Members that take a tensor, as receiver or operand (the factories take none).
TAKE_A_TENSOR = [m for m in MEMBERS if m not in (*FACTORIES, *WITHOUT_MISPLACED)]
# The tables made from members.MISPLACED, each with the members it must call:
# its keys are "member-slot".
MISPLACED_TABLES = {
    "children/fuzz_surface.py MISUSES": (
        lambda: _fuzz_surface().MISUSES,
        [m for m in MEMBERS if m not in WITHOUT_MISPLACED],
    ),
    "test_tensor.py _no_tensor_calls": (lambda: test_tensor._no_tensor_calls(None), TAKE_A_TENSOR),
    "test_reliability.py _UNINITIALISED_USES": (lambda: test_reliability._UNINITIALISED_USES, TAKE_A_TENSOR),
}


@pytest.mark.parametrize(
    ("table", "member"),
    [(table, member) for table, (_, members) in MISPLACED_TABLES.items() for member in members],
    ids=lambda v: v.split()[-1] if " " in v else v,
)
def test_each_table_of_misplaced_arguments_calls_it(table: str, member: str) -> None:
    # Every member that takes an argument is given what does not belong there
    # (None, junk, an object that holds no tensor) by each table; the tables
    # are made from members.MISPLACED, which the member needs an entry in.
    make, _ = MISPLACED_TABLES[table]
    called = {key.partition("-")[0] for key in make()}
    assert member in called, f"{table} has no call of {member}; give it its slots in members.MISPLACED"


def _first_cells(path: Path) -> list[str]:
    """The first cell of every table row of a Markdown page."""
    return [line.split("|")[1] for line in path.read_text().splitlines() if line.startswith("| ")]


@pytest.mark.parametrize("page", [README_MD, ERRORS_MD], ids=["README-API-table", "errors-table"])
@pytest.mark.parametrize("member", [m for m in MEMBERS if not m.startswith("_")])
def test_the_documentation_tables_have_a_row_for_it(member: str, page: Path) -> None:
    cells = _first_cells(page)
    assert any(re.search(rf"\b{member}\b", cell) for cell in cells), f"{page.name} has no table row for {member}"
