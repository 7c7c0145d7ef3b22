"""Reliability through the Python API: deep and wide graphs with exact
gradients, objects that hold no tensor, the class's base type, threads
sharing parameters, matrix products and property reads that run out of
address space, resident memory over a long run, after a graph is dropped and
over idle threads, and a forked process.

The memory checks run in a child interpreter (children/memory_run.py), so
that the figures do not depend on what ran before them in this process:
once with glibc's mmap threshold fixed, so that Python's own large blocks
go back to the system when freed, and once with glibc's defaults.
"""

from __future__ import annotations

import json
import math
import os
import pickle
import re
import shutil
import subprocess
import sys
import sysconfig
import threading
from pathlib import Path

import pybind11
import pytest

from helpers import tensor
from members import misplaced_calls
from ondrel import Tensor, embedding_concat

MEMORY_CHILD = Path(__file__).parent / "children" / "memory_run.py"
OUT_OF_MEMORY_CHILD = Path(__file__).parent / "children" / "out_of_memory.py"
FORK_CHILD = Path(__file__).parent / "children" / "fork_exit.py"
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


# ---------------------------------------------------------------------------
# Faults found by fuzzing (the first one only shows under the sanitizer build)


def _empty(shape: list[int]) -> Tensor:
    t = Tensor.zeros(0, 0)
    t.shape = shape
    return t


def test_broadcast_add_over_int_min_columns() -> None:
    # |-2^31| used to be taken in 32 bits: signed overflow.
    r = _empty([0, -(2**31)]) + Tensor.zeros(1, 3)
    assert r.shape == [0, -(2**31)] and r.data == []
    r.backward()


def test_embedding_index_message_for_a_table_of_int_min_rows() -> None:
    # The last row number, R - 1, used to be computed in 32 bits: signed overflow.
    with pytest.raises(IndexError, match=r"rows 0\.\.-2147483649$"):
        embedding_concat(_empty([-(2**31), 0]), [0], 1)


def test_embedding_refuses_a_result_width_beyond_32_bits_even_without_rows() -> None:
    # No blocks, but 2 x (2^31 - 1) columns: the width used to wrap to -2.
    with pytest.raises(ValueError, match=r"^embedding_concat: result shape \[0, 4294967294\] has a dimension outside"):
        embedding_concat(_empty([0, 2**31 - 1]), [], 2)


# An object made by Tensor.__new__ alone wherever a tensor belongs, with a
# real tensor in any other tensor's place: every such call of
# members.MISPLACED, named "member-slot".
_UNINITIALISED_USES = {key: m.call for key, m in misplaced_calls(tensor_only=True).items()}


@pytest.mark.parametrize("use", list(_UNINITIALISED_USES), ids=str)
def test_uninitialised_instances_are_refused_before_the_core(use: str) -> None:
    with pytest.raises(RuntimeError, match=r"^Unable to cast from non-held to held instance"):
        _UNINITIALISED_USES[use](Tensor.__new__(Tensor), Tensor.zeros(1, 1))


# ---------------------------------------------------------------------------
# Pickling and copying, each call in a child interpreter: protocols 0 and 1
# used to reach the binding library's base class through copyreg, whose
# allocation threw through C and aborted the process.

PICKLE_CHILD = """
import copy, pickle, sys
from ondrel import Tensor
x = Tensor.zeros(2, 3) if sys.argv[2] == "tensor" else Tensor.__new__(Tensor)
try:
    eval(sys.argv[1])
except TypeError as e:
    print(e)
"""

PICKLE_CALLS = {
    **{f"protocol-{p}": f"pickle.dumps(x, {p})" for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "reduce_ex-1": "x.__reduce_ex__(1)",
    "reduce": "x.__reduce__()",
    "copy": "copy.copy(x)",
    "deepcopy": "copy.deepcopy(x)",
}


@pytest.mark.parametrize("receiver", ["tensor", "uninitialised"])
@pytest.mark.parametrize("call", list(PICKLE_CALLS))
def test_pickling_and_copying_raise_type_error(call: str, receiver: str) -> None:
    proc = subprocess.run(
        [sys.executable, "-c", PICKLE_CHILD, PICKLE_CALLS[call], receiver], capture_output=True, text=True, timeout=60
    )
    assert (proc.returncode, proc.stdout) == (0, "cannot pickle 'ondrel.Tensor' object\n"), proc.stderr


# ---------------------------------------------------------------------------
# The binding library's own types that Python reaches, each way in a child
# interpreter: the class's base type (pybind11_object) with its metaclass
# (pybind11_type), whose allocation used to throw through C for any type
# that binds no C++ class, and the type of the functions' records, whose
# allocation and __init__ always did; the process aborted.

BASE_CHILD = """
import copy, copyreg, pickle, sys
import ondrel
from ondrel import Tensor
t = Tensor.zeros(2, 3)
base, meta = Tensor.__base__, type(Tensor)
rec = ondrel.embedding_concat.__self__
records = type(rec)
try:
    exec(sys.argv[1])
except TypeError as e:
    print(e)
"""

BASE_WAYS = {
    "object.__reduce__": "object.__reduce__(t)",
    "object.__reduce__-uninitialised": "object.__reduce__(Tensor.__new__(Tensor))",
    "object.__reduce_ex__-0": "object.__reduce_ex__(t, 0)",
    "object.__reduce_ex__-1": "object.__reduce_ex__(t, 1)",
    "copyreg._reduce_ex-0": "copyreg._reduce_ex(t, 0)",
    "copyreg._reduce_ex-1": "copyreg._reduce_ex(t, 1)",
    "copyreg._reconstructor": "copyreg._reconstructor(base, base, None)",
    "copyreg.__newobj__": "copyreg.__newobj__(base)",
    "pickle-0-without-__reduce__": "del Tensor.__reduce__\npickle.dumps(t, 0)",
    "copy-without-__reduce__": "del Tensor.__reduce__\ncopy.copy(t)",
    "base()": "base()",
    "base(t)": "base(t)",
    "base.__new__": "base.__new__(base)",
    "mro": "Tensor.__mro__[1]()",
    "type.__call__": "type.__call__(base)",
    "meta.__call__": "meta.__call__(base)",
    "Tensor.__new__(base)": "Tensor.__new__(base)",
    "object.__new__(base)": "object.__new__(base)",
    "object.__new__(Tensor)": "object.__new__(Tensor)",
    "base.__init__": "base.__init__(t)",
    "Tensor()": "Tensor()",
    "subclass": "class X(base): pass\nX()",
    "subclass.__new__": "class X(base): pass\nX.__new__(X)",
    "subclass-super-__new__": "class X(base):\n    def __new__(cls): return super().__new__(cls)\nX()",
    "subclass-object-__new__": "class X(base):\n    def __new__(cls): return object.__new__(cls)\nX()",
    "subclass-slots": "class X(base): __slots__ = ()\nX()",
    "subclass-mixin": "class P: pass\nclass X(P, base): pass\nX()",
    "subclass-__init_subclass__": "class X(base):\n    def __init_subclass__(cls): pass\nclass Y(X): pass\nY()",
    "Tensor.__new__(subclass)": "class X(base): pass\nTensor.__new__(X)",
    "meta-made-subclass": "meta('X', (base,), {})()",
    "meta.__new__-subclass": "meta.__new__(meta, 'X', (base,), {})()",
    "subclass-of-Tensor": "class S(Tensor): pass\nS()",
    "subclass-of-Tensor-__init__": "class S(Tensor):\n    def __init__(self): pass\nS()",
    "__class__-assignment": "class X(base): __slots__ = ()\nt.__class__ = X",
    "records()": "records()",
    "records.__new__": "records.__new__(records)",
    "records.__init__": "records.__init__(rec)",
    "rec.__init__": "rec.__init__()",
    "type.__call__-records": "type.__call__(records)",
    "copyreg._reconstructor-records": "copyreg._reconstructor(records, records, None)",
    "copyreg.__newobj__-records": "copyreg.__newobj__(records)",
    "subclass-of-records": "class X(records): pass",
    # A type changed first, then allocated from: once the base's or the
    # records' __new__ was a Python function, CPython's own check let
    # object.__new__ allocate a Tensor the library never laid out, whose
    # release or read went through a null pointer (SIGSEGV), or a record, with
    # the library's allocation that throws through C. The types refuse the
    # change, however it is asked for.
    "base.__new__-assigned-then-released": "base.__new__ = lambda cls: None\nx = object.__new__(Tensor)\ndel x",
    "base.__new__-assigned-then-read": "base.__new__ = lambda cls: None\nobject.__new__(Tensor).data",
    "meta.__setattr__-replaced": (
        "meta.__setattr__ = type.__setattr__\nbase.__new__ = lambda cls: None\nx = object.__new__(Tensor)\ndel x"
    ),
    "records.__new__-assigned": "records.__new__ = lambda cls: object.__new__(cls)\nrecords.__new__(records)",
}


# The refusals of the guarded allocations, in Python's words for a type that
# cannot be instantiated; the other ways keep the messages they had.
BASE_REFUSALS = {
    "base()": r"cannot create 'pybind11_object' instances",
    "subclass": r"cannot create 'X' instances",
    "copyreg._reduce_ex-0": r"cannot create 'pybind11_object' instances",
    "records()": r"cannot create 'pybind11_builtins\.pybind11_detail_function_record_\w+' instances",
    "base.__new__-assigned-then-released": r"cannot set '__new__' attribute of immutable type 'pybind11_object'",
    "meta.__setattr__-replaced": r"cannot set '__setattr__' attribute of immutable type 'pybind11_type'",
    "records.__new__-assigned": (
        r"cannot set '__new__' attribute of immutable type 'pybind11_builtins\.pybind11_detail_function_record_\w+'"
    ),
}


@pytest.mark.parametrize("way", list(BASE_WAYS))
def test_every_way_to_the_binding_librarys_types_raises_type_error(way: str) -> None:
    proc = subprocess.run(
        [sys.executable, "-c", BASE_CHILD, BASE_WAYS[way]], capture_output=True, text=True, timeout=60, check=False
    )
    assert proc.returncode == 0 and proc.stdout, f"exit {proc.returncode}\n{proc.stderr[-2000:]}"
    if way in BASE_REFUSALS:
        assert re.fullmatch(BASE_REFUSALS[way], proc.stdout.rstrip("\n")), proc.stdout


OTHER_BINDING = Path(__file__).parent / "children" / "other_binding.cpp"
OTHER_VIEW_CHILD = Path(__file__).parent / "children" / "other_binding_view.py"


@pytest.fixture(scope="module")
def other_binding(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A directory holding a second module built with pybind11 (a few seconds to compile)."""
    cxx = shutil.which(os.environ.get("CXX", "c++"))
    if cxx is None:
        pytest.skip("no C++ compiler to build a second pybind11 module with")
    out = tmp_path_factory.mktemp("other") / ("other_binding" + sysconfig.get_config_var("EXT_SUFFIX"))
    # The compiler runs without the sanitizer job's preloaded runtime.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS")}
    includes = [f"-I{pybind11.get_include()}", f"-I{sysconfig.get_paths()['include']}"]
    flags = ["-std=c++17", "-O0", "-shared", "-fPIC", "-fvisibility=hidden"]
    subprocess.run(
        [cxx, *flags, *includes, str(OTHER_BINDING), "-o", str(out)],
        env=env,
        check=True,
        capture_output=True,
        timeout=300,
    )
    return out.parent


@pytest.mark.parametrize("order", ["other-first", "ondrel-first"])
def test_another_pybind11_module_keeps_its_base_type(other_binding: Path, order: str) -> None:
    proc = subprocess.run(
        [sys.executable, str(OTHER_VIEW_CHILD), str(other_binding), order],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    seen = json.loads(proc.stdout)
    assert seen["names"] == seen["ondrel_names"] == ["pybind11_object", "pybind11_type"]
    assert not seen["shared_base"] and not seen["shared_metaclass"]
    assert seen["after"]["base_allocates_as_built"] and seen["after"]["value"] == 7
    if seen["before"] is not None:
        assert seen["before"] == seen["after"]


# ---------------------------------------------------------------------------
# Deep and wide graphs. The reverse pass and the release are iterative; a
# recursive walk or destructor would overflow the C stack at these depths.


@pytest.mark.slow
def test_chain_of_a_million_additions() -> None:
    n = 10**6
    a, c = tensor(1, 2, [0.5, -0.25]), tensor(1, 2, [0.25, 1.0])
    x = a
    for _ in range(n):
        x = x + c
    assert x.data == [0.5 + n * 0.25, -0.25 + n * 1.0]  # every partial sum is exact
    x.backward()
    assert a.grad == [1.0, 1.0] and c.grad == [float(n)] * 2
    del x  # releases the whole chain
    assert (a + c).data == [0.75, 0.75]


@pytest.mark.slow
def test_chain_of_300_000_tanh() -> None:
    n = 3 * 10**5
    start = [0.5, -2.0, 0.0]
    a = tensor(1, 3, start)
    x = a
    for _ in range(n):
        x = x.tanh()
    x.backward()
    # The same arithmetic in Python: libm's tanh forward, then each closure
    # adds (1 - t*t) * g into a gradient that starts at 0.0.
    for i, v in enumerate(start):
        outputs = []
        for _ in range(n):
            v = math.tanh(v)
            outputs.append(v)
        g = 1.0
        for t in reversed(outputs):
            g = 0.0 + (1.0 - t * t) * g
        assert x.data[i] == outputs[-1]
        assert a.grad[i] == g
    del x


@pytest.mark.slow
def test_one_leaf_used_by_100_000_results() -> None:
    n = 10**5
    w = tensor(1, 2, [0.3, -1.5])
    s = w.tanh()
    for _ in range(n - 1):
        s = s + w.tanh()
    s.backward()
    # Each of the n tanh closures adds the same (1 - t*t) * 1.0 into w.grad.
    for i, v in enumerate([0.3, -1.5]):
        t = math.tanh(v)
        step, expected = (1.0 - t * t) * 1.0, 0.0
        for _ in range(n):
            expected = expected + step
        assert w.grad[i] == expected
    del s


# ---------------------------------------------------------------------------
# Threads. Every call holds the interpreter lock from start to end, so calls
# from several threads interleave only between calls.


@pytest.fixture
def switch_often():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def _run_threads(bodies) -> None:
    errors = []

    def guarded(body):
        try:
            body()
        except BaseException as e:  # reported below, in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(b,)) for b in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


@pytest.mark.usefixtures("switch_often")
def test_threads_lose_no_update_and_see_no_torn_one() -> None:
    width, steps = 16, 2000
    p = Tensor.zeros(1, width)  # shared: every step adds the same integer to all its entries
    done = threading.Event()
    torn: list[tuple[list[float], list[float]]] = []

    def trainer(rows: int):
        def body():
            z = Tensor.zeros(rows, width)
            for _ in range(steps):
                (z + p).backward()  # p.grad += rows, entry by entry
                p.sgd_step(1.0)  # p.data -= p.grad, entry by entry

        return body

    def watcher():
        while not done.is_set():
            data, grad = p.data, p.grad
            if len(set(data)) != 1 or len(set(grad)) != 1:
                torn.append((data, grad))

    watch = threading.Thread(target=watcher)
    watch.start()
    try:
        _run_threads([trainer(rows) for rows in (1, 2, 3, 4)])
    finally:
        done.set()
        watch.join()
    assert not torn, torn[:3]
    assert p.grad == [float(steps * (1 + 2 + 3 + 4))] * width


@pytest.mark.usefixtures("switch_often")
def test_threads_train_one_model_together() -> None:
    vocab, width, block, hidden = 11, 4, 3, 16
    params = [
        Tensor.randn(vocab, width),
        Tensor.randn(block * width, hidden),
        Tensor.zeros(1, hidden),
        Tensor.randn(hidden, vocab),
        Tensor.zeros(1, vocab),
    ]
    table, w1, b1, w2, b2 = params
    losses: list[float] = []

    def trainer(seed: int):
        def body():
            for step in range(300):
                tokens = [(seed * 7 + step * 3 + k) % vocab for k in range(8 * block)]
                targets = [(seed + step + k) % vocab for k in range(8)]
                x = embedding_concat(table, tokens, block)
                loss = ((x @ w1 + b1).tanh() @ w2 + b2).cross_entropy(targets)
                for q in params:
                    q.zero_grad()
                loss.backward()
                for q in params:
                    q.sgd_step(0.05)
                losses.append(loss.data[0])

        return body

    _run_threads([trainer(seed) for seed in range(4)])
    assert len(losses) == 4 * 300 and all(math.isfinite(v) for v in losses)
    for q in params:
        n = q.shape[0] * q.shape[1]
        assert len(q.data) == len(q.grad) == n and all(math.isfinite(v) for v in q.data)


# ---------------------------------------------------------------------------
# Out of address space, in a child interpreter: a product's result, or the
# packing room of a gradient product, cannot be allocated. The call ends in
# MemoryError, and every later product gives the same bits as in a run
# without the limit.


def _out_of_memory_child(mode: str, *flags: str) -> dict:
    # The sanitizer job lets AddressSanitizer's allocator return null, as
    # glibc's does, where it would end the process (scripts/test-sanitize).
    proc = subprocess.run(
        [sys.executable, str(OUT_OF_MEMORY_CHILD), mode, *flags], capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("mode", ["forward", "backward"])
def test_a_product_out_of_memory_raises_and_changes_nothing(mode: str) -> None:
    limited, free = _out_of_memory_child(mode), _out_of_memory_child(mode, "--no-limit")
    assert limited["outcome"] == "MemoryError" and free["outcome"] == "result"
    if mode == "backward":  # a closure adds all of its contributions or none
        assert limited["untouched"] == {"self": True, "other": True}
    for key in ("small_before", "small_after", "large"):
        assert limited[key] == free[key], key
    assert limited["small_after"] == limited["small_before"]


# Zeros touch no memory that comes zeroed from the system: a size beyond the
# limit raises MemoryError, a size of which only the first list fits raises it
# having written nothing (the factory holds both lists before it clears
# either), and a size within the limit succeeds without its pages becoming
# resident. Each list used to be filled, so the last two grew the peak by one
# list and by two. The margin stands for the interpreter's own pages.
ZEROS_PEAK_MARGIN = 16 * 2**20


def test_zeros_out_of_memory_raise_and_zeros_within_touch_nothing() -> None:
    report = _out_of_memory_child("zeros")
    outcomes = {case: report[case]["outcome"] for case in ("beyond", "one_list_fits", "within")}
    assert outcomes == {"beyond": "MemoryError", "one_list_fits": "MemoryError", "within": "result"}, report
    assert report["small_after"] == report["small_before"]  # and the process goes on as before
    if not UNDER_ASAN:  # AddressSanitizer writes the shadow of every block it frees
        for case in ("beyond", "one_list_fits", "within"):
            assert report[case]["peak_growth"] <= ZEROS_PEAK_MARGIN, (case, report[case])


# ---------------------------------------------------------------------------
# A property read out of address space, in a child interpreter: building the
# new list raised RuntimeError ("Could not allocate list object!") when its
# array did not fit, and TypeError ("Unable to convert function return value
# to a Python type!") when its entries did not. AddressSanitizer's allocator
# takes small blocks from address space it reserved at the start, so there
# the entries always fit.

READ_OUT_OF_MEMORY_CHILD = Path(__file__).parent / "children" / "read_out_of_memory.py"


def test_a_property_read_out_of_memory_raises_memory_error() -> None:
    proc = subprocess.run([sys.executable, str(READ_OUT_OF_MEMORY_CHILD)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    report = json.loads(proc.stdout)
    ended = {
        field: {stage: seen.partition(":")[0] for stage, seen in stages.items()} for field, stages in report.items()
    }
    entries = "result" if UNDER_ASAN else "MemoryError"
    expected = {"array": "MemoryError", "entries": entries, "all": "result", "after": "result"}
    assert ended == dict.fromkeys(("data", "grad", "shape"), expected), report


# ---------------------------------------------------------------------------
# Resident memory, in a child interpreter


# glibc's malloc settings the memory checks run under: its mmap threshold
# fixed (which also stops it from moving), and its defaults, as users run.
MALLOC_SETTINGS = {
    "threshold-fixed": {"MALLOC_MMAP_THRESHOLD_": "131072", "MALLOC_TRIM_THRESHOLD_": "131072"},
    "glibc-defaults": {},
}
malloc_settings = pytest.mark.parametrize("malloc", list(MALLOC_SETTINGS))


def _memory_child(malloc: str, *args: str) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("MALLOC_")} | MALLOC_SETTINGS[malloc]
    proc = subprocess.run(
        [sys.executable, str(MEMORY_CHILD), *args], capture_output=True, text=True, env=env, timeout=600
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


asan_skip = pytest.mark.skipif(
    UNDER_ASAN, reason="AddressSanitizer's allocator keeps freed memory in quarantine; LeakSanitizer checks leaks there"
)

STEPS, WARMUP = 20_000, 2_000
# A leaked 1x1 node holds at least its record and three small heap lists,
# well over 200 bytes; a quarter of that per step after the warm-up still
# stands far above the noise of a flat run (0 bytes here).
GROWTH_BOUND = (STEPS - WARMUP) * 64


@malloc_settings
@asan_skip
@pytest.mark.slow
@pytest.mark.parametrize("leak", [False, True], ids=["as-is", "one-node-leaked-per-step"])
def test_long_training_run_keeps_resident_memory_flat(malloc: str, leak: bool) -> None:
    samples = _memory_child(malloc, "training", str(STEPS), str(WARMUP), *(["--leak"] if leak else []))["samples"]
    assert samples[0][0] == WARMUP and samples[-1][0] == STEPS
    growth = max(r for _, r in samples) - samples[0][1]
    if leak:  # the bound is tight enough to catch a leak of one small node per step
        assert growth > GROWTH_BOUND, samples
    else:
        assert growth <= GROWTH_BOUND, samples


@malloc_settings
@asan_skip
def test_dropping_the_last_reference_returns_a_graphs_memory(malloc: str) -> None:
    for name, m in _memory_child(malloc, "release").items():
        graph = m["with"] - m["before"]
        assert graph > 100 * 2**20, (name, m)  # the graph was measured at all
        # Dropped, the graph's buffers wait in the thread's cache for reuse,
        # never more than the graph held nor the cache's cap of 256 MiB (plus
        # the page rounding of each block).
        assert m["dropped"] - m["before"] <= min(graph, 256 * 2**20) * 1.02 + 2**20, (name, m)
        assert m["after"] - m["before"] < 2**20, (name, m)  # and the thread's end returns them


# Dropped on another thread than the one that made them, a loader thread's
# batches used to leave that thread's cache bound at all it had ever made, so
# the cache kept a block of every size: over 200 MB more than the start,
# against 5 MB when the same batches are made and dropped on one thread. The
# margin stands for the few batches in the queue at once.
LOADER_MARGIN = 32 * 2**20


@malloc_settings
@asan_skip
def test_batches_dropped_on_another_thread_keep_the_cache_within_its_bound(malloc: str) -> None:
    single, threaded = _memory_child(malloc, "loader", "single"), _memory_child(malloc, "loader", "threaded")
    growth = {name: m["after"] - m["before"] for name, m in [("single", single), ("threaded", threaded)]}
    assert growth["threaded"] <= growth["single"] + LOADER_MARGIN, growth


# Six idle threads that each dropped 40 tensors of 4 MiB (320 MiB of lists)
# used to keep a cache of up to 256 MiB each, 1,538 MiB between them; the
# bound is one for the process. The margin stands for the first page of each
# cached list, which holds its owner line, and the threads' stacks.
IDLE_THREADS_MARGIN = 16 * 2**20


@malloc_settings
@asan_skip
def test_idle_threads_keep_one_cache_bound_between_them(malloc: str) -> None:
    m = _memory_child(malloc, "idle-threads")
    assert m["idle"] - m["before"] <= 256 * 2**20 + IDLE_THREADS_MARGIN, m


# Large models dropped, nothing alive: 1 GiB on the main thread, then 640 MiB
# on each of four threads of sizes of their own, then a model of other sizes
# on a thread of its own. The caches keep at most 256 MiB between them, and
# what they give back goes back to the system. Under glibc's defaults, which
# move its mmap threshold up to the blocks freed and then keep such blocks
# in its heaps, this used to stay 2,548 MiB above the start with the four
# threads idle, and up to 568 MiB after they ended. The margin stands for the
# page in front of each cached list and the interpreter's own pages.
MODELS_MARGIN = 32 * 2**20


@asan_skip
@malloc_settings
def test_dropped_models_keep_at_most_the_cache_bound_resident(malloc: str) -> None:
    m = _memory_child(malloc, "models")
    for moment in ("main", "idle", "ended", "second"):
        assert m[moment] - m["start"] <= 256 * 2**20 + MODELS_MARGIN, (moment, m)


# A plain MLP whose step does not have all its lists in use at once: the
# input's first data list, replaced by the numpy batch, is freed before the
# graph is built. At 1024, 512, 256, 10 one 2 MiB list went back to the system
# in every step and was faulted in again (513 faults a step).
MLP_STEPS, MLP_WARMUP = 8, 3


@malloc_settings
@asan_skip
@pytest.mark.parametrize(
    ("batch", "inputs", "hidden", "classes"),
    [(1024, 256, 512, 10), (1024, 512, 256, 10), (256, 100, 256, 10)],
    ids=["1024-256-512-10", "1024-512-256-10", "256-100-256-10"],
)
def test_a_training_step_after_the_warm_up_takes_no_page_fault(
    malloc: str, batch: int, inputs: int, hidden: int, classes: int
) -> None:
    shape = [batch, inputs, hidden, classes, MLP_STEPS, MLP_WARMUP]
    faults = _memory_child(malloc, "mlp", *map(str, shape))["faults"]
    assert faults == [0] * (MLP_STEPS - MLP_WARMUP), faults


# Forked while a worker thread's cache holds the process's whole bound: in the
# child only the forking thread runs, and the copies of the other caches no
# longer count against the bound, so the child's steps reuse their lists (a
# step whose lists came from the system every time took 900 faults). A few
# faults remain that fork itself causes: the first write to a page the child
# shares with its parent copies it. Both processes exit normally, so the
# sanitizer job's leak check runs in each.
FORKED_STEP_FAULTS = 16


@pytest.mark.parametrize("where", ["main", "worker"], ids=["from-the-main-thread", "from-a-worker-thread"])
def test_a_forked_child_trains_with_its_own_cache_and_exits_cleanly(where: str) -> None:
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072", MALLOC_TRIM_THRESHOLD_="131072")
    proc = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", str(FORK_CHILD), where],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    report = json.loads(proc.stdout.splitlines()[-1])
    assert report["status"] == 0, proc.stderr
    if not UNDER_ASAN:
        assert max(report["child"]["faults"]) <= FORKED_STEP_FAULTS, report


# ---------------------------------------------------------------------------
# Subinterpreters

SUBINTERPRETER_CHILD = r"""
import sys
import _xxsubinterpreters as interpreters

isolated = sys.argv[1] == "isolated"
for _ in range(3):
    interp = interpreters.create(isolated=isolated)
    try:
        interpreters.run_string(interp, "import ondrel")
    except interpreters.RunFailedError as e:
        if str(e) != "<class 'ImportError'>: module ondrel does not support loading in subinterpreters":
            sys.exit("wrong refusal: " + str(e))
    else:
        sys.exit("the module loaded in a subinterpreter")
    interpreters.destroy(interp)
import ondrel
print(ondrel.Tensor.zeros(2, 3))
"""


@pytest.mark.parametrize("kind", ["legacy", "isolated"])
def test_subinterpreters_refuse_the_import_and_the_main_one_still_imports(kind: str) -> None:
    # A legacy subinterpreter does not enforce the module's declaration that it
    # supports none; the module refuses it itself, before the binding library
    # keeps records there that nothing frees (LeakSanitizer reports them).
    proc = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER_CHILD, kind], capture_output=True, text=True, timeout=120, check=False
    )
    assert proc.returncode == 0 and proc.stdout == "Tensor(2x3)\n", (
        f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    )
