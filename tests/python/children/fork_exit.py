"""A process forked while another thread holds a full buffer cache, for
test_reliability.py.

A worker thread makes and drops 40 tensors of 512 x 1024 (4 MiB lists), so
that its cache holds the process's whole bound, and keeps one small graph
alive. Then one thread forks: in the child that thread is the only one, and
the copies of the other threads' caches are never used again. The child
trains a small model and exits normally (so that the sanitizer job's leak
check runs in it too); it sends, through a pipe, the minor page faults of its
steps after the warm-up. The parent prints the child's exit status and that
report as JSON, and exits normally as well.

    fork_exit.py main     forks from the main thread
    fork_exit.py worker   forks from the worker thread; the child ends when that thread's function returns
"""

from __future__ import annotations

import json
import os
import resource
import sys
import threading

from ondrel import Tensor

STEPS, WARMUP = 10, 3
WIDTH = 256  # 256 x 256 doubles: 512 KiB a list, above the mmap threshold the test fixes


def train() -> list[int]:
    """The minor faults of each step after the warm-up."""
    w, x = Tensor.randn(WIDTH, WIDTH), Tensor.randn(WIDTH, WIDTH)
    faults = []
    for step in range(STEPS):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        loss = (x @ w).tanh().cross_entropy([0] * WIDTH)
        w.zero_grad()
        loss.backward()
        w.sgd_step(0.01)
        if step >= WARMUP:
            faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
    return faults


def fork_and_wait() -> bool:
    """Forks; the child trains and reports. True in the child."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        with os.fdopen(write_end, "w") as pipe:
            json.dump({"faults": train()}, pipe)
        return True
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        child = pipe.read()
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"status": os.waitstatus_to_exitcode(status), "child": json.loads(child or "null")}))
    sys.stdout.flush()
    return False


def main(where: str) -> None:
    kept: list[Tensor] = []
    cache_full = threading.Event()
    finish = threading.Event()

    def worker() -> None:
        made = [Tensor.zeros(512, 1024) for _ in range(40)]
        del made
        a = Tensor.randn(64, 64)
        kept.append((a @ a).tanh())  # a graph of the worker's lists, alive in both processes
        if where == "worker" and fork_and_wait():
            return  # the child's only thread ends: the process exits
        cache_full.set()
        finish.wait()

    t = threading.Thread(target=worker)
    t.start()
    if where == "main":
        cache_full.wait()
        fork_and_wait()
    else:
        cache_full.wait()
    finish.set()
    t.join()


if __name__ == "__main__":
    main(sys.argv[1])
