// Each product's figures: the forward product C += A·B ("nn"), the left
// gradient dA += G·Bᵀ ("nt") and the right gradient dB += Aᵀ·G ("tn") on one
// shape, on every path the CPU has, or the plain reference loops ("ref"):
//
//   {"kernel": "nn", "isa": "avx512", "M": 512, "K": 512, "N": 512,
//    "seconds": 0.0123, "gflops": 21.8}
#include <cstdio>
#include <cstring>

#include "bench.h"

namespace ondrel::bench {

namespace k = ondrel::kernels;

namespace {

// The operands' seeds: each its own, so that no two are the same list.
constexpr unsigned kSeedA = 1, kSeedB = 2, kSeedG = 3;

// The operands' steps: 1/kValueSteps on either side of 0.
constexpr unsigned kValueSteps = 1000;

void report(const char* kernel, const char* isa, const Shape& s, double seconds) {
    const double flops = 2.0 * s.M * static_cast<double>(s.K) * s.N;
    std::printf(
        "{\"kernel\": \"%s\", \"isa\": \"%s\", \"M\": %d, \"K\": %d, \"N\": %d, \"seconds\": %.9g, \"gflops\": "
        "%.4g}\n",
        kernel, isa, s.M, s.K, s.N, seconds, flops / seconds * kGiga);
    std::fflush(stdout);
}

}  // namespace

bool parse_shape(const char* text, Shape& s) { return std::sscanf(text, "%dx%dx%d", &s.M, &s.K, &s.N) == 3; }

Tensor::Values values(std::size_t n, unsigned seed) {
    Tensor::Values v(n);
    unsigned s = seed;
    for (double& x : v) x = static_cast<double>(lcg_draw(s, 2 * kValueSteps + 1)) / kValueSteps - 1.0;
    return v;
}

double best_seconds(Kernel f, const Shape& s, const double* x, const double* y, double* out, double min_time) {
    return best_of([&] { f(s.M, s.K, s.N, x, y, out); }, min_time);
}

void time_products(const Shape& s, bool plain, const std::vector<k::Isa>& paths, double min_time) {
    const std::size_t mk = static_cast<std::size_t>(s.M) * s.K, kn = static_cast<std::size_t>(s.K) * s.N,
                      mn = static_cast<std::size_t>(s.M) * s.N;
    const Tensor::Values A = values(mk, kSeedA), B = values(kn, kSeedB), G = values(mn, kSeedG);
    Tensor::Values C(mn, 0.0), dA(mk, 0.0), dB(kn, 0.0);
    struct Run {
        const char* name;
        Kernel fast, ref;
        const double *x, *y;
        double* out;
    };
    const Run runs[] = {{"nn", k::gemm_nn, k::gemm_nn_ref, A.data(), B.data(), C.data()},
                        {"nt", k::gemm_nt, k::gemm_nt_ref, G.data(), B.data(), dA.data()},
                        {"tn", k::gemm_tn, k::gemm_tn_ref, A.data(), G.data(), dB.data()}};
    const k::Isa chosen = k::active_isa();
    for (const Run& r : runs) {
        if (plain) {
            report(r.name, "ref", s, best_seconds(r.ref, s, r.x, r.y, r.out, min_time));
            continue;
        }
        for (k::Isa isa : paths) {
            if (!k::set_isa(isa)) continue;
            report(r.name, k::isa_name(isa), s, best_seconds(r.fast, s, r.x, r.y, r.out, min_time));
        }
        k::set_isa(chosen);
    }
}

}  // namespace ondrel::bench
