// Numeric kernels behind the tensor operations.
//
// Every kernel here has a fixed per-element order of floating-point
// operations; that order is the library's reproducibility promise. Fast
// paths may compute many independent outputs at once (SIMD lanes, register
// blocks, packed panels) but each output element must see exactly the same
// sequence of roundings as the plain reference loop: no reassociation, no
// fused multiply-add, no approximations of libm functions.
//
// Dimension letters follow tensor.cpp: A is M×K, B is K×N, C and G are M×N.
// All matrices are dense and row-major with no padding (leading dimension
// equals the column count). Every kernel accumulates into its output: the
// stored value is the first term of each sum, so callers pass a zeroed
// output for a plain product.
#pragma once

#include <cstdint>

namespace ondrel::kernels {

// C += A · B.  C(i,j) ← (…((C(i,j) + A(i,0)·B(0,j)) + A(i,1)·B(1,j)) …),
// k ascending, each product rounded before it is added.
void gemm_nn(int M, int K, int N, const double* A, const double* B, double* C);

// dA += G · Bᵀ.  dA(i,k) receives G(i,j)·B(k,j) for j ascending.
void gemm_nt(int M, int K, int N, const double* G, const double* B, double* dA);

// dB += Aᵀ · G.  dB(k,j) receives A(i,k)·G(i,j) for i ascending.
void gemm_tn(int M, int K, int N, const double* A, const double* G, double* dB);

// The plain triple loops that define the three products above. They are the
// reference every fast path is tested against, and the fallback for shapes
// too small to profit from blocking.
void gemm_nn_ref(int M, int K, int N, const double* A, const double* B, double* C);
void gemm_nt_ref(int M, int K, int N, const double* G, const double* B, double* dA);
void gemm_tn_ref(int M, int K, int N, const double* A, const double* G, double* dB);

// Instruction-set paths. The best available one is chosen once, on first
// use; tests may force another to compare paths bit for bit.
enum class Isa { portable, avx2, avx512 };
bool isa_available(Isa isa);
Isa active_isa();
// Selects a path for all later calls; returns false (and changes nothing)
// when the CPU lacks it.
bool set_isa(Isa isa);
const char* isa_name(Isa isa);

}  // namespace ondrel::kernels
