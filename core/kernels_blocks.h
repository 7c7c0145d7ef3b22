// Block sizes by CPU kind. A path's tiles are its instruction set's
// (kernels_shapes.h): the vectors decide them. Its block sizes are the
// CPU's: the caches decide them. A record per kind of CPU met so far gives
// the blocks measured there for each path it runs; a CPU that no record
// names gets blocks derived from the cache sizes it reports. The choice is
// made once, on the first kernel call (kernels.cpp). Internal to the kernels.
//
// Changing blocks changes no bits: the driver only splits sums into
// consecutive blocks, each added in ascending order. The path tests run
// every record's blocks, and blocks derived from caches.
#pragma once

#include <cstddef>

#include "kernels_shapes.h"

namespace ondrel::kernels::detail {

// The data caches of one core, bytes: the first level's, the second's, and
// the third level the core shares, as a whole.
struct Caches {
    Index l1d = 0;
    Index l2 = 0;
    Index l3 = 0;
};

enum class Vendor { other, amd, intel };

// What the choice knows of a CPU: its maker, its family and model as cpuid
// gives them (the extended fields folded in: Zen 5 is family 26) and its
// caches (0 where it reports none).
struct Cpu {
    Vendor vendor = Vendor::other;
    int family = 0;
    int model = 0;
    Caches caches;
};

// The blocks of one path on one kind of CPU.
struct PathBlocks {
    Isa isa;
    Blocks blocks;
};

// A kind of CPU: the models it names and the blocks measured there, one
// entry per path its CPUs run. A path it has no entry for (a path its CPUs
// lack, run emulated) takes blocks derived from the caches.
struct CpuKind {
    const char* name = "";      // as blocks_name() gives it
    const char* measured = "";  // the CPU the blocks were measured on
    Vendor vendor = Vendor::other;
    int family = 0;
    int first_model = 0, last_model = -1;
    const PathBlocks* blocks = nullptr;
    std::size_t count = 0;
};

namespace kinds {

// AMD EPYC Zen 3 (Milan, family 25; 32 KB L1d, 512 KB L2), AVX2 path;
// every path started from these.
inline constexpr Blocks kZen3 = [] {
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

// Intel Xeon Skylake-SP (family 6, model 85; 32 KB L1d, 1 MB L2, 16 ways),
// AVX-512 path; the others as on Zen 3, where kc from 128 to 512 and mc
// from 48 to 288 came within the noise (±3%) or behind.
inline constexpr Blocks kSkylakeSp = [] {
    Blocks b = kZen3;
    b.nc_in_place = 240;        // a 256 × 240 b-block (480 KB) stays in L2: nn and nt read a in place
    b.copy_block = 128 * 1024;  // doubles (all of L2): tn packs each depth block of its transposed a once, whole
    return b;
}();

// AMD EPYC Zen 5 (Turin, family 26, model 2; 48 KB L1d, 1 MB L2, 32 MB L3),
// AVX-512 path: Skylake-SP's (kc 128 to 512, mc 96 to 192 and nc_in_place
// 168 to 336 came within ±1% of them), but for the transposed a, the
// narrow products, b read in place and the copy of a transposed a.
inline constexpr Blocks kZen5 = [] {
    Blocks b = kSkylakeSp;
    b.transposed_block = 1024 * 1024;  // bytes (all of L2): tn at 10 and 27 columns 1.13-1.49x a quarter of it
    b.columns_upto = 8 * 4;            // tn from 25 to 32 columns on column tiles: 1.16-1.58x the wide-row tiles
    b.transposing_upto = 12;           // nn up to 12 columns on transposing tiles (not 8): 1.18-2.61x the row tiles
    b.transposing_wide = 28;           // and from 25 to 28 columns: 1.12-1.23x the wide-row tiles
    b.b_in_place = true;               // nn and tn read a b-block kept in L2 where it lies: 1.01-1.09x
    b.copy_block = 256 * 1024;         // doubles (2 MB): with b read in place, tn at 512 × 1024 · 512 1.02x 1 MB
    b.shallow_columns = 4.0 / 3.0;     // dA += G·Bᵀ of 16 and 32 rows, 12 to 32 steps: 1.05-1.41x the shallow tiles
    return b;
}();

// Zen 5 as above, AVX2 path: Zen 3's, with Skylake-SP's cut and Zen 5's
// transposed a, on the streamed tiles.
inline constexpr Blocks kZen5Avx2 = [] {
    Blocks b = kZen3;
    b.streamed = true;                 // 4 × 3 tiles (kernels_shapes.h): 1.02-1.04x 6 × 2 at 192 columns and more
    b.nc_in_place = 240;               // nn and nt read a in place: 1.00-1.04x at 192 columns and more
    b.copy_block = 0;                  // tn stays on packed a-blocks: copied into rows it ran 0.93-0.99x
    b.transposed_block = 1024 * 1024;  // bytes (all of L2): tn at 10 and 27 columns 1.03-1.10x
    return b;
}();

// The paths each kind's CPUs run. Zen 3 has no AVX-512; Skylake-SP's AVX2
// and portable paths, and Zen 5's portable path, run Zen 3's blocks.
inline constexpr PathBlocks kZen3Paths[] = {{Isa::portable, kZen3}, {Isa::avx2, kZen3}};
inline constexpr PathBlocks kSkylakeSpPaths[] = {{Isa::portable, kZen3}, {Isa::avx2, kZen3}, {Isa::avx512, kSkylakeSp}};
inline constexpr PathBlocks kZen5Paths[] = {{Isa::portable, kZen3}, {Isa::avx2, kZen5Avx2}, {Isa::avx512, kZen5}};

}  // namespace kinds

// The kinds of CPU met so far, by the models cpuid gives them.
inline constexpr CpuKind kCpuKinds[] = {
    [] {
        CpuKind k;
        k.name = "zen3";
        k.measured = "AMD EPYC Zen 3 (Milan, family 25)";
        k.vendor = Vendor::amd;
        k.family = 0x19;
        k.first_model = 0x00;  // EPYC 7003 (Milan)
        k.last_model = 0x0F;
        k.blocks = kinds::kZen3Paths;
        k.count = std::size(kinds::kZen3Paths);
        return k;
    }(),
    [] {
        CpuKind k;
        k.name = "skylake_sp";
        k.measured = "Intel Xeon Skylake-SP (family 6, model 85)";
        k.vendor = Vendor::intel;
        k.family = 0x06;
        k.first_model = 0x55;  // Skylake-SP, and Cascade Lake and Cooper Lake on the same core
        k.last_model = 0x55;
        k.blocks = kinds::kSkylakeSpPaths;
        k.count = std::size(kinds::kSkylakeSpPaths);
        return k;
    }(),
    [] {
        CpuKind k;
        k.name = "zen5";
        k.measured = "AMD EPYC Zen 5 (family 26, model 2)";
        k.vendor = Vendor::amd;
        k.family = 0x1A;
        k.first_model = 0x00;  // EPYC 9005 (Turin)
        k.last_model = 0x0F;
        k.blocks = kinds::kZen5Paths;
        k.count = std::size(kinds::kZen5Paths);
        return k;
    }(),
};

// The name of the blocks a CPU that no record names gets.
inline constexpr const char kDerivedName[] = "derived";

// What a CPU runs: the record of its kind (null when no record names it)
// and its caches, from which the paths the record does not list (all of
// them, without a record) take their blocks.
struct BlockChoice {
    const CpuKind* kind = nullptr;
    Caches caches;
};

// The choice for a CPU: its kind's record where one names its vendor,
// family and model, and its caches, those it does not report assumed.
BlockChoice choose_blocks(const Cpu& cpu);

// The blocks path `isa` runs with under a choice, and their name: the
// kind's, for a path its record lists, else kDerivedName.
struct ChosenBlocks {
    Blocks blocks;
    const char* name;
};
ChosenBlocks blocks_for(const BlockChoice& choice, Isa isa);

// Blocks for a path's tiles from the sizes of the caches: the rules that
// the measured records follow (each field's rule in kernels_blocks.cpp).
Blocks derive_blocks(const Caches& caches, const PathShape& shape);

// The full tile a path runs with these blocks: its streamed tile where they
// choose it, else its own.
constexpr TileShape full_tile(const Blocks& b, const PathShape& s) { return b.streamed ? s.streamed : s.tile; }

// Whether blocks fit a path's tiles as the driver needs: every size set,
// the a-blocks whole row panels and the b-blocks whole column panels of the
// full tile they run, and a streamed tile only on a path that has one.
constexpr bool blocks_fit(const Blocks& b, const PathShape& s) {
    const int mr = full_tile(b, s).rows, nr = s.lanes * full_tile(b, s).vectors;
    return (!b.streamed || s.has_streamed()) && b.kc >= 1 && b.kc_small >= 1 && b.kc_wide >= 1 && b.mc >= 1 &&
           b.nc >= 1 && b.narrow_block >= 1 && b.transposed_block >= 1 && b.pack_work > 0.0 && b.mc % mr == 0 &&
           b.nc % nr == 0 && b.nc_in_place >= 0 && b.nc_in_place % nr == 0 && b.copy_block >= 0 &&
           b.columns_upto >= 0 && (b.columns_upto == 0 || s.has_columns()) && b.transposing_upto >= 0 &&
           b.transposing_wide >= 0 && ((b.transposing_upto == 0 && b.transposing_wide == 0) || s.has_transposing()) &&
           b.shallow_columns >= 0 && (b.shallow_columns == 0 || s.has_columns());
}

// The widest dB += Aᵀ·G that runs on column tiles: the blocks' bound where
// they set one, else the shape's.
constexpr int columns_upto(const Blocks& b, const PathShape& s) {
    return b.columns_upto > 0 ? b.columns_upto : s.columns.upto;
}

// Every record fits the tiles of the paths it lists.
constexpr bool records_fit() {
    for (const CpuKind& kind : kCpuKinds)
        for (std::size_t i = 0; i < kind.count; ++i)
            if (!blocks_fit(kind.blocks[i].blocks, shape_of(kind.blocks[i].isa))) return false;
    return true;
}
static_assert(records_fit(), "every record's blocks fit the tiles of the paths it lists");

// The CPU running, from cpuid (x86) or the C library (elsewhere).
Cpu this_cpu();

// Runs the active path with these blocks (named `name`, which has static
// storage) until a path or blocks are set again; false, and nothing
// changes, when they do not fit its tiles. For the tests. Defined in
// kernels.cpp.
bool force_blocks(const Blocks& blocks, const char* name);

}  // namespace ondrel::kernels::detail
