// The choice of block sizes by CPU kind, and blocks derived from the caches
// for a CPU that no record names. See kernels_blocks.h.
#include "kernels_blocks.h"

#include <algorithm>
#include <cmath>

#if ONDREL_ARCH_x86
#include <cpuid.h>

#include <cstring>
#else
#include <unistd.h>
#endif

namespace ondrel::kernels::detail {

namespace {

// The caches a CPU is taken to have where it reports none (a virtual
// machine may hide them): small for a core of today, so that the blocks
// derived from them fit whatever it has.
constexpr Index kAssumedL1d = 32 * 1024;
constexpr Index kAssumedL2 = 512 * 1024;
constexpr Index kAssumedL3 = 8 * 1024 * 1024;

// Depth blocks stay within these: shorter ones load and store C too often
// for their products, and past 256 no record measured a gain.
constexpr Index kMinDepth = 16;
constexpr Index kMaxDepth = 256;
// The longest depth block of a small product's transposing copy, as on
// every record.
constexpr Index kMaxSmallDepth = 128;
// The packed b of a block of columns stays within a quarter of the third
// level and within 8 MB, the workspace bound the records keep.
constexpr Index kMaxPackedB = 8 * 1024 * 1024;
// A b-block cut for an a read in place gains where the second level holds
// a block of a few hundred columns beside the tiles' traffic: it did on
// the two kinds with 1 MB (Skylake-SP, Zen 5); on Zen 3's 512 KB it was
// not taken.
constexpr Index kCutFromL2 = 1024 * 1024;

constexpr Index kDouble = sizeof(double);

Index floor_pow2(Index v) {
    Index p = 1;
    while (p * 2 <= v) p *= 2;
    return p;
}

// The largest multiple of m at most v, and at least m.
Index multiple_below(Index v, Index m) { return std::max(m, v / m * m); }

}  // namespace

BlockChoice choose_blocks(const Cpu& cpu) {
    BlockChoice choice;
    for (const CpuKind& kind : kCpuKinds)
        if (kind.vendor == cpu.vendor && kind.family == cpu.family && cpu.model >= kind.first_model &&
            cpu.model <= kind.last_model)
            choice.kind = &kind;
    choice.caches.l1d = cpu.caches.l1d > 0 ? cpu.caches.l1d : kAssumedL1d;
    choice.caches.l2 = cpu.caches.l2 > 0 ? cpu.caches.l2 : kAssumedL2;
    choice.caches.l3 = cpu.caches.l3 > 0 ? cpu.caches.l3 : kAssumedL3;
    return choice;
}

ChosenBlocks blocks_for(const BlockChoice& choice, Isa isa) {
    if (choice.kind != nullptr)
        for (std::size_t i = 0; i < choice.kind->count; ++i)
            if (choice.kind->blocks[i].isa == isa) return {choice.kind->blocks[i].blocks, choice.kind->name};
    return {derive_blocks(choice.caches, shape_of(isa)), kDerivedName};
}

// The rules, each as the records' figures follow it: on Zen 3's caches
// with the AVX2 tiles they give Zen 3's blocks (nc 4096 for 4080), on
// 1 MB of L2 the cut of Skylake-SP's.
Blocks derive_blocks(const Caches& caches, const PathShape& shape) {
    const Index mr = shape.tile.rows, nr = shape.nr();
    const Index wide_nr = shape.has_wide() ? shape.wide_nr() : nr;
    Blocks b;
    // A packed b-panel of one tile's width (kc × nr) in L1.
    b.kc = std::clamp(floor_pow2(caches.l1d / (kDouble * nr)), kMinDepth, kMaxDepth);
    // Packed a-panels (mc × kc) in three eighths of L2, beside the b-panels passing through.
    b.mc = multiple_below(caches.l2 * 3 / 8 / (kDouble * b.kc), mr);
    // The packed b of a block of columns in a quarter of L3.
    b.nc = multiple_below(std::min(caches.l3 / 4, kMaxPackedB) / (kDouble * b.kc), nr);
    // A b-block in half of L2 stays there whole.
    b.narrow_block = std::max<Index>(1, caches.l2 / 2 / kDouble);
    // A b-block of kc rows in fifteen thirty-seconds of L2, a read in place.
    const Index cut = caches.l2 * 15 / 32 / (kDouble * b.kc) / nr * nr;
    b.nc_in_place = caches.l2 >= kCutFromL2 ? cut : 0;
    // A transposed a's depth block packed whole for the cut: up to all of L2.
    b.copy_block = b.nc_in_place > 0 ? caches.l2 / kDouble : 0;
    // One panel of a small product's transposing copy in a quarter of L1.
    b.kc_small = std::clamp(floor_pow2(caches.l1d / 4 / (kDouble * nr)), kMinDepth, kMaxSmallDepth);
    // A wide-row tile's padded b-panel in L1.
    b.kc_wide = std::clamp(floor_pow2(caches.l1d / (kDouble * wide_nr)), kMinDepth, kMaxDepth);
    // A transposed a read in place in a quarter of L2.
    b.transposed_block = std::max<Index>(kDouble, caches.l2 / 4);
    // Below n³ multiply-adds, n × n operands of a sixteenth of L2 each (64
    // on 512 KB), the tiles read the operands where they lie.
    const double side = std::floor(std::sqrt(static_cast<double>(caches.l2) / (8.0 * kDouble * 2.0)));
    b.pack_work = std::max(1.0, side * side * side);
    return b;
}

Cpu this_cpu() {
    Cpu cpu;
#if ONDREL_ARCH_x86
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return cpu;
    char vendor[13] = {};
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    cpu.vendor = std::strcmp(vendor, "AuthenticAMD") == 0   ? Vendor::amd
                 : std::strcmp(vendor, "GenuineIntel") == 0 ? Vendor::intel
                                                            : Vendor::other;
    // Leaf 1: the family and model, each extended where the base field is
    // full (family 15) or, for the model, on Intel's family 6.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        const int base_family = (eax >> 8) & 0xF, base_model = (eax >> 4) & 0xF;
        cpu.family = base_family == 0xF ? base_family + static_cast<int>((eax >> 20) & 0xFF) : base_family;
        cpu.model = base_family == 0xF || base_family == 0x6 ? base_model + static_cast<int>(((eax >> 16) & 0xF) << 4)
                                                             : base_model;
    }
    // The deterministic cache parameters: leaf 4 (Intel) or 0x8000001D
    // (AMD), one subleaf per cache, each with its type, level, ways,
    // partitions, line size and sets.
    const unsigned leaf = cpu.vendor == Vendor::amd ? 0x8000001Du : 4u;
    if (__get_cpuid_max(leaf & 0x80000000u, nullptr) >= leaf) {
        constexpr unsigned kMaxCaches = 16;
        constexpr unsigned kData = 1, kUnified = 3;
        for (unsigned i = 0; i < kMaxCaches; ++i) {
            __cpuid_count(leaf, i, eax, ebx, ecx, edx);
            const unsigned type = eax & 0x1F, level = (eax >> 5) & 0x7;
            if (type == 0) break;
            if (type != kData && type != kUnified) continue;
            const Index bytes = static_cast<Index>((ebx >> 22) + 1) * (((ebx >> 12) & 0x3FF) + 1) *
                                ((ebx & 0xFFF) + 1) * (static_cast<Index>(ecx) + 1);
            if (level == 1) cpu.caches.l1d = bytes;
            if (level == 2) cpu.caches.l2 = bytes;
            if (level == 3) cpu.caches.l3 = bytes;
        }
    }
#else
    // The C library's figures where it has them (glibc reads them from the
    // kernel); 0 where not, and the choice then assumes.
#if defined(_SC_LEVEL1_DCACHE_SIZE)
    cpu.caches.l1d = std::max<long>(0, sysconf(_SC_LEVEL1_DCACHE_SIZE));
    cpu.caches.l2 = std::max<long>(0, sysconf(_SC_LEVEL2_CACHE_SIZE));
    cpu.caches.l3 = std::max<long>(0, sysconf(_SC_LEVEL3_CACHE_SIZE));
#endif
#endif
    return cpu;
}

}  // namespace ondrel::kernels::detail
