// The shape of every path: one record per entry of ONDREL_ISA_PATHS, the
// whole of what distinguishes one path's products from another's beyond the
// code of its vectors. Read by the path's own file, by its emulated twin
// (kernels_emulated.cpp), by the blocked driver through the path, and by the
// tests, which derive each bound's cases from it. Internal to the kernels.
//
// Block sizes are chosen by measurement on the CPUs a path runs on; a record
// says where. Changing one changes no bits (the driver only splits sums into
// consecutive blocks), only speed, and the path tests follow it.
#pragma once

#include "kernels_isa.h"

namespace ondrel::kernels::detail::shapes {

// The blocks every path started from, measured on a Zen 3 core (512 KB
// second-level cache) with the AVX2 path:
//   kc 256: a packed b-panel of one tile's width (kc × nr) streams through
//     the first-level cache while a packed a-block (mc × kc) stays in the
//     second;
//   mc 96: 192 KB of a-panels, a multiple of every tile height; a few percent
//     faster than 192, where the larger block and the b-panels passing
//     through crowded each other out;
//   nc 4080 = 2⁴·3·5·17: a multiple of every tile width just below 4096, so
//     that a block splits into whole panels, its kc × nc packed values
//     (8.4 MB) within the workspace bound of kernels.cpp;
//   narrow_block 32 K doubles (256 KB): half the second-level cache, so a
//     b-block that small stays there beside a's rows, and a's row panels go
//     outermost;
//   nc_in_place 0: a wider b-block keeps nc columns, and a is packed into
//     a-blocks that stay in the second-level cache while b's panels pass
//     through the first;
//   copy_block 0: no cut, so no copy of a transposed a for it;
//   kc_small 128: one panel and one short depth block of a small product's
//     transposing copy stay in the first-level cache;
//   kc_wide 128: a wide-row tile's padded b-panel (28 KB on AVX2) stays in
//     the first-level cache; 128 measured faster than the whole depth of
//     256 on dB += Aᵀ·G at 256 × 512 · 27, and as fast as 64;
//   transposed_block 128 KB: a quarter of the second-level cache, so that
//     the lines of a transposed a read in place (one per source row and
//     depth step) stay there until the next tile along C's rows reads
//     them. Source rows of 4 or 8 KB (512 or 1024 values) all fall in a few
//     of that cache's sets, which a depth block of 128 such rows overflows:
//     cutting the wide-row tiles' blocks to this bound ran dB += Aᵀ·G at
//     256 × 512 · 27 1.3x, 512 × 512 · 27 1.4x and 512 × 1024 · 27 1.9x as
//     fast on a Xeon Skylake-SP, on AVX-512 and AVX2 alike (the two taking
//     turns in one process), and the column tiles keep the bound they
//     were tuned with;
//   pack_work 64³: below that many multiply-adds the operands are small
//     enough for the tiles to read them where they lie.
inline constexpr Blocks kZen3Blocks{256, 96, 4080, 32 * 1024, 0, 0, 128, 128, 128 * 1024, 64.0 * 64.0 * 64.0};

// The blocks of a Xeon Skylake-SP core (1 MB second-level cache, 16 ways),
// measured with the AVX-512 path; the others as on Zen 3:
//   nc_in_place 240 (10 panels of 24 columns): a b-block of 256 × 240
//     (480 KB) stays in the second-level cache, so C += A·B and dA += G·Bᵀ
//     read a where it lies, their row panels outermost. Against the Zen 3
//     blocks, in turns in one process, best of 10 rounds: C += A·B 1.01-1.03x
//     and dA += G·Bᵀ 1.04-1.05x at the bench's shapes of 512 columns and
//     more (256 × 192 · 512 to 512 × 1024 · 512), and the products of the
//     bench's medium and large steps in 0.95x and 0.96x the time (the
//     plain MLP's at 1024 rows as before); at 480 columns 1.00-1.05x, at
//     120 1.00-1.06x. dB += Aᵀ·G cut so, its transposed a packed into
//     a-blocks again for every block of columns, ran 0.92-0.95x;
//   copy_block 128 K doubles (1 MB, the second-level cache): dB += Aᵀ·G
//     takes the cut as well, each depth block of its transposed a copied
//     once into rows, when that copy is at most this large: 256 × 192 · 512
//     to 2048 × 512 · 512 (copies of 384 KB to 1 MB) ran 1.02-1.14x against
//     packed a-blocks, in turns in one process, best of 8 rounds; copies of
//     2 and 4 MB (512 × 1024 · 512, 512 × 2048 · 256) ran 1.00x and 0.94x.
inline constexpr Blocks kSkylakeSpBlocks = [] {
    Blocks b = kZen3Blocks;
    b.nc_in_place = 240;
    b.copy_block = 128 * 1024;
    return b;
}();

// Plain C++: a "vector" is one double, so a tile row of 8 vectors is 8
// independent chains of mul-then-add. No wide-row tiles: a scalar tile row
// of 27 one-double vectors would need 27 instances per row count for no
// measured gain, so narrow products take the ordinary tiles.
inline constexpr PathShape portable{1, {4, 8}, {0, 0}, 0, {0, 0, 0}, kZen3Blocks};

// AVX2, 4 doubles a vector, 16 registers.
//   Tile 6 × 2 (8 columns): 12 accumulators, the 2 vectors of b and 1
//   broadcast value fit the 16 registers with room for the product on its
//   way to the addition, so b is loaded once per step (4 × 3 needed all 16
//   for accumulators and b and reloaded b for every row).
//   Wide-row tile 2 × 7 (28 columns, an output layer's 27 in 27 of 28 lanes):
//   14 independent sums keep both adders busy through their latency, where
//   6 × 8 tiles would leave a 3-column tail tile of 6 sums; b is read from
//   memory by each multiplication, so the 14 accumulators and a broadcast
//   value fit. From 17 columns: at 16 two full 6 × 8 tiles per row panel ran
//   faster than 2 × 4 wide tiles (8 sums), at 20 the wide ones won.
//   Column tiles of one vector (4 rows) by up to 12 columns (12 sums, the
//   vector of a, a broadcast value and the product in the 16 registers), for
//   dB += Aᵀ·G of at most 12 columns: 1.1-1.5x the row tiles there (10
//   columns on a Xeon Skylake-SP, the two taking turns in one process), and
//   no slower from 13 to 16 columns or at a depth of 32.
inline constexpr PathShape avx2{4, {6, 2}, {2, 7}, 17, {1, 12, 12}, kZen3Blocks};

// AVX-512, 8 doubles a vector, 32 registers.
//   Tile 8 × 3 (24 columns): 24 accumulators and 3 vectors of b. On a Xeon
//   Skylake-SP, with the two taking turns in one process over the products
//   of the bench's models, 8 × 2 ran at 0.93x of it and 12 × 2 at 0.78x.
//   Blocks: Skylake-SP's (above). There kc from 128 to 512 and mc from 48
//   to 288 came within the noise of Zen 3's (±3%), or behind them.
//   Wide-row tile 3 × 4 (32 columns, an output layer's 27 in 4 vectors): 12
//   independent sums, well within the registers, from one column past a full
//   3-vector tile, so that the wide tiles only ever replace a row of full
//   tiles plus a tail.
//   Column tiles of two vectors (16 rows) by up to 12 columns, for
//   dB += Aᵀ·G of at most 24 columns (24 sums, the two vectors of a and a
//   broadcast value in 27 registers): every product below the wide-row
//   tiles fills its lanes, where a row tile gives 10 columns 16 lanes and 18
//   columns 24. Against tiles of one vector by up to 12 columns for products
//   of at most 12 (Xeon Skylake-SP, in turns in one process, best of 6):
//   1.03-1.24x from 4 to 12 columns (256 × 256 · 10 1.23x, 1024 × 512 · 10
//   1.23x), each block of C now loaded and stored for twice the rows; and
//   against the row tiles from 14 to 24 columns 1.25-1.67x (256 × 512 · 14
//   to · 24). Three vectors by 8 columns ran 0.74-1.11x of two by 12, four
//   by 6 0.88-1.01x; from 27 columns, against the wide-row tiles, column
//   tiles ran 0.89-1.05x (0.78x at 32): no steady gain, so those stay.
inline constexpr PathShape avx512{8, {8, 3}, {3, 4}, 8 * 3 + 1, {2, 12, 8 * 3}, kSkylakeSpBlocks};

// A made-up shape under trial, with no instructions of its own: it runs only
// emulated. It is what CONTRIBUTING's recipe for a new path adds when
// followed literally, kept to prove the recipe and for what no real path
// covers: two lanes, odd tile rows and vectors, and blocks so small that
// products of a few dozen rows cross every one of them.
inline constexpr PathShape trial{2,         {3, 3},    {2, 5},
                                 2 * 3 + 1, {2, 3, 8}, {40, 12, 36, 600, 18, 1200, 16, 24, 2048, 1000.0}};

}  // namespace ondrel::kernels::detail::shapes
