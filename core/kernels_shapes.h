// The shape of every path and the one table of paths. Internal to the
// kernels: read by each path's own file, by its emulated twin
// (kernels_emulated.cpp), by the blocked driver through the path, and by the
// tests, which derive each bound's cases from it.
//
// A shape is what distinguishes one path's products from another's beyond
// the code of its vectors: its lanes and its register tiles, which the
// vectors decide. Its block sizes are the CPU's (kernels_blocks.h). Each
// figure is chosen by measurement; a record's comments say what each is for
// and where it was measured, and bench/README.md ("Tiles and blocks, as
// measured") sums up the measurements.
//
// Records are written field by field, each field named where it is set.
#pragma once

#include <cstddef>
#include <iterator>

#include "kernels_isa.h"

namespace ondrel::kernels::detail::shapes {

// Plain C++: a "vector" is one double, so a tile row of 8 vectors is 8
// independent chains of mul-then-add. No wide-row or column tiles: scalar
// ones would need an instance per column for no measured gain.
inline constexpr PathShape portable = [] {
    PathShape s;
    s.lanes = 1;
    s.tile.rows = 4;
    s.tile.vectors = 8;
    return s;
}();

// AVX2, 4 doubles a vector, 16 registers; measured on Zen 3 and, for the
// column tiles, on a Xeon Skylake-SP, the shallow and streamed tiles on a
// Zen 5.
inline constexpr PathShape avx2 = [] {
    PathShape s;
    s.lanes = 4;
    s.tile.rows = 6;        // 12 accumulators, 2 vectors of b and a broadcast value in the 16 registers
    s.tile.vectors = 2;     // 8 columns: b loaded once per step (4 × 3 needed every register and reloaded b)
    s.wide.rows = 2;        // 14 sums keep both adders busy through their latency
    s.wide.vectors = 7;     // 28 columns: an output layer's 27 in 27 of 28 lanes
    s.wide_from = 17;       // at 16 two full tiles a row panel won, at 20 the wide ones
    s.columns.vectors = 2;  // column tiles of 8 rows (Zen 5: 1.01-2.1x 4 rows by 12 from 1 to 12 columns) ...
    s.columns.cols = 6;     // ... by up to 6 columns: 12 sums, 2 vectors of a, b and the product in the registers
    s.columns.upto = 12;    // dB += Aᵀ·G of at most 12 columns (10 as 5 + 5): 1.1-1.5x the row tiles at 10
    // Where a's columns lie a page apart, a's values 16 rows of C on (2 tiles):
    // dB += Aᵀ·G at 10 columns of 512 rows and more 1.00-1.14x on Zen 5 (32 and
    // 64 rows on 0.95-0.98x of it; 2 KB apart, not taken, it ran 0.96-0.97x).
    s.columns.prefetch = 16;
    s.shallow.rows = 4;     // dA += G·Bᵀ of depth 10 and 27 on Zen 5: 4 × 3 1.01-1.07x the full tile's 6 × 2,
    s.shallow.vectors = 3;  // 3 × 4 0.99-1.06x
    s.shallow_upto = 32;    // the output layers' 10 and 27 and a little more
    // Zen 5's full tile (its blocks choose it): 4 × 3, 12 sums as in 6 × 2,
    // but b's third vector read by each multiplication, so a step loads 6
    // vectors for its 24 operations where 6 × 2 loads 8. Alone, on operands
    // in L1, 99% of the peak, where 6 × 2 ran 93-95% and 6 × 2 with b's
    // second vector read so 92%.
    s.streamed.rows = 4;
    s.streamed.vectors = 3;
    s.streamed_held = 2;
    // Paired tiles for C += A·B of 10 columns: 4 rows, 8 sums of whole rows
    // and 2 of the pairs' last 2 columns; 1.18-1.21x the row tiles on Zen 5.
    s.paired.rows = 4;
    s.paired.vectors = 2;
    return s;
}();

// AVX-512, 8 doubles a vector, 32 registers; measured on a Xeon Skylake-SP.
inline constexpr PathShape avx512 = [] {
    PathShape s;
    s.lanes = 8;
    s.tile.rows = 8;          // 24 accumulators and 3 vectors of b; 8 × 2 ran 0.93x of it, 12 × 2 0.78x
    s.tile.vectors = 3;       // 24 columns
    s.wide.rows = 3;          // 12 independent sums, well within the registers
    s.wide.vectors = 4;       // 32 columns: an output layer's 27 in 4 vectors
    s.wide_from = 8 * 3 + 1;  // one column past a full tile: wide tiles only replace full tiles plus a tail
    s.columns.vectors = 2;    // column tiles of 16 rows ...
    s.columns.cols = 14;      // ... by up to 14 columns: 28 sums, a and b in 31 registers (Zen 5: 27 in 2 chunks)
    s.columns.upto = 8 * 3;   // dB += Aᵀ·G up to 24 columns (Zen 5: 32, kernels_blocks.h): 1.03-1.67x
    s.shallow.rows = 6;       // dA += G·Bᵀ of depth 10 and 27 on Zen 5: 6 × 3 1.00-1.10x the full tile's 8 × 3,
    s.shallow.vectors = 3;    // 4 × 3 and 6 × 2 within or behind that, 4 × 4 0.53-1.02x
    s.shallow_upto = 32;      // the output layers' 10 and 27 and a little more
    s.transposing_cols = 28;  // transposing column tiles of 8 rows by up to 28: an output layer's 27 in one chunk
    s.transposing_held = 14;  // 14 sums and two blocks of a in registers; wider stage a block (Zen 5, 27: 1.06-1.25x)
    return s;
}();

// A made-up shape under trial, with no instructions of its own: it runs only
// emulated. It is what CONTRIBUTING's recipe for a new path adds when
// followed literally, kept to prove the recipe and for what no real path
// covers: two lanes, and odd tile rows and vectors.
inline constexpr PathShape trial = [] {
    PathShape s;
    s.lanes = 2;
    s.tile.rows = 3;
    s.tile.vectors = 3;
    s.wide.rows = 2;
    s.wide.vectors = 5;
    s.wide_from = 2 * 3 + 1;
    s.columns.vectors = 2;
    s.columns.cols = 3;
    s.columns.upto = 8;
    s.shallow.rows = 2;
    s.shallow.vectors = 2;
    s.shallow_upto = 5;
    s.transposing_cols = 5;
    s.transposing_held = 3;
    s.paired.rows = 3;
    s.paired.vectors = 2;
    return s;
}();

}  // namespace ondrel::kernels::detail::shapes

namespace ondrel::kernels::detail {

// The one table of paths, one record per entry of ONDREL_ISA_PATHS
// (kernels.h) and in its order, made from that list: adding a path is its
// entry there, its shape above and, once it has instructions, its file.
struct PathRecord {
    Isa isa;
    const char* name;         // as isa_name gives it
    Arch arch;                // whose instructions its own code uses (kernels_isa.h)
    const PathShape* shape;   // its lanes and tiles (above)
    bool (*on_cpu)();         // whether the CPU running has its instructions
    const Path& (*native)();  // its own code, built from its vector traits; null where the build is not for it
    const Path* (*twin)();    // its emulated twin (kernels_emulated.cpp), or null for a portable path
};

#define ONDREL_PATH_RECORD(name, arch, feature)                \
    PathRecord{Isa::name,                                      \
               #name,                                          \
               Arch::arch,                                     \
               &shapes::name,                                  \
               +[] { return ONDREL_CPU_HAS_##arch(feature); }, \
               {ONDREL_IF_ARCH_##arch(&name##_path)},          \
               &name##_twin},
inline constexpr PathRecord kPaths[] = {ONDREL_ISA_PATHS(ONDREL_PATH_RECORD)};
#undef ONDREL_PATH_RECORD

// The record of a path; a value outside the list reads as the portable path.
constexpr const PathRecord& path_record(Isa isa) {
    const auto i = static_cast<std::size_t>(isa);
    return i < std::size(kPaths) ? kPaths[i] : kPaths[0];
}

constexpr Arch arch_of(Isa isa) { return path_record(isa).arch; }
constexpr const PathShape& shape_of(Isa isa) { return *path_record(isa).shape; }

// Every path but the portable ones has an emulated twin: portable code runs
// on every CPU as it is.
constexpr bool has_twin(Isa isa) { return arch_of(isa) != Arch::any; }

}  // namespace ondrel::kernels::detail
