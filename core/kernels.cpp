// Reference kernels, the blocked matrix-product driver shared by every path,
// and path selection. See kernels.h for the contract.
//
// All three products are one computation, C(i, j) += Σ_p a(i, p)·b(p, j)
// with p ascending, over operands read through strides:
//
//   gemm_nn  C = C,  a(i,p) = A(i,p),  b(p,j) = B(p,j)   (depth K)
//   gemm_nt  C = dA, a(i,p) = G(i,p),  b(p,k) = B(k,p)   (depth N)
//   gemm_tn  C = dB, a(k,p) = A(p,k),  b(p,j) = G(p,j)   (depth M)
//
// Narrow products (C at most one wide tile row across) run on column
// tiles (gemm_columns) or wide-row tiles (gemm_wide) instead, with a read
// in place, and shallow ones (dA += G·Bᵀ of a short depth) a row of tiles
// at a time (gemm_shallow) or, with few rows, on column tiles, a copied
// (gemm_shallow_columns). Otherwise the driver cuts C into register
// tiles (kernels_isa.h) and, for large shapes, the depth into blocks of kc
// that run in ascending order: a tile
// parks its partial sums in C between two blocks, and storing and reloading
// a double changes nothing, so every element still sees its products added
// one at a time in ascending p, starting from its stored value. Operands are
// copied into contiguous panels ("packing") when their strides or their size
// would make the tile wait on memory; copying changes no value either.
#include "kernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "kernels_blocks.h"
#include "kernels_isa.h"
#include "kernels_shapes.h"
#include "storage.h"

#if ONDREL_ARCH_arm
#include <sys/auxv.h>
#endif

namespace ondrel::kernels {

using detail::Index;

namespace {

inline std::size_t at(int r, int c, int cols) {
    return static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c);
}

// ---------------------------------------------------------------------------
// Path selection: once, on first use, unless a caller forces a path first.

bool cpu_has(Isa isa) { return detail::path_record(isa).on_cpu(); }

// A path's own code; only called for a path the CPU has (the portable one
// for a path whose architecture this build is not for, which never passes
// the check).
const detail::Path& native_path(Isa isa) {
    const detail::PathRecord& r = detail::path_record(isa);
    return r.native != nullptr ? r.native() : detail::portable_path();
}

// A path's code; an emulated one only for a path with a twin (has_twin).
const detail::Path& path_of(Isa isa, Vectors vectors) {
    return vectors == Vectors::emulated ? *detail::path_record(isa).twin() : native_path(isa);
}

// The last path of the list that the CPU has.
Isa best_isa() {
    Isa best = kAllIsas[0];
    for (Isa isa : kAllIsas)
        if (cpu_has(isa)) best = isa;
    return best;
}

// The CPU's own choice of blocks, made once, on first use.
const detail::BlockChoice& cpu_choice() {
    static const detail::BlockChoice choice = detail::choose_blocks(detail::this_cpu());
    return choice;
}

// Every choice set_blocks may make: each record's, with this CPU's caches
// for the paths it does not list, and none ("derived"), the CPU's own
// among them.
struct Choices {
    detail::BlockChoice kinds[std::size(detail::kCpuKinds)];
    detail::BlockChoice derived;
};
const Choices& choices() {
    static const Choices all = [] {
        Choices c;
        for (std::size_t i = 0; i < std::size(detail::kCpuKinds); ++i)
            c.kinds[i] = detail::BlockChoice{&detail::kCpuKinds[i], cpu_choice().caches};
        c.derived = detail::BlockChoice{nullptr, cpu_choice().caches};
        return c;
    }();
    return all;
}

// The choice every path set from now on takes: the CPU's own, unless
// set_blocks chose another.
std::atomic<const detail::BlockChoice*>& chosen() {
    static std::atomic<const detail::BlockChoice*> choice{&cpu_choice()};
    return choice;
}

bool same_blocks(const detail::Blocks& x, const detail::Blocks& y) {
    return x.kc == y.kc && x.mc == y.mc && x.nc == y.nc && x.narrow_block == y.narrow_block &&
           x.nc_in_place == y.nc_in_place && x.copy_block == y.copy_block && x.kc_small == y.kc_small &&
           x.kc_wide == y.kc_wide && x.transposed_block == y.transposed_block && x.pack_work == y.pack_work &&
           x.columns_upto == y.columns_upto && x.transposing_upto == y.transposing_upto &&
           x.transposing_wide == y.transposing_wide && x.streamed == y.streamed && x.b_in_place == y.b_in_place &&
           x.shallow_columns == y.shallow_columns;
}

// A path's code with blocks, as calls run it. Every one made is kept for
// the process (never freed, so that a call still running on one when
// another is set finishes on it); there are a few per path at most: the
// CPU's blocks and those tests and the bench force. `name` has static
// storage.
const detail::Path& with_blocks(const detail::Path& code, const detail::Blocks& blocks, const char* name) {
    static std::mutex lock;
    static auto* const runs = new std::deque<detail::Path>();
    const std::lock_guard<std::mutex> hold(lock);
    for (const detail::Path& run : *runs)
        if (run.isa == code.isa && run.vectors == code.vectors && same_blocks(run.blocks, blocks) &&
            std::strcmp(run.blocks_name, name) == 0)
            return run;
    detail::Path& run = runs->emplace_back(code);
    if (blocks.streamed) run.tiles = code.streamed;  // the full tiles the blocks choose (blocks_fit: it has them)
    run.blocks = blocks;
    run.blocks_name = name;
    return run;
}

// A path with the blocks of the current choice.
const detail::Path& run_of(Isa isa, Vectors vectors) {
    const detail::ChosenBlocks b = detail::blocks_for(*chosen().load(std::memory_order_acquire), isa);
    return with_blocks(path_of(isa, vectors), b.blocks, b.name);
}

// The path every call takes. The function-local static is initialised on the
// first call of the process, and the first calls of all other threads wait
// for that one detection. set_path and set_blocks replace the pointer later;
// it is atomic, so a call running meanwhile finishes on the path it read,
// and every path and every block size gives the same bits.
std::atomic<const detail::Path*>& current_path() {
    static std::atomic<const detail::Path*> current{&run_of(best_isa(), Vectors::native)};
    return current;
}

const detail::Path& path() { return *current_path().load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// Blocked driver

// Element (r, c) of a strided operand is p[r·rs + c·cs].
struct Strided {
    const double* p;
    Index rs;
    Index cs;
    double operator()(Index r, Index c) const { return p[r * rs + c * cs]; }
};

// The driver's block sizes are the CPU's, for each path (detail::Blocks in
// kernels_isa.h, the values and why in kernels_blocks.h): a depth block kc,
// a packed a-block of mc rows that stays in the second-level cache, a
// b-block of nc columns whose panels of one tile's width (kc × nr) stream
// through the first.

Index round_up(Index v, Index m) { return (v + m - 1) / m * m; }

// Doubles from one packed a-panel to the next: mr·kc values and one cache
// line more, so that the panels of a block do not all start in the same set
// of the first-level cache (kc·mr·8 bytes is often a multiple of 4 KB), which
// a copy writing into every panel at once would thrash.
constexpr Index kPanelPad = 8;
Index a_panel_stride(Index kc, Index mr) { return mr * kc + kPanelPad; }
// Doubles from one packed b-panel to the next, as far apart as a's, for the
// same reason; and where the panel of columns jp … jp+nr−1 starts. (The
// loops step through the panels by their stride: a division per panel, in a
// copy of a few dozen values, would cost more than the copy.)
Index b_panel_stride(Index kc, Index nr) { return nr * kc + kPanelPad; }
Index b_panel_offset(Index jp, Index kc, Index nr) { return jp / nr * b_panel_stride(kc, nr); }
// The room of nc columns of packed b-panels; the last panel is only as wide
// as the columns left (see pack_b).
Index b_block_room(Index nc, Index kc, Index nr) {
    const Index last = (nc - 1) / nr * nr;
    return b_panel_offset(last, kc, nr) + (nc - last) * kc;
}

// Mapped for the thread alone (storage::map), so that its end returns the
// room to the system whatever glibc's mmap threshold has risen to.
struct Unmap {
    std::size_t bytes = 0;
    void operator()(double* p) const { storage::unmap(p, bytes); }
};
using Buffer = std::unique_ptr<double[], Unmap>;

Buffer allocate(Index count) {
    const std::size_t bytes = round_up(std::max<Index>(count, 1) * static_cast<Index>(sizeof(double)), 64);
    return Buffer(static_cast<double*>(storage::map(bytes)), Unmap{bytes});
}

// Room for packed panels, kept by each thread from one product to the next
// and grown when a larger one comes: allocating and freeing the panels on
// every call would churn the allocator, leave holes among the tensors'
// buffers and, above glibc's mmap threshold, map and unmap pages each time.
// At most kc·nc + max(mc·kc, copy_block) doubles of the largest blocks of
// any path the thread ran, and a cache line a panel (10.5 MB for the records
// of kernels_blocks.h): b-panels of a block of nc columns, and a-panels of
// mc rows or of all the rows of one depth block of a transposed a (see plan).
//
// Growing gives the strong guarantee: both new buffers are allocated before
// an old one goes, and the capacities change only once they exist, so a
// std::bad_alloc leaves the room as it was for the next product.
class Workspace {
public:
    // Room for at least a_count doubles of a-panels and b_count of b-panels.
    void reserve(Index a_count, Index b_count) {
        if (a_count > a_capacity_ || b_count > b_capacity_) grow(a_count, b_count);
    }
    double* a_panels() const { return a_.get(); }
    double* b_panels() const { return b_.get(); }

private:
    // Out of line: the products call reserve on every call, and seldom grow.
    [[gnu::noinline]] void grow(Index a_count, Index b_count) {
        Buffer a = a_count > a_capacity_ ? allocate(a_count) : Buffer();
        Buffer b = b_count > b_capacity_ ? allocate(b_count) : Buffer();
        if (a) {
            a_ = std::move(a);
            a_capacity_ = a_count;
        }
        if (b) {
            b_ = std::move(b);
            b_capacity_ = b_count;
        }
    }

    Buffer a_, b_;
    Index a_capacity_ = 0, b_capacity_ = 0;
};

Workspace& workspace() {
    thread_local Workspace room;
    return room;
}

// One product as the driver computes it: an m×n block of C with row stride
// ldc, and the strided operands a (m × depth) and b (depth × n), as in the
// table at the top of this file. x and y are the products' first and second
// operands. The entry points hand the fields to gemm() one by one, so that
// the compiler still sees each product's constant strides there.
struct Problem {
    Index m, n, depth;
    Strided a, b;
    double* c;
    Index ldc;
};

Problem problem(Gemm product, int M, int K, int N, const double* x, const double* y, double* out) {
    switch (product) {
        case Gemm::nt:
            return {M, K, N, Strided{x, N, 1}, Strided{y, 1, N}, out, K};
        case Gemm::tn:
            return {K, N, M, Strided{x, 1, K}, Strided{y, N, 1}, out, N};
        case Gemm::nn:
            break;
    }
    return {M, N, K, Strided{x, K, 1}, Strided{y, N, 1}, out, N};
}

// How the driver cuts one product: which operands it packs, its block sizes,
// and the room the packed panels take.
struct Plan {
    bool packed_a, packed_b;
    bool copied_a;    // a transposed a, packed one depth block at a time for all its rows, for every block of columns
    bool rows_outer;  // each row panel of a meets every column panel of b in turn
    Index kc_max, mc_max, nc_max;
    Index a_room, b_room;  // doubles
};

Plan plan(const detail::Path& path, Index m, Index n, Index depth, const Strided& a, const Strided& b) {
    const detail::Blocks& blocks = path.blocks;
    const Index mr = path.tiles.mr, nr = path.tiles.nr();
    Plan pl{};
    const bool large = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(depth) >= blocks.pack_work;
    pl.packed_b = large || b.cs != 1;  // the tiles need contiguous rows of b
    // A small product packs b only to transpose it: one panel and one short
    // depth block at a time keep that copy in the first-level cache and the
    // room it needs at kc_small·nr values, a few percent of a small model.
    pl.kc_max = large ? blocks.kc : pl.packed_b ? blocks.kc_small : depth;
    pl.mc_max = large ? blocks.mc : m;
    // A narrow or shallow b-block stays in the second-level cache as a whole.
    // Then the row panels of a go outermost: each meets all the b-panels
    // while it sits in the first-level cache, and C is written row panel by
    // row panel, along its rows. Read where it lies, a with contiguous rows
    // costs nothing to pack; a transposed one is still packed.
    const bool fits = large && std::min(pl.kc_max, depth) * std::min(blocks.nc, n) <= blocks.narrow_block;
    // A path with nc_in_place cuts a wider b-block to that many columns when
    // a's rows are contiguous (C += A·B, dA += G·Bᵀ), so that such a product
    // too runs with a read in place, its row panels outermost: a second-level
    // cache large enough for that block gains more than the packing of a
    // and a's reads once per block of columns cost.
    // A transposed a (dB += Aᵀ·G) takes the same cut once its rows are
    // contiguous: each depth block of it is packed, once, into the a-panels
    // of all its m rows, which every block of columns then reads. Packed
    // into a-blocks of mc rows instead, it would be packed again for every
    // block of columns, read again from wherever the step left it. Only
    // while the copy of a depth block fits the path's copy_block: a larger
    // one would come from beyond the second-level cache for every block of
    // columns.
    const bool transposed = a.rs == 1 && a.cs != 1;
    const bool copies = transposed && m * std::min(pl.kc_max, depth) <= blocks.copy_block;
    const bool cut = large && !fits && blocks.nc_in_place > 0 && (a.cs == 1 || copies);
    pl.nc_max = large ? (cut ? blocks.nc_in_place : blocks.nc) : pl.packed_b ? nr : n;
    pl.rows_outer = fits || cut;
    // Such a b-block, kept in the second-level cache while every row panel
    // of a meets it, needs no copy when its rows are contiguous (C += A·B,
    // dB += Aᵀ·G): with b_in_place the tiles read it where it lies, ldb a
    // row of the operand apart, and its first row panel reads it in
    // between its products, where packing it would stop the products for
    // a copy of all of it.
    if (blocks.b_in_place && pl.rows_outer && b.cs == 1) pl.packed_b = false;
    pl.copied_a = cut && transposed;
    pl.packed_a = large && !(pl.rows_outer && a.cs == 1) && !pl.copied_a;
    pl.b_room = pl.packed_b ? b_block_room(std::min(pl.nc_max, n), std::min(pl.kc_max, depth), nr) : 0;
    const Index a_rows = pl.copied_a ? m : pl.packed_a ? std::min(pl.mc_max, m) : 0;
    pl.a_room = round_up(a_rows, mr) / mr * a_panel_stride(std::min(pl.kc_max, depth), mr);
    return pl;
}

// The whole panels' share of one run of an operand being packed (pack_a,
// pack_b): W values to each panel from dst on, panels `stride` apart;
// returns the values dealt, and leaves dst at the next panel. Each share is
// one copy of a size the compiler knows, a few vector moves: a loop of a
// size known only at run time, source and destination possibly overlapping
// as far as the compiler knows, moved them one at a time. On a Zen 5,
// dB += Aᵀ·G of 100 to 256 rows ran 1.01-1.04x so on AVX2 and 1.02-1.03x
// on AVX-512 for its transposed a, and 1.01-1.02x on AVX2 again for its b
// (0.99-1.02x on AVX-512).
template <int W>
Index deal_whole(const double* src, Index n, double*& dst, Index stride) {
    Index i = 0;
    for (; i + W <= n; i += W, dst += stride) std::memcpy(dst, src + i, sizeof(double) * W);
    return i;
}

// deal_whole for each panel size up to the widest full tile of any path
// (AVX-512's 24 columns, more than any tile's rows): entry size − 1.
constexpr int kDealMost = 24;
using DealFn = Index (*)(const double* src, Index n, double*& dst, Index stride);
template <std::size_t... I>
constexpr std::array<DealFn, sizeof...(I)> deal_table(std::index_sequence<I...>) {
    return {{deal_whole<static_cast<int>(I) + 1>...}};
}
constexpr auto kDealWhole = deal_table(std::make_index_sequence<kDealMost>{});

// The deal_whole of panels of `size` values, or null past the table.
DealFn dealer(Index size) { return size <= kDealMost ? kDealWhole[size - 1] : nullptr; }

// b(p0 … p0+kc−1, j0 … j0+nc−1) as panels of nr columns, each kc rows of nr
// contiguous values, the panel of columns jp … at out + b_panel_offset(jp,
// kc, nr). The last panel is only as wide as the columns left (its
// rows are that much shorter): the tiles read it through their column mask,
// and padding it would grow the packing space of narrow products by half.
// A transposed b goes through the path's transposing copy.
void pack_b(const detail::Path& path, const Strided& b, Index p0, Index kc, Index j0, Index nc, Index nr, double* out) {
    const Index stride = b_panel_stride(kc, nr);
    if (b.cs == 1 && !(nc <= nr && nc == b.rs)) {
        // Rows contiguous: read each source row once, in order, and deal it
        // out to the panels, one short run each, the whole panels' first
        // (deal_whole; copied in line: a call per run would cost more than
        // the copy). Going panel by panel instead would read kc source rows
        // a whole row apart, all in one cache set.
        const DealFn deal = dealer(nr);
        for (Index p = 0; p < kc; ++p) {
            const double* src = b.p + (p0 + p) * b.rs + j0;
            double* next = out + p * nr;  // this row's run in the next whole panel
            const Index whole = deal != nullptr ? deal(src, nc, next, stride) : 0;
            double* panel = next - p * nr;  // the first panel not dealt
            for (Index jp = whole; jp < nc; jp += nr, panel += stride) {
                const Index w = std::min(nr, nc - jp);
                double* dst = panel + p * w;
                for (Index c = 0; c < w; ++c) dst[c] = src[jp + c];
            }
        }
        return;
    }
    double* panel = out;
    for (Index jp = 0; jp < nc; jp += nr, panel += stride) {
        const Index w = std::min(nr, nc - jp);
        if (b.cs == 1 && w == b.rs) {
            // The panel spans whole rows of b: one contiguous block.
            std::memcpy(panel, b.p + p0 * b.rs + (j0 + jp), sizeof(double) * static_cast<std::size_t>(kc * w));
        } else if (b.rs == 1) {
            // Columns contiguous: the panel's w columns are w runs of the source.
            path.transpose(w, kc, b.p + (j0 + jp) * b.cs + p0, b.cs, panel, w);
        } else {
            // Transposing copy: read each source column along its contiguous run.
            for (Index c = 0; c < w; ++c) {
                const double* src = b.p + (j0 + jp + c) * b.cs + p0 * b.rs;
                for (Index p = 0; p < kc; ++p) panel[p * w + c] = src[p * b.rs];
            }
        }
    }
}

// a(i0 … i0+mc−1, p0 … p0+kc−1) as panels of mr rows, each kc columns of mr
// interleaved values, the last panel padded with zeros; panel q starts at
// out + q·a_panel_stride(kc, mr). An a with contiguous rows goes through the
// path's transposing copy.
void pack_a(const detail::Path& path, const Strided& a, Index i0, Index mc, Index p0, Index kc, Index mr, double* out) {
    const Index stride = a_panel_stride(kc, mr);
    if (a.rs == 1 && a.cs != 1) {
        // A transposed operand: a(i0 … , p) is a contiguous run of the
        // source. Read each run once, in order, and deal it out to the
        // panels, the whole ones first (deal_whole); going panel by panel
        // instead would read kc source lines 4 KB or so apart, all in one
        // cache set, for a few values each.
        const DealFn deal = dealer(mr);
        for (Index p = 0; p < kc; ++p) {
            const double* src = a.p + (p0 + p) * a.cs + i0;
            double* dst = out + p * mr;
            const Index whole = deal != nullptr ? deal(src, mc, dst, stride) : 0;
            for (Index ip = whole; ip < mc; ip += mr, dst += stride) {
                const Index h = std::min(mr, mc - ip);
                for (Index r = 0; r < h; ++r) dst[r] = src[ip + r];
                for (Index r = h; r < mr; ++r) dst[r] = 0.0;
            }
        }
        return;
    }
    double* panel = out;
    for (Index ip = 0; ip < mc; ip += mr, panel += stride) {
        const Index h = std::min(mr, mc - ip);
        if (a.cs == 1) {
            // Rows contiguous: the panel's h rows are h runs of the source.
            path.transpose(h, kc, a.p + (i0 + ip) * a.rs + p0, a.rs, panel, mr);
        } else {
            for (Index p = 0; p < kc; ++p)
                for (Index r = 0; r < h; ++r) panel[p * mr + r] = a(i0 + ip + r, p0 + p);
        }
        for (Index p = 0; p < kc; ++p)
            for (Index r = h; r < mr; ++r) panel[p * mr + r] = 0.0;
    }
}

// The rows of the next row panel of an a read in place, with `left` rows
// to go: mr, except that a short last panel (fewer than mr/2 rows) takes
// rows from the one before it, the two then about equally tall. A tile of
// one or two rows has too few independent sums to keep the adders busy:
// 32 rows run as 6, 6, 6, 6, 4, 4 rather than 6, 6, 6, 6, 6, 2.
Index panel_rows(Index left, Index mr) {
    if (left <= mr || left >= 2 * mr || 2 * (left - mr) >= mr) return std::min(mr, left);
    return (left + 1) / 2;
}

// Whether a product runs on the path's wide-row tiles: its C in their
// range of widths (see PathShape), and b's rows contiguous.
bool wide_row(const detail::Path& path, Index n, const Strided& b) {
    return path.wide.table != nullptr && n >= path.shape->wide_from && n <= path.wide.nr() && b.cs == 1;
}

// The doubles of a wide-row product's padded b-panel.
Index wide_room(const detail::Path& path, Index depth) { return std::min(path.blocks.kc_wide, depth) * path.wide.nr(); }

// b(p0 … p0+kc−1, 0 … n−1), rows contiguous, as kc rows of `width` values,
// each row's columns past n zeros: the panel a wide-row tile reads.
void pack_b_padded(const Strided& b, Index p0, Index kc, Index n, Index width, double* out) {
    for (Index p = 0; p < kc; ++p) {
        const double* src = b.p + (p0 + p) * b.rs;
        double* dst = out + p * width;
        for (Index c = 0; c < n; ++c) dst[c] = src[c];
        for (Index c = n; c < width; ++c) dst[c] = 0.0;
    }
}

// The shortest depth block of a transposed a read in place, however wide
// a: each block loads and stores C once (element by element on column
// tiles).
constexpr Index kTransposedDepthMin = 16;

// The depth block, at most `most`, of a transposed a (a(i, p) at a[i + p·cs],
// m values of each source row used) read in place by tiles that each cover
// a few of C's rows: the block's kc source rows of m values stay within the
// path's transposed_block bytes, so that the next tile along C's rows finds
// the lines (one per source row) that the one before brought.
Index transposed_depth(const detail::Path& path, Index m, Index most) {
    const Index fitting = path.blocks.transposed_block / (m * static_cast<Index>(sizeof(double)));
    return std::min(most, std::max(fitting, kTransposedDepthMin));
}

// C(i, j) += Σ_p a(i, p)·b(p, j) on wide-row tiles, each covering whole
// rows of C. a is read where it lies; each depth block of b (a few KB) is
// copied once into a padded panel, whose whole vectors the tiles load
// without masks. Depth blocks of kc_wide go outermost, each a sweep of C's
// rows in ascending order, so that a transposed a (rows one value apart) is
// read a cache line at a time by consecutive tiles; for such an a the
// blocks are also cut to transposed_depth, so those lines are still there.
void gemm_wide(const detail::Path& path, Index m, Index n, Index depth, Strided a, Strided b, double* c, Index ldc,
               bool fresh) {
    const detail::TileSet& ts = path.wide;
    const Index kc_most = path.blocks.kc_wide;
    const Index kc_wide = a.rs == 1 ? transposed_depth(path, m, kc_most) : kc_most;
    const Index mr = ts.mr, width = ts.nr();
    const int cols = static_cast<int>(n);
    Workspace& room = workspace();
    room.reserve(0, wide_room(path, depth));  // may throw; nothing is written before
    double* const panel = room.b_panels();
    for (Index pc = 0; pc < depth; pc += kc_wide) {  // ascending: partial sums wait in C
        const Index kc = std::min(kc_wide, depth - pc);
        const bool first = fresh && pc == 0;
        pack_b_padded(b, pc, kc, n, width, panel);
        for (Index ir = 0, h; ir < m; ir += h) {
            h = panel_rows(m - ir, mr);
            ts.tile(static_cast<int>(h), cols)(kc, a.p + ir * a.rs + pc * a.cs, a.rs, a.cs, panel, width, c + ir * ldc,
                                               ldc, cols, first);
        }
    }
}

// Whether a product runs as a shallow one (PathShape::shallow_upto): a's
// rows contiguous and b transposed (dA += G·Bᵀ of more than one column of
// G), and a depth within the shape's bound and one depth block.
bool shallow(const detail::Path& path, Index depth, const Strided& a, const Strided& b) {
    return path.shallow.table != nullptr && depth <= std::min<Index>(path.shape->shallow_upto, path.blocks.kc) &&
           a.cs == 1 && b.rs == 1 && b.cs != 1;
}

// The columns of a shallow product's packed b-block: nc, in whole shallow
// tiles.
Index shallow_block(const detail::Path& path) {
    const Index nr = path.shallow.nr();
    return std::max(nr, path.blocks.nc / nr * nr);
}

// The doubles of a shallow product's packed b: one block of columns.
Index shallow_room(const detail::Path& path, Index n, Index depth) {
    return b_block_room(std::min(shallow_block(path), n), depth, path.shallow.nr());
}

// Whether a shallow product runs on the path's column tiles instead, its a
// copied transposed (shallow_columns): one of whole column tiles of rows
// and at most shallow_columns rows a step of depth. The shallow tiles read
// b from a copy of all of it, n × depth values, which few rows share; the
// column tiles read b where it lies (a broadcast value at a time, its
// columns contiguous) and a from a copy of m × depth values, and load and
// store C once, through transposes, which a deep enough product pays for.
// A tile with fewer rows computes on empty lanes throughout: on a Zen 5,
// 20 rows by 200 columns and 16 steps ran 0.78x the shallow tiles. gemm
// sends only a fresh product there (a gradient's first contribution): one
// that adds to C loads it through the transposes as well, and at
// 32 × 200 · 27 ran 0.85x the shallow tiles.
bool shallow_on_columns(const detail::Path& path, Index m, Index depth) {
    const Index rows = path.columns.rows();
    const double most = path.blocks.shallow_columns * static_cast<double>(depth);
    return path.columns.table != nullptr && m >= rows && m % rows == 0 && static_cast<double>(m) <= most;
}

// The columns of C ahead of its first one whose address is a whole number
// of vectors: where every row of C starts at the same place within a
// vector (ldc a multiple of the lanes), the tiles after those columns load
// and store every vector within one cache line, where C one or two doubles
// off would have each vector straddle two lines and cost two accesses.
// 0 when C is aligned, when its rows differ, or when C has no more columns.
Index aligned_lead(const double* c, Index ldc, Index n, Index lanes) {
    const auto address = reinterpret_cast<std::uintptr_t>(c);
    if (ldc % lanes != 0 || address % sizeof(double) != 0) return 0;
    const Index off = static_cast<Index>(address / sizeof(double) % static_cast<std::uintptr_t>(lanes));
    const Index lead = (lanes - off) % lanes;
    return lead < n ? lead : 0;
}

// C(i, j) += Σ_p a(i, p)·b(p, j) for a shallow product: the whole depth is
// one block, so every element takes its products in one tile, ascending.
// a is read where it lies; b is packed a block of nc columns at a time, and
// for each block every row panel of C runs as one row of shallow tiles
// (PanelFn). A lead of up to a vector's columns (aligned_lead) goes first,
// as a block of its own.
void gemm_shallow(const detail::Path& path, Index m, Index n, Index depth, Strided a, Strided b, double* c, Index ldc,
                  bool fresh) {
    const detail::PanelSet& ps = path.shallow;
    const Index mr = ps.mr, nr = ps.nr();
    Workspace& room = workspace();
    room.reserve(0, shallow_room(path, n, depth));  // may throw; nothing is written before
    double* const bpack = room.b_panels();
    const Index stride = b_panel_stride(depth, nr);
    const Index lead = aligned_lead(c, ldc, n, ps.lanes);
    for (Index jc = 0, nc; jc < n; jc += nc) {
        nc = jc == 0 && lead > 0 ? lead : std::min(shallow_block(path), n - jc);
        pack_b(path, b, 0, depth, jc, nc, nr, bpack);
        for (Index ir = 0, h; ir < m; ir += h) {
            h = panel_rows(m - ir, mr);
            ps.panel(static_cast<int>(h))(depth, a.p + ir * a.rs, a.rs, a.cs, bpack, stride, c + ir * ldc + jc, ldc, nc,
                                          fresh);
        }
    }
}

// C(i, j) += Σ_p a(i, p)·b(p, j), p ascending, for an m×n block of C with
// row stride ldc. With `fresh`, C holds no values yet and the tiles of the
// first depth block start their sums from +0.0 instead of loading C.
void gemm_blocked(const detail::Path& path, Index m, Index n, Index depth, Strided a, Strided b, double* c, Index ldc,
                  bool fresh) {
    const detail::TileSet& ts = path.tiles;
    const Index mr = ts.mr, nr = ts.nr();
    const Plan pl = plan(path, m, n, depth, a, b);
    const bool packed_a = pl.packed_a, packed_b = pl.packed_b;
    const Index kc_max = pl.kc_max, mc_max = pl.mc_max, nc_max = pl.nc_max;

    Workspace& room = workspace();
    room.reserve(pl.a_room, pl.b_room);  // may throw; nothing is written before
    double* const bpack = packed_b ? room.b_panels() : nullptr;
    // The tiles read a from packed panels, an a-block's or a copied a's.
    const bool panels = packed_a || pl.copied_a;
    double* const apack = panels ? room.a_panels() : nullptr;

    // One depth block of one block of columns. A copied a holds the panels
    // of the depth block's m rows, those of the a-block at ic from ic / mr on.
    const auto block = [&](Index jc, Index pc) {
        const Index nc = std::min(nc_max, n - jc);
        const Index kc = std::min(kc_max, depth - pc);
        const bool first = fresh && pc == 0;
        const Index a_stride = a_panel_stride(kc, mr), b_stride = b_panel_stride(kc, nr);
        if (packed_b) pack_b(path, b, pc, kc, jc, nc, nr, bpack);
        for (Index ic = 0; ic < m; ic += mc_max) {
            const Index mc = std::min(mc_max, m - ic);
            if (packed_a) pack_a(path, a, ic, mc, pc, kc, mr, apack);
            const double* const a_block = pl.copied_a ? apack + ic / mr * a_stride : apack;
            // The tile of the row panel of `rows` rows at ir (the qi-th)
            // and the column panel at jr (the qj-th) of this block.
            const auto run = [&](Index ir, Index qi, Index rows, Index jr, Index qj) {
                const int cols = static_cast<int>(std::min(nr, nc - jr));
                const double* bt = packed_b ? bpack + qj * b_stride : b.p + pc * b.rs + (jc + jr);
                const Index ldb = packed_b ? cols : b.rs;
                double* ct = c + (ic + ir) * ldc + (jc + jr);
                const detail::TileFn tile = ts.tile(static_cast<int>(rows), cols);
                if (panels)
                    tile(kc, a_block + qi * a_stride, 1, mr, bt, ldb, ct, ldc, cols, first);
                else
                    tile(kc, a.p + (ic + ir) * a.rs + pc * a.cs, a.rs, a.cs, bt, ldb, ct, ldc, cols, first);
            };
            // Packed panels are mr rows each, the last one padded.
            const auto rows_at = [&](Index ir) { return panels ? std::min(mr, mc - ir) : panel_rows(mc - ir, mr); };
            if (pl.rows_outer) {
                for (Index ir = 0, qi = 0, h; ir < mc; ir += h, ++qi) {
                    h = rows_at(ir);
                    for (Index jr = 0, qj = 0; jr < nc; jr += nr, ++qj) run(ir, qi, h, jr, qj);
                }
            } else {
                // A b-panel stays in the first-level cache while the
                // a-panels stream past it from the second.
                for (Index jr = 0, qj = 0; jr < nc; jr += nr, ++qj)
                    for (Index ir = 0, qi = 0, h; ir < mc; ir += h, ++qi) {
                        h = rows_at(ir);
                        run(ir, qi, h, jr, qj);
                    }
            }
        }
    };
    // Depth blocks in ascending order for every element: partial sums wait
    // in C. A copied a is copied once per depth block, so those go outermost.
    if (pl.copied_a) {
        for (Index pc = 0; pc < depth; pc += kc_max) {
            const Index kc = std::min(kc_max, depth - pc);
            pack_a(path, a, 0, m, pc, kc, mr, apack);  // the panels of all m rows
            for (Index jc = 0; jc < n; jc += nc_max) block(jc, pc);
        }
    } else {
        for (Index jc = 0; jc < n; jc += nc_max)
            for (Index pc = 0; pc < depth; pc += kc_max) block(jc, pc);
    }
}

// Whether a product runs on the path's column tiles: C with few columns,
// and a contiguous down its columns (a transposed operand: dB += Aᵀ·G).
bool on_columns(const detail::Path& path, Index n, const Strided& a) {
    return path.columns.table != nullptr && n <= detail::columns_upto(path.blocks, *path.shape) && a.rs == 1;
}

// Whether a product runs on the path's transposing column tiles: a and b
// with contiguous rows (C += A·B) and C of a width at which the row tiles
// would leave many lanes empty: up to the blocks' transposing_upto columns
// but a whole number of vectors (those fill every lane of a row tile), or
// in the range of the wide-row tiles up to transposing_wide.
bool on_transposing(const detail::Path& path, Index n, const Strided& a, const Strided& b) {
    const detail::Blocks& bl = path.blocks;
    const detail::PathShape& s = *path.shape;
    const bool narrow = n <= bl.transposing_upto && n % s.lanes != 0;
    const bool wide = s.has_wide() && n >= s.wide_from && n <= std::min<Index>(bl.transposing_wide, s.wide_nr());
    return path.transposing.table != nullptr && a.cs == 1 && b.cs == 1 && (narrow || wide);
}

// The depth block of a product of n columns on transposing tiles: kc, or
// as many rows of b as narrow_block holds, which the second-level cache
// keeps for every row of tiles. Each block loads and stores C once, through
// transposes, and its first steps wait on their loads: on a Zen 5 these
// blocks ran 1.03-1.08x blocks of kc at 10 and 27 columns.
Index transposing_depth(const detail::Path& path, Index n) {
    return std::max(path.blocks.kc, path.blocks.narrow_block / n);
}

// Whether a product on transposing tiles copies b into panels: unless one
// chunk takes all of its columns and its rows lie n apart, b its own panel.
bool transposing_copies(const detail::Path& path, Index n, const Strided& b) {
    return n > path.transposing.cols || b.rs != n;
}

// The doubles of those panels: one depth block of all of b's columns.
Index transposing_room(const detail::Path& path, Index n, Index depth, const Strided& b) {
    return transposing_copies(path, n, b) ? std::min(transposing_depth(path, n), depth) * n : 0;
}

// b(p0 … p0+kc−1, j0 … j0+w−1), rows contiguous, as kc rows of w values:
// the panel a transposing tile of w columns reads, each step's values one
// displacement from one pointer.
void pack_chunk(const Strided& b, Index p0, Index kc, Index j0, Index w, double* out) {
    for (Index p = 0; p < kc; ++p) {
        const double* src = b.p + (p0 + p) * b.rs + j0;
        double* dst = out + p * w;
        for (Index c = 0; c < w; ++c) dst[c] = src[c];
    }
}

// C(i, j) += Σ_p a(i, p)·b(p, j) on column tiles (the transposing ones
// when `across`), each covering a few rows of a few columns of C with its
// lanes down the columns, b one broadcast value at a time, the columns in
// chunks as even as the tiles' width allows (16 columns on tiles of 12 run
// as 8 and 8). Depth blocks run in ascending order, partial sums waiting in
// C, so every element still sees its products in ascending p.
//
// A transposed a (a.rs 1, on the column tiles) is read down its columns,
// and b where it lies: a depth block is kc whole rows of the operand a
// comes from, m values each, one line of them per tile (see
// transposed_depth). An a with contiguous rows (on the transposing tiles)
// is read along them, a block of lanes × lanes values at a time transposed
// in registers: the lanes fill with rows of C however few its columns,
// where a row tile fills 10 of 16 lanes at 10 columns, and a is never
// copied, which for a product this narrow costs about as much as the
// product. Its depth blocks are transposing_depth long, and where the
// columns take more than one chunk each block's b is copied, chunk by
// chunk, into panels of the chunk's width, which every row of tiles reads:
// so a tile finds each step's values of b at fixed displacements from one
// pointer, where b's own rows would need a register for each (read where
// it lies through one pointer moved a row each step, b ran 0.92x).
void gemm_columns(const detail::Path& path, bool across, Index m, Index n, Index depth, Strided a, Strided b, double* c,
                  Index ldc, bool fresh) {
    const detail::ColumnSet& cs = across ? path.transposing : path.columns;
    const Index rows = cs.rows(), cols = cs.cols;
    const Index chunks = (n + cols - 1) / cols, width = (n + chunks - 1) / chunks;
    const bool down = !across;
    const Index kc_max = down ? transposed_depth(path, m, path.blocks.kc) : transposing_depth(path, n);
    const Index pa = down ? a.cs : a.rs;
    const bool copies = !down && transposing_copies(path, n, b);
    double* panels = nullptr;
    if (copies) {
        Workspace& room = workspace();
        room.reserve(0, transposing_room(path, n, depth, b));  // may throw; nothing is written before
        panels = room.b_panels();
    }
    for (Index pc = 0; pc < depth; pc += kc_max) {  // ascending: partial sums wait in C
        const Index kc = std::min(kc_max, depth - pc);
        const bool first = fresh && pc == 0;
        if (copies)
            for (Index jc = 0; jc < n; jc += width)
                pack_chunk(b, pc, kc, jc, std::min(width, n - jc), panels + jc * kc);
        for (Index ir = 0; ir < m; ir += rows) {
            const int h = static_cast<int>(std::min(rows, m - ir));
            for (Index jc = 0; jc < n; jc += width) {
                const double* bt = copies ? panels + jc * kc : b.p + pc * b.rs + jc * b.cs;
                cs.tile(static_cast<int>(std::min(width, n - jc)))(kc, a.p + ir * a.rs + pc * a.cs, pa, bt, b.rs, b.cs,
                                                                   c + ir * ldc + jc, ldc, h, first);
            }
        }
    }
}

// Whether a product runs on the path's paired tiles: C exactly their
// width, and a's and b's rows contiguous (C += A·B).
bool on_paired(const detail::Path& path, Index n, const Strided& a, const Strided& b) {
    return path.paired.table != nullptr && n == path.paired.nr() && a.cs == 1 && b.cs == 1;
}

// C(i, j) += Σ_p a(i, p)·b(p, j) on paired tiles, a row panel at a time,
// a and b read where they lie (a row of b is a row of the tile). Depth
// blocks as on the transposing tiles (transposing_depth: b's block stays in
// the second-level cache for every row panel) run in ascending order,
// partial sums waiting in C.
void gemm_paired(const detail::Path& path, Index m, Index n, Index depth, Strided a, Strided b, double* c, Index ldc,
                 bool fresh) {
    const detail::PairedSet& ps = path.paired;
    const Index kc_max = transposing_depth(path, n);
    for (Index pc = 0; pc < depth; pc += kc_max) {
        const Index kc = std::min(kc_max, depth - pc);
        const bool first = fresh && pc == 0;
        for (Index ir = 0, h; ir < m; ir += h) {
            h = panel_rows(m - ir, ps.mr);
            ps.tile(static_cast<int>(h))(kc, a.p + ir * a.rs + pc * a.cs, a.rs, a.cs, b.p + pc * b.rs, b.rs,
                                         c + ir * ldc, ldc, static_cast<int>(n), first);
        }
    }
}

// C(i, j) += Σ_p a(i, p)·b(p, j) for a shallow product on column tiles: a
// (rows contiguous) copied through the path's transposing copy into m
// contiguous values a step, which the column tiles read down their columns
// (as they read dB += Aᵀ·G's transposed a), b where it lies.
void gemm_shallow_columns(const detail::Path& path, Index m, Index n, Index depth, Strided a, Strided b, double* c,
                          Index ldc, bool fresh) {
    Workspace& room = workspace();
    room.reserve(m * depth, 0);  // may throw; nothing is written before
    double* const at = room.a_panels();
    path.transpose(m, depth, a.p, a.rs, at, m);
    gemm_columns(path, false, m, n, depth, Strided{at, 1, m}, b, c, ldc, fresh);
}

// The product on the path's column tiles, wide-row tiles or rows of tiles
// where they apply, else blocked.
void gemm(const detail::Path& path, Index m, Index n, Index depth, Strided a, Strided b, double* c, Index ldc,
          bool fresh) {
    if (on_columns(path, n, a))
        gemm_columns(path, false, m, n, depth, a, b, c, ldc, fresh);
    else if (on_transposing(path, n, a, b))
        gemm_columns(path, true, m, n, depth, a, b, c, ldc, fresh);
    else if (on_paired(path, n, a, b))
        gemm_paired(path, m, n, depth, a, b, c, ldc, fresh);
    else if (wide_row(path, n, b))
        gemm_wide(path, m, n, depth, a, b, c, ldc, fresh);
    else if (shallow(path, depth, a, b) && fresh && shallow_on_columns(path, m, depth))
        gemm_shallow_columns(path, m, n, depth, a, b, c, ldc, fresh);
    else if (shallow(path, depth, a, b))
        gemm_shallow(path, m, n, depth, a, b, c, ldc, fresh);
    else
        gemm_blocked(path, m, n, depth, a, b, c, ldc, fresh);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reference loops: the definition of each product.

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

// ---------------------------------------------------------------------------
// Dispatched entry points

void gemm_nn(int M, int K, int N, const double* A, const double* B, double* C) {
    if (M <= 0 || K <= 0 || N <= 0) return;
    const Problem p = problem(Gemm::nn, M, K, N, A, B, C);
    gemm(path(), p.m, p.n, p.depth, p.a, p.b, p.c, p.ldc, false);
}

void gemm_nn_into(int M, int K, int N, const double* A, const double* B, double* C) {
    if (M <= 0 || N <= 0) return;
    if (K <= 0) {  // no products: every entry is its starting +0.0
        std::memset(C, 0, sizeof(double) * static_cast<std::size_t>(M) * static_cast<std::size_t>(N));
        return;
    }
    const Problem p = problem(Gemm::nn, M, K, N, A, B, C);
    gemm(path(), p.m, p.n, p.depth, p.a, p.b, p.c, p.ldc, true);
}

void gemm_nt(int M, int K, int N, const double* G, const double* B, double* dA) {
    if (M <= 0 || K <= 0 || N <= 0) return;
    const Problem p = problem(Gemm::nt, M, K, N, G, B, dA);
    gemm(path(), p.m, p.n, p.depth, p.a, p.b, p.c, p.ldc, false);
}

void gemm_tn(int M, int K, int N, const double* A, const double* G, double* dB) {
    if (M <= 0 || K <= 0 || N <= 0) return;
    const Problem p = problem(Gemm::tn, M, K, N, A, G, dB);
    gemm(path(), p.m, p.n, p.depth, p.a, p.b, p.c, p.ldc, false);
}

void gemm_nt_into(int M, int K, int N, const double* G, const double* B, double* dA) {
    if (M <= 0 || K <= 0) return;
    if (N <= 0) {  // no products: every entry is its starting +0.0
        std::memset(dA, 0, sizeof(double) * static_cast<std::size_t>(M) * static_cast<std::size_t>(K));
        return;
    }
    const Problem p = problem(Gemm::nt, M, K, N, G, B, dA);
    gemm(path(), p.m, p.n, p.depth, p.a, p.b, p.c, p.ldc, true);
}

void gemm_tn_into(int M, int K, int N, const double* A, const double* G, double* dB) {
    if (K <= 0 || N <= 0) return;
    if (M <= 0) {  // no products: every entry is its starting +0.0
        std::memset(dB, 0, sizeof(double) * static_cast<std::size_t>(K) * static_cast<std::size_t>(N));
        return;
    }
    const Problem p = problem(Gemm::tn, M, K, N, A, G, dB);
    gemm(path(), p.m, p.n, p.depth, p.a, p.b, p.c, p.ldc, true);
}

void reserve(std::initializer_list<GemmShape> products) {
    const detail::Path& current = path();
    Index a_room = 0, b_room = 0;
    for (const GemmShape& s : products) {
        if (s.M <= 0 || s.K <= 0 || s.N <= 0) continue;  // such a product packs nothing
        const Problem p = problem(s.product, s.M, s.K, s.N, nullptr, nullptr, nullptr);
        if (on_columns(current, p.n, p.a)) continue;  // nothing is packed
        if (on_transposing(current, p.n, p.a, p.b)) {
            b_room = std::max(b_room, transposing_room(current, p.n, p.depth, p.b));
            continue;
        }
        if (on_paired(current, p.n, p.a, p.b)) continue;  // nothing is packed
        if (wide_row(current, p.n, p.b)) {
            b_room = std::max(b_room, wide_room(current, p.depth));
            continue;
        }
        if (shallow(current, p.depth, p.a, p.b)) {
            // Fresh on column tiles, adding on the shallow tiles: room for both.
            if (shallow_on_columns(current, p.m, p.depth)) a_room = std::max(a_room, p.m * p.depth);
            b_room = std::max(b_room, shallow_room(current, p.n, p.depth));
            continue;
        }
        const Plan pl = plan(current, p.m, p.n, p.depth, p.a, p.b);
        a_room = std::max(a_room, pl.a_room);
        b_room = std::max(b_room, pl.b_room);
    }
    workspace().reserve(a_room, b_room);
}

#define ONDREL_DISPATCH_KERNEL(name, parameters, arguments) \
    void name parameters { path().elementwise.name arguments; }
ONDREL_ELEMENTWISE_KERNELS(ONDREL_DISPATCH_KERNEL)
#undef ONDREL_DISPATCH_KERNEL

namespace {

// The bytes of g that accumulate_and_sum_rows hands to its two loops at a
// time: a block that the first loop leaves in the first cache level (48 KB
// on a Zen 5, 32 KB on most others) for the second, beside the row of sums.
constexpr std::int64_t kRowBlockBytes = 32 * 1024;

// The rows softmax_xent_backward takes in one pass: their targets' stored
// values wait on the stack meanwhile.
constexpr std::int64_t kXentRows = 64;

}  // namespace

void accumulate_and_sum_rows(std::int64_t rows, std::int64_t cols, const double* g, double* da, bool fresh_a,
                             double* db, bool fresh_b) {
    if (rows <= 0 || cols <= 0) return;
    const detail::ElementwiseSet& ew = path().elementwise;
    const std::int64_t block =
        std::max<std::int64_t>(1, kRowBlockBytes / (cols * static_cast<std::int64_t>(sizeof(double))));
    for (std::int64_t r = 0; r < rows; r += block) {
        const std::int64_t n = std::min(block, rows - r);
        ew.accumulate(n * cols, g + r * cols, da + r * cols, fresh_a);
        ew.accumulate_rows(n, cols, g + r * cols, db, fresh_b && r == 0);
    }
}

void softmax_xent_backward(std::int64_t rows, std::int64_t n, const double* p, const std::int32_t* targets, double g,
                           double* d, bool fresh) {
    if (rows <= 0 || n <= 0) return;
    const auto scaled = path().elementwise.accumulate_scaled;
    // A block of rows in one pass of accumulate_scaled, every entry as if
    // none were a target, the targets' stored values kept first; then each
    // target's entry again from its stored value, with the −1.0. A pass a
    // row, cut at its target, ran short loops of a few values each.
    double stored[kXentRows];
    for (std::int64_t r0 = 0; r0 < rows; r0 += kXentRows) {
        const std::int64_t h = std::min<std::int64_t>(kXentRows, rows - r0);
        const auto target = [&](std::int64_t r) -> std::int64_t {
            const std::int64_t t = targets[r0 + r];
            return t >= 0 && t < n ? (r0 + r) * n + t : -1;
        };
        for (std::int64_t r = 0; r < h; ++r) {
            const std::int64_t at = target(r);
            stored[r] = fresh || at < 0 ? 0.0 : d[at];
        }
        scaled(h * n, p + r0 * n, g, d + r0 * n, fresh);
        for (std::int64_t r = 0; r < h; ++r) {
            const std::int64_t at = target(r);
            if (at >= 0) d[at] = stored[r] + (p[at] - 1.0) * g;
        }
    }
}

bool path_available(Isa isa, Vectors vectors) {
    return vectors == Vectors::emulated ? detail::has_twin(isa) : cpu_has(isa);
}

bool isa_available(Isa isa) { return path_available(isa, Vectors::native); }

Isa active_isa() { return path().isa; }

Vectors active_vectors() { return path().vectors; }

bool set_path(Isa isa, Vectors vectors) {
    if (!path_available(isa, vectors)) return false;
    current_path().store(&run_of(isa, vectors), std::memory_order_release);
    return true;
}

const char* blocks_name() { return path().blocks_name; }

bool set_blocks(const char* name) {
    const Choices& all = choices();
    const detail::BlockChoice* choice = std::strcmp(name, detail::kDerivedName) == 0 ? &all.derived : nullptr;
    for (const detail::BlockChoice& c : all.kinds)
        if (std::strcmp(c.kind->name, name) == 0) choice = &c;
    if (choice == nullptr) return false;
    chosen().store(choice, std::memory_order_release);
    const detail::Path& active = path();
    current_path().store(&run_of(active.isa, active.vectors), std::memory_order_release);
    return true;
}

bool set_isa(Isa isa) { return set_path(isa, Vectors::native); }

const char* isa_name(Isa isa) { return detail::path_record(isa).name; }

std::string path_name(Isa isa, Vectors vectors) {
    return std::string(vectors == Vectors::emulated ? "emulated_" : "") + isa_name(isa);
}

namespace detail {

bool force_blocks(const Blocks& blocks, const char* name) {
    const Path& active = path();
    if (!blocks_fit(blocks, *active.shape)) return false;
    current_path().store(&with_blocks(path_of(active.isa, active.vectors), blocks, name), std::memory_order_release);
    return true;
}

#if ONDREL_ARCH_arm
bool arm_cpu_has(const char* feature) {
    struct Capability {
        const char* name;
        unsigned long bit;
    };
    // The capabilities a path may name, as <asm/hwcap.h> defines them.
    static const Capability kCapabilities[] = {{"asimd", 1UL << 1}, {"sve", 1UL << 22}};
    const unsigned long hwcap = getauxval(AT_HWCAP);
    for (const Capability& c : kCapabilities)
        if (std::strcmp(c.name, feature) == 0) return (hwcap & c.bit) != 0;
    return false;
}
#endif

}  // namespace detail

}  // namespace ondrel::kernels
