// The shape of every path and the one table of paths. Internal to the
// kernels: read by each path's own file, by its emulated twin
// (kernels_emulated.cpp), by the blocked driver through the path, and by the
// tests, which derive each bound's cases from it.
//
// A shape is the whole of what distinguishes one path's products from
// another's beyond the code of its vectors: its lanes, its register tiles
// and its blocks. Each figure is chosen by measurement; a record's comments
// say what each is for and where it was measured, and bench/README.md
// ("Tiles and blocks, as measured") sums up the measurements. Changing a
// block size changes no bits (the driver only splits sums into consecutive
// blocks), only speed, and the path tests follow it.
//
// Records are written field by field, each field named where it is set.
#pragma once

#include <cstddef>
#include <iterator>

#include "kernels_isa.h"

namespace ondrel::kernels::detail::shapes {

// Measured on an AMD EPYC Zen 3 core (32 KB L1d, 512 KB L2) with the AVX2
// path; every path started from them.
inline constexpr Blocks kZen3Blocks = [] {
    Blocks b;
    b.kc = 256;                       // a packed b-panel (kc × nr) streams through L1 while the a-block stays in L2
    b.mc = 96;                        // 192 KB of a-panels in L2; 192 rows crowded out the b-panels passing through
    b.nc = 4080;                      // a multiple of every tile width just below 4096: 8.4 MB of packed b
    b.narrow_block = 32 * 1024;       // doubles (half of L2): a b-block this small stays there, a's rows outermost
    b.nc_in_place = 0;                // no cut of a wider b-block: a is packed into a-blocks instead
    b.copy_block = 0;                 // so no copy of a transposed a for the cut
    b.kc_small = 128;                 // one panel and one depth block of a small product's transposing copy in L1
    b.kc_wide = 128;                  // a wide-row tile's padded b-panel (28 KB on AVX2) in L1
    b.transposed_block = 128 * 1024;  // bytes (a quarter of L2) of a transposed a read in place, kept for the next tile
    b.pack_work = 64.0 * 64.0 * 64.0;  // multiply-adds below which the tiles read the operands where they lie
    return b;
}();

// Measured on an Intel Xeon Skylake-SP core (32 KB L1d, 1 MB L2, 16 ways)
// with the AVX-512 path; the others as on Zen 3, where kc from 128 to 512
// and mc from 48 to 288 came within the noise (±3%) or behind.
inline constexpr Blocks kSkylakeSpBlocks = [] {
    Blocks b = kZen3Blocks;
    b.nc_in_place = 240;        // a 256 × 240 b-block (480 KB) stays in L2: nn and nt read a in place
    b.copy_block = 128 * 1024;  // doubles (all of L2): tn copies each depth block of its transposed a into rows
    return b;
}();

// Plain C++: a "vector" is one double, so a tile row of 8 vectors is 8
// independent chains of mul-then-add. No wide-row or column tiles: scalar
// ones would need an instance per column for no measured gain.
inline constexpr PathShape portable = [] {
    PathShape s;
    s.lanes = 1;
    s.tile.rows = 4;
    s.tile.vectors = 8;
    s.blocks = kZen3Blocks;
    return s;
}();

// AVX2, 4 doubles a vector, 16 registers; measured on Zen 3 and, for the
// column tiles, on a Xeon Skylake-SP.
inline constexpr PathShape avx2 = [] {
    PathShape s;
    s.lanes = 4;
    s.tile.rows = 6;        // 12 accumulators, 2 vectors of b and a broadcast value in the 16 registers
    s.tile.vectors = 2;     // 8 columns: b loaded once per step (4 × 3 needed every register and reloaded b)
    s.wide.rows = 2;        // 14 sums keep both adders busy through their latency
    s.wide.vectors = 7;     // 28 columns: an output layer's 27 in 27 of 28 lanes
    s.wide_from = 17;       // at 16 two full tiles a row panel won, at 20 the wide ones
    s.columns.vectors = 1;  // column tiles of 4 rows ...
    s.columns.cols = 12;    // ... by up to 12 columns: 12 sums, a, b and the product in the registers
    s.columns.upto = 12;    // dB += Aᵀ·G of at most 12 columns: 1.1-1.5x the row tiles at 10
    s.blocks = kZen3Blocks;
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
    s.columns.cols = 12;      // ... by up to 12 columns: 24 sums, a and b in 27 registers
    s.columns.upto = 8 * 3;   // dB += Aᵀ·G up to 24 columns: 1.03-1.24x one vector by 12, 1.25-1.67x row tiles
    s.blocks = kSkylakeSpBlocks;
    return s;
}();

// A made-up shape under trial, with no instructions of its own: it runs only
// emulated. It is what CONTRIBUTING's recipe for a new path adds when
// followed literally, kept to prove the recipe and for what no real path
// covers: two lanes, odd tile rows and vectors, and blocks so small that
// products of a few dozen rows cross every one of them.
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
    s.blocks.kc = 40;
    s.blocks.mc = 12;
    s.blocks.nc = 36;
    s.blocks.narrow_block = 600;
    s.blocks.nc_in_place = 18;
    s.blocks.copy_block = 1200;
    s.blocks.kc_small = 16;
    s.blocks.kc_wide = 24;
    s.blocks.transposed_block = 2048;
    s.blocks.pack_work = 1000.0;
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
    const PathShape* shape;   // its lanes, tiles and blocks (above)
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
