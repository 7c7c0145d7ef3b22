// The cache-thrashing neighbour (--thrash BYTES --cpu N): the bench runs it
// on another core while a comparison's steps take their turns, to show how
// each implementation's step degrades when another tenant streams through
// the shared last-level cache, as on a busy host. It moves itself to its
// CPU, then reads and writes one value in every cache line of a buffer
// larger than that cache, over and over, until it is killed.
#include <sched.h>

#include <cstdio>
#include <vector>

#include "bench.h"

namespace ondrel::bench {

namespace {

// Doubles in a 64-byte cache line: the stride that touches every line once.
constexpr std::size_t kLine = 64 / sizeof(double);

}  // namespace

void thrash(std::size_t bytes, int cpu) {
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("thrash: sched_setaffinity");
    }
    std::vector<double> buffer(bytes / sizeof(double) + 1, 0.0);
    double* a = buffer.data();
    const std::size_t n = buffer.size();
    for (;;) {
        for (std::size_t i = 0; i < n; i += kLine) a[i] = a[i] + 1.0;
        asm volatile("" : : "r"(a) : "memory");  // the stores count: nothing may drop them
    }
}

}  // namespace ondrel::bench
