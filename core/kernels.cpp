// Reference kernels and path selection. See kernels.h for the contract.
#include "kernels.h"

#include <cstddef>

namespace ondrel::kernels {

namespace {
inline std::size_t at(int r, int c, int cols) {
    return static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c);
}
Isa g_isa = Isa::portable;
}  // namespace

void gemm_nn_ref(int M, int K, int N, const double* A, const double* B, double* C) {
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j)
            for (int k = 0; k < K; ++k) C[at(i, j, N)] = C[at(i, j, N)] + A[at(i, k, K)] * B[at(k, j, N)];
}

void gemm_nt_ref(int M, int K, int N, const double* G, const double* B, double* dA) {
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            const double g = G[at(i, j, N)];
            for (int k = 0; k < K; ++k) dA[at(i, k, K)] = dA[at(i, k, K)] + g * B[at(k, j, N)];
        }
}

void gemm_tn_ref(int M, int K, int N, const double* A, const double* G, double* dB) {
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            const double g = G[at(i, j, N)];
            for (int k = 0; k < K; ++k) dB[at(k, j, N)] = dB[at(k, j, N)] + A[at(i, k, K)] * g;
        }
}

void gemm_nn(int M, int K, int N, const double* A, const double* B, double* C) { gemm_nn_ref(M, K, N, A, B, C); }
void gemm_nt(int M, int K, int N, const double* G, const double* B, double* dA) { gemm_nt_ref(M, K, N, G, B, dA); }
void gemm_tn(int M, int K, int N, const double* A, const double* G, double* dB) { gemm_tn_ref(M, K, N, A, G, dB); }

bool isa_available(Isa isa) { return isa == Isa::portable; }
Isa active_isa() { return g_isa; }
bool set_isa(Isa isa) {
    if (!isa_available(isa)) return false;
    g_isa = isa;
    return true;
}
const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::avx512:
            return "avx512";
        case Isa::avx2:
            return "avx2";
        case Isa::portable:
            break;
    }
    return "portable";
}

}  // namespace ondrel::kernels
