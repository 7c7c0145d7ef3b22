// The kernel bench program: times the matrix-product kernels on every
// available instruction-set path, the plain reference loops and each path's
// multiply-then-add peak (with the fused multiply-add peak beside it), or
// the parts of a training step, and prints one JSON object per line. Each figure is the best of several timed batches,
// one thread. The bench script runs it next to numpy's matmul on the same
// shapes; bench.h lists the files and their jobs.
//
// Usage: ondrel_kernels_bench [--shape MxKxN]... [--ref MxKxN]... [--isa NAME] [--blocks NAME] [--min-time S]
//                             [--no-peak]
//        ondrel_kernels_bench --step MODEL,BLOCKS,STEPS,WARMUP,LR [--isa NAME] [--min-time S]
//        ondrel_kernels_bench --release SIZES
//        ondrel_kernels_bench --thrash BYTES [--cpu N]
// The shapes come from the bench script, which keeps the one list of them.
// --shape times the three products on every path (--isa: on that path
// alone), after the dispatched path and every path's peak (--no-peak: no
// peak); --ref times the plain loops. --step times the parts of a training
// step instead, of the example model (MODEL example,V,E,S,H,B: vocabulary,
// embedding width, block, hidden units, batch) or of the plain MLP (MODEL
// mlp,B,I,H,C: batch, inputs, hidden units, classes), on the dispatched
// path or --isa's (a CPU with AVX-512 times its AVX2 step so); step.cpp says
// how. --blocks runs every path on the named record's blocks (k::set_blocks)
// instead of the CPU's; the dispatch line names the blocks in use.
// --release times the buffer cache's release after SIZES sizes met
// (release.cpp); --thrash streams through BYTES bytes on CPU N until it is
// killed, the bench's cache-thrashing neighbour (neighbour.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench.h"

namespace k = ondrel::kernels;
using ondrel::bench::Shape;

namespace {

// Each timed figure's time unless --min-time says otherwise, seconds: enough
// batches to catch a quiet moment of a shared machine.
constexpr double kDefaultMinTime = 0.3;

// The exit status of a refused command line.
constexpr int kUsage = 2;

}  // namespace

int main(int argc, char** argv) {
    std::vector<Shape> shapes, ref_shapes;
    double min_time = kDefaultMinTime;
    bool peak = true;
    const char* only = nullptr;         // --isa NAME: time that path alone
    const char* blocks = nullptr;       // --blocks NAME: that record's blocks
    const char* step_config = nullptr;  // --step MODEL,BLOCKS,STEPS,WARMUP,LR
    const char* release = nullptr;      // --release SIZES
    const char* thrash = nullptr;       // --thrash BYTES
    int cpu = -1;                       // --cpu N: where --thrash runs
    for (int i = 1; i < argc; ++i) {
        Shape s{};
        if (!std::strcmp(argv[i], "--shape") && i + 1 < argc && ondrel::bench::parse_shape(argv[i + 1], s)) {
            shapes.push_back(s);
            ++i;
        } else if (!std::strcmp(argv[i], "--ref") && i + 1 < argc && ondrel::bench::parse_shape(argv[i + 1], s)) {
            ref_shapes.push_back(s);
            ++i;
        } else if (!std::strcmp(argv[i], "--step") && i + 1 < argc) {
            step_config = argv[++i];
        } else if (!std::strcmp(argv[i], "--release") && i + 1 < argc) {
            release = argv[++i];
        } else if (!std::strcmp(argv[i], "--thrash") && i + 1 < argc) {
            thrash = argv[++i];
        } else if (!std::strcmp(argv[i], "--cpu") && i + 1 < argc) {
            cpu = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--isa") && i + 1 < argc) {
            only = argv[++i];
        } else if (!std::strcmp(argv[i], "--blocks") && i + 1 < argc) {
            blocks = argv[++i];
        } else if (!std::strcmp(argv[i], "--no-peak")) {
            peak = false;
        } else if (!std::strcmp(argv[i], "--min-time") && i + 1 < argc) {
            min_time = std::atof(argv[++i]);
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--shape MxKxN]... [--ref MxKxN]... [--isa NAME] [--blocks NAME] [--min-time SECONDS] "
                "[--no-peak]\n",
                argv[0]);
            return kUsage;
        }
    }
    if (blocks && !k::set_blocks(blocks)) {
        std::fprintf(stderr, "%s: --blocks %s: no record of that name\n", argv[0], blocks);
        return kUsage;
    }
    if (step_config) {
        if (only) {
            const std::vector<k::Isa> paths = ondrel::bench::available_paths();
            bool chosen = false;
            for (k::Isa isa : paths)
                if (!std::strcmp(only, k::isa_name(isa))) chosen = k::set_isa(isa);
            if (!chosen) {
                std::fprintf(stderr, "%s: --isa %s: not a path this CPU has\n", argv[0], only);
                return kUsage;
            }
        }
        return ondrel::bench::run_step(step_config, min_time) ? 0 : kUsage;
    }
    if (release) return ondrel::bench::run_release(std::atoi(release)) ? 0 : kUsage;
    if (thrash) ondrel::bench::thrash(std::strtoull(thrash, nullptr, 10), cpu);
    if (shapes.empty() && ref_shapes.empty()) {
        std::fprintf(stderr, "%s: no shapes given; the bench script passes them (--shape, --ref)\n", argv[0]);
        return kUsage;
    }

    const std::vector<k::Isa> paths = ondrel::bench::available_paths();
    std::printf("{\"dispatch\": \"%s\", \"blocks\": \"%s\", \"available\": [", k::isa_name(k::active_isa()),
                k::blocks_name());
    for (std::size_t i = 0; i < paths.size(); ++i) std::printf("%s\"%s\"", i ? ", " : "", k::isa_name(paths[i]));
    std::printf("]}\n");
    std::vector<k::Isa> timed;  // the paths the products run on: all, or --isa's
    for (k::Isa isa : paths)
        if (!only || !std::strcmp(only, k::isa_name(isa))) timed.push_back(isa);
    if (peak)
        for (k::Isa isa : timed) {
            const ondrel::bench::Peak p = ondrel::bench::peak_gflops(isa);
            std::printf("{\"peak\": \"%s\", \"gflops\": %.4g, \"fused_gflops\": %.4g}\n", k::isa_name(isa), p.exact,
                        p.fused);
        }
    for (const Shape& s : shapes) ondrel::bench::time_products(s, false, timed, min_time);
    for (const Shape& s : ref_shapes) ondrel::bench::time_products(s, true, timed, min_time);
    return 0;
}
