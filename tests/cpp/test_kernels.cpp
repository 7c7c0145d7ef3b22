// Every instruction-set path against the plain reference loops, bit for bit.
//
// The inputs are chosen so that a change in the order of operations shows in
// the bits: values of very different magnitudes (a reassociated sum rounds
// differently), signed zeros (0.0 + −0.0 is +0.0, but −0.0 + −0.0 stays
// −0.0, so an accumulator that starts from the first product instead of the
// stored value is caught), infinities and NaNs (a lane or a row mixed up
// with its neighbour spreads them to the wrong outputs). Outputs start from
// nonzero values, as gradients do when they accumulate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "kernels.h"
#include "kernels_blocks.h"
#include "kernels_isa.h"
#include "kernels_shapes.h"

namespace {

namespace k = ondrel::kernels;
namespace detail = ondrel::kernels::detail;
using Values = std::vector<double>;

// One path to force: an instruction set's own code or its emulated twin,
// with the blocks the CPU chose for it, or with others (`blocks` names
// them, and `sizes` are they).
struct PathParam {
    k::Isa isa;
    k::Vectors vectors;
    const char* blocks = nullptr;
    detail::Blocks sizes = {};
};

std::string path_name(const PathParam& p) {
    return k::path_name(p.isa, p.vectors) + (p.blocks != nullptr ? std::string("_") + p.blocks : "");
}

// Every path of the list that can run anywhere: each native path (skipped on
// a CPU without it) and each emulated twin (on every CPU). A path with no
// instructions of its own has only its twin.
std::vector<PathParam> all_paths() {
    std::vector<PathParam> paths;
    for (k::Isa isa : k::kAllIsas) {
        if (detail::arch_of(isa) != detail::Arch::none) paths.push_back({isa, k::Vectors::native});
        if (k::path_available(isa, k::Vectors::emulated)) paths.push_back({isa, k::Vectors::emulated});
    }
    return paths;
}

// The CPU's own choice of blocks, as the library makes it.
detail::BlockChoice own_choice() { return detail::choose_blocks(detail::this_cpu()); }

bool same_blocks(const detail::Blocks& x, const detail::Blocks& y) {
    const auto fields = [](const detail::Blocks& b) {
        return std::make_tuple(b.kc, b.mc, b.nc, b.narrow_block, b.nc_in_place, b.copy_block, b.kc_small, b.kc_wide,
                               b.transposed_block, b.pack_work, b.columns_upto, b.transposing_upto, b.transposing_wide,
                               b.streamed, b.b_in_place, b.shallow_columns);
    };
    return fields(x) == fields(y);
}

// Blocks so small that products of a few dozen rows cross every one of
// them, each rounded up to the path's tiles where the driver needs whole
// panels: its full tiles, or its streamed ones in their place.
detail::Blocks small_blocks(const detail::PathShape& s, bool streamed = false) {
    const auto up = [](detail::Index v, detail::Index m) { return (v + m - 1) / m * m; };
    detail::Blocks b;
    b.streamed = streamed;
    const detail::TileShape tile = detail::full_tile(b, s);
    const int nr = s.lanes * tile.vectors;
    b.kc = 40;
    b.mc = up(12, tile.rows);
    b.nc = up(36, nr);
    b.narrow_block = 600;
    b.nc_in_place = up(18, nr);
    b.copy_block = 1200;
    b.kc_small = 16;
    b.kc_wide = 24;
    b.transposed_block = 2048;
    b.pack_work = 1000.0;
    if (s.has_transposing()) {
        // C += A·B on transposing column tiles in more than one chunk of
        // columns, and in all but the last width of the wide-row tiles.
        b.transposing_upto = s.transposing_cols + s.lanes + 1;
        b.transposing_wide = s.wide_nr() - 1;
    }
    // Shallow products of as many rows as steps, and fewer, on column tiles.
    if (s.has_columns()) b.shallow_columns = 1.0;
    return b;
}

// The paths the products run on: every path with the CPU's own blocks;
// each path that a record lists, with the record's blocks (native where the
// CPU has the path, else emulated); every path with the blocks derived from
// this CPU's caches, as a CPU that no record names would run it; and every
// path and twin with small blocks, on its streamed tiles too where it has
// them, and with small blocks that read a b-block kept whole where it lies
// (b_in_place), where the others pack every b-block. Blocks a path already
// runs with are not run again under another name.
std::vector<PathParam> gemm_paths() {
    const detail::BlockChoice own = own_choice();
    std::vector<PathParam> paths;
    for (PathParam p : all_paths()) {
        p.sizes = detail::blocks_for(own, p.isa).blocks;
        paths.push_back(p);
    }
    const auto add = [&](k::Isa isa, const char* name, const detail::Blocks& sizes) {
        const k::Vectors vectors = k::isa_available(isa) ? k::Vectors::native : k::Vectors::emulated;
        if (!k::path_available(isa, vectors)) return;
        for (const PathParam& p : paths)
            if (p.isa == isa && p.vectors == vectors && same_blocks(p.sizes, sizes)) return;
        paths.push_back({isa, vectors, name, sizes});
    };
    for (const detail::CpuKind& kind : detail::kCpuKinds)
        for (std::size_t i = 0; i < kind.count; ++i) {
            const k::Isa isa = kind.blocks[i].isa;
            add(isa, kind.name, detail::blocks_for(detail::BlockChoice{&kind, own.caches}, isa).blocks);
        }
    for (k::Isa isa : k::kAllIsas) add(isa, "derived", detail::derive_blocks(own.caches, detail::shape_of(isa)));
    for (const PathParam& p : all_paths()) {
        detail::Blocks small = small_blocks(detail::shape_of(p.isa));
        paths.push_back({p.isa, p.vectors, "small", small});
        if (detail::shape_of(p.isa).has_streamed())
            paths.push_back({p.isa, p.vectors, "small_streamed", small_blocks(detail::shape_of(p.isa), true)});
        small.b_in_place = true;
        paths.push_back({p.isa, p.vectors, "small_b_in_place", small});
    }
    return paths;
}

PathParam path_of(const PathParam& p) { return p; }
template <class T>
PathParam path_of(const T& param) {
    return std::get<0>(param);
}

// Forces the path named by the parameter (skipping when it cannot run here),
// with its blocks, and restores the path that was active before (with the
// CPU's blocks again).
template <class Param>
class OnPath : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        const PathParam p = path_of(this->GetParam());
        saved_ = {k::active_isa(), k::active_vectors()};
        if (!k::set_path(p.isa, p.vectors)) GTEST_SKIP() << path_name(p) << " is not available on this CPU";
        if (p.blocks != nullptr) {
            ASSERT_TRUE(detail::force_blocks(p.sizes, p.blocks)) << path_name(p);
        }
    }
    void TearDown() override { k::set_path(saved_.isa, saved_.vectors); }

private:
    PathParam saved_{k::Isa::portable, k::Vectors::native};
};

// Deterministic values spread over many binades, with the special values
// sprinkled in at a rate of `specials` per thousand.
Values make_values(std::size_t n, std::uint64_t seed, int specials) {
    Values v(n);
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (double& x : v) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint64_t r = s >> 11;
        const int pick = static_cast<int>(r % 1000);
        if (pick < specials) {
            switch ((r >> 40) % 4) {
                case 0:
                    x = -0.0;
                    break;
                case 1:
                    x = 0.0;
                    break;
                case 2:
                    x = (r >> 42) & 1 ? std::numeric_limits<double>::infinity()
                                      : -std::numeric_limits<double>::infinity();
                    break;
                default:
                    x = std::numeric_limits<double>::quiet_NaN();
            }
        } else {
            const double mant = static_cast<double>(r % 1000003) / 1000003.0 - 0.5;
            x = std::ldexp(mant, static_cast<int>((r >> 24) % 41) - 20);
        }
    }
    return v;
}

// Equal bits in every element, except that a NaN matches any NaN. Which of
// two NaN operands an addition passes on (and so the NaN's sign) is left
// open by IEEE 754 and decided by the operand order the compiler picks, even
// in the reference loops; everything else, signed zeros included, must match.
bool same_element(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(double)) == 0;
}

bool same_bits(const Values& a, const Values& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_element(a[i], b[i])) return false;
    return true;
}

// The first element that differs, for the failure message.
std::string first_difference(const Values& got, const Values& want) {
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i)
        if (!same_element(got[i], want[i])) {
            char text[128];
            std::snprintf(text, sizeof text, "element %zu: got %a, want %a", i, got[i], want[i]);
            return text;
        }
    return "sizes differ";
}

struct Shape {
    const char* name;
    int M, K, N;
};

// Not multiples of any path's tile (kernels_shapes.h) unless the point is the
// exact fit; the last ones are large enough for packed panels and for more
// than one depth block and row block. Every path also runs the cases that
// its own shape's bounds give (bound_cases).
const Shape kShapes[] = {
    {"zero_rows", 0, 5, 7},
    {"zero_depth", 6, 0, 7},
    {"zero_cols", 6, 5, 0},
    {"one_by_one", 1, 1, 1},
    {"single_row", 1, 37, 29},
    {"single_col", 29, 37, 1},
    {"depth_one", 9, 1, 31},
    {"tile_fit", 8, 16, 24},
    {"one_past_tile", 9, 17, 25},
    {"tail_columns", 5, 3, 27},
    {"tall_skinny", 1003, 3, 2},
    {"wide_short", 2, 3, 1001},
    {"long_depth", 3, 2000, 5},
    {"model_first_layer", 32, 30, 200},
    {"model_second_layer", 32, 200, 27},
    {"packed", 67, 131, 97},
    {"several_depth_blocks", 45, 600, 53},
    {"several_row_blocks", 401, 70, 61},
    {"large", 203, 517, 259},
    // A row tail of 4 and column tails of 6 in every product, packed.
    {"row_tail_four_col_tail_six", 100, 70, 94},
    // The model's output layer: a narrow product with its a read in place
    // (nn, nt), a short depth (nt) and a transposed a packed for a narrow
    // b (tn).
    {"output_layer", 256, 512, 27},
    // Row panels of an a read in place whose short last panel shares its
    // rows with the one before: 8 and 7 rows left for 6-row tiles (5 for
    // 4-row tiles), small and with the row panels outermost.
    {"row_tail_two_in_place", 32, 31, 33},
    {"row_tail_one_in_place", 13, 29, 21},
    {"row_tail_two_rows_outer", 62, 300, 40},
    // A packed b narrower than one tile: each depth block of it is a single
    // contiguous copy (nn, tn).
    {"packed_b_one_narrow_panel", 300, 300, 5},
    // A narrow product with an odd row count and three depth blocks of the
    // wide-row tiles, the last one short: a one-row tail tile (nn: M rows,
    // tn: K rows) on the paths that have them.
    {"narrow_odd_rows_three_depth_blocks", 37, 301, 27},
};

enum class Product { nn, nt, tn };

const char* product_name(Product p) { return p == Product::nn ? "nn" : p == Product::nt ? "nt" : "tn"; }

// One product of C (m × n) summed over `depth`, as the driver sees every
// product (kernels.cpp): the cases derived from a path's shape are stated
// this way, and each product maps them onto its own M, K and N.
struct Problem {
    std::string name;
    int m, n, depth;
};

Shape product_shape(Product p, const Problem& q) {
    switch (p) {
        case Product::nt:  // dA (M×K) += G (M×N) · Bᵀ: C is M×K, depth N
            return {nullptr, q.m, q.n, q.depth};
        case Product::tn:  // dB (K×N) += Aᵀ · G: C is K×N, depth M
            return {nullptr, q.depth, q.m, q.n};
        default:  // C (M×N) += A (M×K) · B: depth K
            return {nullptr, q.m, q.depth, q.n};
    }
}

// The cases at every bound of a path's shape: one below the bound, at it and
// one past it, for the tile's rows and columns (read in place and packed),
// the narrowest and the widest wide-row product and the wide-row depth
// block, the work from which products pack, and each block size. So a new
// path, a new shape on an old one, or new blocks bring their own boundary
// cases.
std::vector<Problem> bound_cases(const detail::PathShape& s, const detail::Blocks& b) {
    const detail::TileShape tile = detail::full_tile(b, s);  // the full tile these blocks run
    const int mr = tile.rows, nr = s.lanes * tile.vectors;
    const auto ceil_div = [](double x, double y) { return static_cast<int>(std::ceil(x / y)); };
    // The least depth, or the least rows, with which a product packs.
    const auto packing_depth = [&](int m, int n) { return std::max(1, ceil_div(b.pack_work, 1.0 * m * n)); };
    const auto packing_rows = [&](int n, int depth) {
        return std::max(mr + 1, ceil_div(b.pack_work, 1.0 * n * depth));
    };
    std::vector<Problem> cases;
    // value − 1, value and value + 1 of one bound, each made into a product.
    const auto around = [&](const char* bound, long value, auto make) {
        const char* sides[] = {"below", "at", "past"};
        for (int d = -1; d <= 1; ++d) {
            if (value + d < 1) continue;
            Problem q = make(static_cast<int>(value + d));
            q.name = std::string(bound) + "_" + sides[d + 1];
            cases.push_back(q);
        }
    };
    constexpr int kSmallDepth = 7;
    around("tile_rows", mr, [&](int m) { return Problem{"", m, 2 * nr + 1, kSmallDepth}; });
    around("tile_cols", nr, [&](int n) { return Problem{"", 2 * mr + 1, n, kSmallDepth}; });
    around("packed_tile_rows", mr, [&](int m) { return Problem{"", m, 2 * nr + 1, packing_depth(m, 2 * nr + 1)}; });
    around("packed_tile_cols", nr, [&](int n) { return Problem{"", 2 * mr + 1, n, packing_depth(2 * mr + 1, n)}; });
    around("pack_work", packing_depth(mr + 1, nr + 1), [&](int depth) { return Problem{"", mr + 1, nr + 1, depth}; });
    around("kc", b.kc, [&](int depth) {
        const int n = static_cast<int>(b.narrow_block / b.kc) + nr + 1;  // past the rows-outermost bound
        return Problem{"", packing_rows(n, depth), n, depth};
    });
    around("mc", b.mc, [&](int m) { return Problem{"", m, nr + 1, packing_depth(m, nr + 1)}; });
    around("nc", b.nc, [&](int n) { return Problem{"", mr + 1, n, packing_depth(mr + 1, n)}; });
    around("narrow_block", b.narrow_block / b.kc, [&](int n) {
        return Problem{"", std::max(2 * mr + 1, packing_rows(n, static_cast<int>(b.kc))), n, static_cast<int>(b.kc)};
    });
    if (b.nc_in_place > 0) {
        // A b-block past narrow_block, which C += A·B and dA += G·Bᵀ cut to
        // nc_in_place columns (their a's rows contiguous): one block below
        // and at the cut, a second one of one column past it; three depth
        // blocks, the last one short.
        const int depth = 2 * static_cast<int>(b.kc) + 5;
        around("nc_in_place", b.nc_in_place,
               [&](int n) { return Problem{"", std::max(2 * mr + 1, packing_rows(n, depth)), n, depth}; });
        // dB += Aᵀ·G takes the cut too while a depth block of its transposed
        // a, packed whole, fits copy_block: rows one below, at and one past
        // that bound, two blocks of columns and two depth blocks, the last
        // one short (packed again, shorter).
        if (b.copy_block > 0)
            around("copy_block", b.copy_block / b.kc, [&](int m) {
                return Problem{"", m, static_cast<int>(b.nc_in_place) + nr + 1, static_cast<int>(b.kc) + 5};
            });
    }
    // Small, so that nt's transposed b is copied in blocks of kc_small.
    around("kc_small", b.kc_small, [&](int depth) { return Problem{"", 2, nr + 1, depth}; });
    if (s.has_columns()) {
        // Column tiles: the widest product on them and one past it, the
        // width of one tile (a second chunk past it), the tile's rows (a
        // second, masked tile past them); a depth of two blocks, the last
        // one short.
        const int rows = s.lanes * s.columns.vectors, depth = static_cast<int>(b.kc) + 37;
        around("columns_upto", detail::columns_upto(b, s), [&](int n) { return Problem{"", 2 * rows + 3, n, depth}; });
        around("column_width", s.columns.cols, [&](int n) { return Problem{"", 2 * rows + 3, n, depth}; });
        around("column_rows", rows,
               [&](int m) { return Problem{"", m, std::min(3, detail::columns_upto(b, s)), depth}; });
        // Tiles that prefetch a where its columns (dB's rows: tn's a is Aᵀ)
        // lie a page apart or more: rows one below, at and one past that
        // stride, the last tile masked at the first and the last.
        if (s.columns.prefetch > 0)
            around("column_prefetch_stride", detail::kPageBytes / static_cast<long>(sizeof(double)),
                   [&](int m) { return Problem{"", m, std::min(3, detail::columns_upto(b, s)), kSmallDepth}; });
    }
    if (s.has_shallow()) {
        // dA += G·Bᵀ as a shallow product: the deepest one and one past it
        // (blocked again), the shallow tile's rows (a short row panel past
        // them, balanced with the one before) and width (a masked tile past
        // it), and a packed b-block of whole shallow tiles and one column
        // past it. Widths of two tiles and a tail leave room for a lead of
        // up to a vector where the output is off a vector boundary.
        const int rows = s.shallow.rows, nr_s = s.shallow_nr();
        const int deepest = std::min(s.shallow_upto, static_cast<int>(b.kc));
        const int depth = std::min(kSmallDepth, deepest), n = 2 * nr_s + s.lanes + 1;
        around("shallow_upto", deepest, [&](int d) { return Problem{"", 2 * rows + 1, n, d}; });
        around("shallow_rows", rows, [&](int m) { return Problem{"", m, n, depth}; });
        around("shallow_width", nr_s, [&](int w) { return Problem{"", rows + 1, w, depth}; });
        const long block = std::max<long>(nr_s, b.nc / nr_s * nr_s);
        around("shallow_block", block, [&](int w) { return Problem{"", 2, w, depth}; });
        if (b.shallow_columns > 0) {
            // On column tiles, a copied: rows one below, at and past a
            // column tile's (only whole tiles run there) and two tiles of
            // them, at the deepest shallow depth; and one tile's rows at
            // depths one below, at and past the least that takes them.
            const int tile_rows = s.lanes * s.columns.vectors;
            around("shallow_columns_rows", tile_rows, [&](int m) { return Problem{"", m, n, deepest}; });
            cases.push_back(Problem{"shallow_columns_two_tiles", 2 * tile_rows, n, deepest});
            const int least = static_cast<int>(std::ceil(tile_rows / b.shallow_columns));
            around("shallow_columns_depth", least, [&](int d) { return Problem{"", tile_rows, n, d}; });
        }
    }
    if (s.has_transposing() && (b.transposing_upto > 0 || b.transposing_wide > 0)) {
        // Transposing column tiles (C += A·B): every width up to one past
        // the widest they take, whole vectors among them (which stay on the
        // row tiles) and more than one chunk of columns; rows one below, at
        // and one past a tile's (a second tile of one row, masked); depths
        // of one step, of one block of lanes steps and about it, and of two
        // depth blocks, the last one short and not a whole block of steps.
        const int lanes = s.lanes, rows = 2 * lanes + 1, depth = static_cast<int>(b.kc) + lanes + 3;
        const int widest = std::max(b.transposing_upto, b.transposing_wide);
        for (int n = 1; n <= widest + 1; ++n)
            cases.push_back(Problem{"transposing_width_" + std::to_string(n), rows, n, depth});
        const int width = b.transposing_upto > 0 ? std::min(b.transposing_upto, lanes - 1) : b.transposing_wide;
        around("transposing_rows", lanes, [&](int m) { return Problem{"", m, width, depth}; });
        around("transposing_steps", lanes, [&](int d) { return Problem{"", rows, width, d}; });
        cases.push_back(Problem{"transposing_one_step", rows, width, 1});
        // Depth blocks of kc or of as many rows of b as narrow_block holds
        // (kernels.cpp): two blocks, the last one short, at one chunk of
        // columns (b read where it lies) and at the widest (b copied).
        for (int n : {width, widest}) {
            const int block = static_cast<int>(std::max<long>(b.kc, b.narrow_block / n));
            cases.push_back(Problem{"transposing_depth_blocks_" + std::to_string(n), rows, n, block + lanes + 3});
        }
    }
    if (s.has_paired()) {
        // Paired tiles (C += A·B of exactly their width): the width and one
        // column either side (other tiles); rows one below, at and one past
        // a tile's, odd ones leaving a last pair of one row, and 2·rows + 1
        // a short last panel that shares rows with the one before; a depth
        // of one step, and two depth blocks (those of the transposing tiles,
        // kernels.cpp), the last one short.
        const int w = s.paired_nr(), rows = s.paired.rows;
        around("paired_width", w, [&](int n) { return Problem{"", 2 * rows + 1, n, kSmallDepth}; });
        around("paired_rows", rows, [&](int m) { return Problem{"", m, w, kSmallDepth}; });
        cases.push_back(Problem{"paired_panel_rows", 2 * rows + 1, w, kSmallDepth});
        cases.push_back(Problem{"paired_one_step", rows, w, 1});
        const int block = static_cast<int>(std::max<long>(b.kc, b.narrow_block / w));
        cases.push_back(Problem{"paired_depth_blocks", rows + 1, w, block + 5});
    }
    if (s.has_wide()) {
        // Odd rows leave a one-row tail tile; three depth blocks, the last
        // one short.
        const int m = 2 * s.wide.rows + 1, depth = 2 * static_cast<int>(b.kc_wide) + 45;
        around("wide_from", s.wide_from, [&](int n) { return Problem{"", m, n, depth}; });
        around("wide_width", s.wide_nr(), [&](int n) { return Problem{"", m, n, depth}; });
        around("kc_wide", b.kc_wide, [&](int d) { return Problem{"", m, s.wide_from, d}; });
        // Rows enough that a transposed a (tn's) has its depth blocks cut
        // just short of kc_wide by transposed_block: the depth at that cut.
        const long rows_cut = b.transposed_block / (static_cast<long>(sizeof(double)) * b.kc_wide) + 1;
        const long kc_cut = b.transposed_block / (static_cast<long>(sizeof(double)) * rows_cut);
        around("transposed_block", kc_cut,
               [&](int d) { return Problem{"", static_cast<int>(rows_cut), s.wide_from, d}; });
    }
    return cases;
}

// A product, and whether it writes its output fresh (the _into entry
// points: each sum started from +0.0, whatever the output held) or adds into
// it.
struct Case {
    std::string name;
    Product product;
    bool into;
    int M, K, N;
};

// Every path, with each of its blocks, on the shape table and its own
// bounds, each as all three products, adding and fresh.
std::vector<std::tuple<PathParam, Case>> all_cases() {
    std::vector<std::tuple<PathParam, Case>> cases;
    for (const PathParam& path : gemm_paths())
        for (Product p : {Product::nn, Product::nt, Product::tn})
            for (bool into : {false, true}) {
                for (const Shape& s : kShapes) cases.push_back({path, {s.name, p, into, s.M, s.K, s.N}});
                for (const Problem& q : bound_cases(detail::shape_of(path.isa), path.sizes)) {
                    const Shape s = product_shape(p, q);
                    cases.push_back({path, {q.name, p, into, s.M, s.K, s.N}});
                }
            }
    return cases;
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<PathParam, Case>>& info) {
    const Case& c = std::get<1>(info.param);
    return path_name(std::get<0>(info.param)) + "_" + product_name(c.product) + (c.into ? "_into_" : "_") + c.name;
}

using Gemm = OnPath<std::tuple<PathParam, Case>>;
using ForcedIsa = OnPath<PathParam>;

// Runs one product on the forced path and through the reference loop from
// the same starting output: once with finite values only, once with a few
// special values among the operands and many in the starting output (more
// in the operands would turn every long sum into NaN and hide the rest).
// The reference loop's result for a case's product and inputs. Every path
// runs the same cases on the same inputs, so each result is computed once
// and kept for the others: under the sanitizers the plain loops cost more
// than all the paths' products together.
const Values& reference(const Case& c, int specials, const Values& out_start, const Values& x, const Values& y) {
    static std::map<std::tuple<Product, bool, int, int, int, int>, Values> known;
    const auto key = std::make_tuple(c.product, c.into, c.M, c.K, c.N, specials);
    auto found = known.find(key);
    if (found != known.end()) return found->second;
    Values want = out_start;
    switch (c.product) {
        case Product::nn:
            k::gemm_nn_ref(c.M, c.K, c.N, x.data(), y.data(), want.data());
            break;
        case Product::nt:
            k::gemm_nt_ref(c.M, c.K, c.N, x.data(), y.data(), want.data());
            break;
        case Product::tn:
            k::gemm_tn_ref(c.M, c.K, c.N, x.data(), y.data(), want.data());
            break;
    }
    return known.emplace(key, std::move(want)).first->second;
}

TEST_P(Gemm, MatchesReferenceBitForBit) {
    const Case& c = std::get<1>(GetParam());
    const int M = c.M, K = c.K, N = c.N;
    const std::size_t mk = static_cast<std::size_t>(M) * K, kn = static_cast<std::size_t>(K) * N,
                      mn = static_cast<std::size_t>(M) * N;
    for (int specials : {0, 3}) {
        SCOPED_TRACE("special values per thousand: " + std::to_string(specials));
        const int out_specials = specials * 30;
        Values out_start, x, y;
        switch (c.product) {
            case Product::nn:  // C (M×N) += A (M×K) · B (K×N)
                x = make_values(mk, 1, specials), y = make_values(kn, 2, specials);
                out_start = make_values(mn, 3, out_specials);
                break;
            case Product::nt:  // dA (M×K) += G (M×N) · Bᵀ
                x = make_values(mn, 4, specials), y = make_values(kn, 5, specials);
                out_start = make_values(mk, 6, out_specials);
                break;
            case Product::tn:  // dB (K×N) += Aᵀ · G (M×N)
                x = make_values(mk, 7, specials), y = make_values(mn, 8, specials);
                out_start = make_values(kn, 9, out_specials);
                break;
        }
        // Fresh: the reference adds into zeros, the product writes over NaNs.
        if (c.into) std::fill(out_start.begin(), out_start.end(), 0.0);
        Values got = out_start;
        if (c.into) std::fill(got.begin(), got.end(), std::numeric_limits<double>::quiet_NaN());
        switch (c.product) {
            case Product::nn:
                (c.into ? k::gemm_nn_into : k::gemm_nn)(M, K, N, x.data(), y.data(), got.data());
                break;
            case Product::nt:
                (c.into ? k::gemm_nt_into : k::gemm_nt)(M, K, N, x.data(), y.data(), got.data());
                break;
            case Product::tn:
                (c.into ? k::gemm_tn_into : k::gemm_tn)(M, K, N, x.data(), y.data(), got.data());
                break;
        }
        const Values& want = reference(c, specials, out_start, x, y);
        EXPECT_TRUE(same_bits(got, want)) << first_difference(got, want);
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, Gemm, ::testing::ValuesIn(all_cases()), case_name);

// A zeroed output must come out of a product exactly as the reference leaves
// it: +0.0 where every product is −0.0 (the stored +0.0 is the first term),
// never the −0.0 an accumulator started from the first product would give.
TEST_P(ForcedIsa, ZeroedOutputKeepsPositiveZeroFromNegativeProducts) {
    const int M = 13, K = 7, N = 29;
    Values A(static_cast<std::size_t>(M) * K, -0.0), B(static_cast<std::size_t>(K) * N, 1.0);
    Values C(static_cast<std::size_t>(M) * N, 0.0);
    k::gemm_nn(M, K, N, A.data(), B.data(), C.data());
    for (double v : C) EXPECT_FALSE(std::signbit(v));
    // The same for a product into an output that held anything: its sums
    // start from +0.0 as well.
    std::fill(C.begin(), C.end(), -1.0);
    k::gemm_nn_into(M, K, N, A.data(), B.data(), C.data());
    for (double v : C) {
        EXPECT_EQ(v, 0.0);
        EXPECT_FALSE(std::signbit(v));
    }
}

// Values next to the written block must stay as they were: masked column
// tails and row tails write nothing outside the output.
TEST_P(ForcedIsa, WritesNothingOutsideTheOutput) {
    const int M = 7, K = 5, N = 27;
    const Values A = make_values(static_cast<std::size_t>(M) * K, 11, 0);
    const Values B = make_values(static_cast<std::size_t>(K) * N, 12, 0);
    const std::size_t pad = 64, mn = static_cast<std::size_t>(M) * N;
    Values buf(pad + mn + pad, 12345.0);
    k::gemm_nn(M, K, N, A.data(), B.data(), buf.data() + pad);
    for (std::size_t i = 0; i < pad; ++i) {
        EXPECT_EQ(buf[i], 12345.0);
        EXPECT_EQ(buf[pad + mn + i], 12345.0);
    }
}

// dA += G·Bᵀ with dA at every offset from a vector boundary: a shallow
// product (PathShape::shallow) takes the columns before the first aligned
// one as a block of their own, so each offset gives another split of the
// columns. Each result against the reference loop, adding and fresh, and
// nothing written next to the output.
TEST_P(ForcedIsa, ShallowProductAtEveryAlignment) {
    const detail::PathShape& s = detail::shape_of(k::active_isa());
    if (!s.has_shallow()) GTEST_SKIP() << "no shallow tile";
    const int lanes = s.lanes, depth = std::min(7, s.shallow_upto), rows = 2 * s.shallow.rows + 1;
    constexpr std::size_t kAlign = 64 / sizeof(double), kPad = 2 * kAlign;  // a cache line, in doubles
    constexpr double kSentinel = 12345.0;
    // Wider than a lead and narrower than one, or as wide as one.
    for (int K : {2 * s.shallow_nr() + lanes + 1, lanes - 1, lanes, 1}) {
        if (K < 1) continue;
        const std::size_t mk = static_cast<std::size_t>(rows) * K;
        const Values G = make_values(static_cast<std::size_t>(rows) * depth, 31, 3);
        const Values B = make_values(static_cast<std::size_t>(K) * depth, 32, 3);
        const Values start = make_values(mk, 33, 90);
        for (int offset = 0; offset < lanes; ++offset)
            for (bool into : {false, true}) {
                SCOPED_TRACE("K = " + std::to_string(K) + ", offset " + std::to_string(offset) +
                             (into ? ", fresh" : ", adding"));
                Values want = into ? Values(mk, 0.0) : start;
                k::gemm_nt_ref(rows, K, depth, G.data(), B.data(), want.data());
                Values buf(kPad + kAlign + mk + kPad, kSentinel);
                double* base = buf.data() + kPad;
                while (reinterpret_cast<std::uintptr_t>(base) % 64 != 0) ++base;
                double* dA = base + offset;
                const double* end = dA + mk;
                if (into)
                    std::fill(dA, dA + mk, std::numeric_limits<double>::quiet_NaN());
                else
                    std::copy(start.begin(), start.end(), dA);
                (into ? k::gemm_nt_into : k::gemm_nt)(rows, K, depth, G.data(), B.data(), dA);
                EXPECT_TRUE(same_bits(Values(dA, dA + mk), want)) << first_difference(Values(dA, dA + mk), want);
                for (const double* p = buf.data(); p < dA; ++p) EXPECT_EQ(*p, kSentinel);
                for (const double* p = end; p < buf.data() + buf.size(); ++p) EXPECT_EQ(*p, kSentinel);
            }
    }
}

// The elementwise loops against their scalar definitions, on lengths around
// every vector width.
TEST_P(ForcedIsa, ElementwiseLoopsMatchScalarDefinitions) {
    for (std::int64_t n : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 33, 250}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const std::size_t un = static_cast<std::size_t>(n);
        const Values a = make_values(un, 21, 20), b = make_values(un, 22, 20), d0 = make_values(un, 23, 20);

        Values got(un), want(un);
        k::add(n, a.data(), b.data(), got.data());
        for (std::size_t i = 0; i < un; ++i) want[i] = a[i] + b[i];
        EXPECT_TRUE(same_bits(got, want)) << "add";

        // The loops that add into a gradient, each also `fresh`: into a list
        // that holds nothing written (NaNs here), as if into zeros.
        for (bool fresh : {false, true}) {
            SCOPED_TRACE(fresh ? "fresh" : "adding");
            const Values start = fresh ? Values(un, 0.0) : d0;
            const Values unwritten = fresh ? Values(un, std::numeric_limits<double>::quiet_NaN()) : d0;

            got = unwritten, want = start;
            k::accumulate(n, a.data(), got.data(), fresh);
            for (std::size_t i = 0; i < un; ++i) want[i] = want[i] + a[i];
            EXPECT_TRUE(same_bits(got, want)) << "accumulate";

            got = unwritten, want = start;
            k::tanh_backward(n, a.data(), b.data(), got.data(), fresh);
            for (std::size_t i = 0; i < un; ++i) want[i] = want[i] + (1.0 - a[i] * a[i]) * b[i];
            EXPECT_TRUE(same_bits(got, want)) << "tanh_backward";

            // A target past the last class takes the −1.0 from no entry.
            for (std::int64_t target : {std::int64_t{0}, n / 2, n - 1, n}) {
                if (target < 0) continue;
                got = unwritten, want = start;
                const std::int32_t targets[] = {static_cast<std::int32_t>(target)};
                k::softmax_xent_backward(1, n, a.data(), targets, 0.03125, got.data(), fresh);
                for (std::int64_t j = 0; j < n; ++j) {
                    double dj = a[j];
                    if (j == target) dj = dj - 1.0;
                    want[j] = want[j] + dj * 0.03125;
                }
                EXPECT_TRUE(same_bits(got, want)) << "softmax_xent_backward, target " << target;
            }
            // Rows past the block a pass takes (kernels.cpp), each with its
            // own target, every class and one past the last in turn.
            constexpr std::int64_t kRows = 131;
            const std::size_t cells = static_cast<std::size_t>(kRows) * un;
            const Values probs = make_values(cells, 24, 20), stored = make_values(cells, 25, 20);
            std::vector<std::int32_t> targets(kRows);
            for (std::int64_t r = 0; r < kRows; ++r) targets[r] = static_cast<std::int32_t>(r % (n + 1));
            Values many = fresh ? Values(cells, std::numeric_limits<double>::quiet_NaN()) : stored;
            Values many_want = fresh ? Values(cells, 0.0) : stored;
            k::softmax_xent_backward(kRows, n, probs.data(), targets.data(), 0.03125, many.data(), fresh);
            for (std::int64_t r = 0; r < kRows; ++r)
                for (std::int64_t j = 0; j < n; ++j) {
                    const std::size_t at = static_cast<std::size_t>(r * n + j);
                    const double dj = j == targets[r] ? probs[at] - 1.0 : probs[at];
                    many_want[at] = many_want[at] + dj * 0.03125;
                }
            EXPECT_TRUE(same_bits(many, many_want)) << "softmax_xent_backward, " << kRows << " rows";
        }

        // From a start below every value and from one above most; a holds
        // NaNs, infinities and zeros of both signs.
        for (double start : {-1e9, 0.5}) {
            double got_max = start, want_max = start;
            k::row_max(n, a.data(), &got_max);
            for (std::size_t i = 0; i < un; ++i)
                if (a[i] > want_max) want_max = a[i];
            EXPECT_TRUE(same_bits(Values{got_max}, Values{want_max})) << "row_max from " << start;
        }

        got = a, want = a;
        k::divide(n, 3.7, got.data());
        for (std::size_t i = 0; i < un; ++i) want[i] = want[i] / 3.7;
        EXPECT_TRUE(same_bits(got, want)) << "divide";

        // 0.1 is inexact, so a fused multiply-subtract would round once
        // where the update rounds twice.
        got = d0, want = d0;
        k::sgd_step(n, 0.1, a.data(), got.data());
        for (std::size_t i = 0; i < un; ++i) want[i] = want[i] - 0.1 * a[i];
        EXPECT_TRUE(same_bits(got, want)) << "sgd_step";
    }
}

// A row whose largest value is zero: row_max keeps the zero the scalar loop
// meets first, +0.0 or −0.0, wherever the two fall among the partial maxima,
// and a start that is itself a zero.
TEST_P(ForcedIsa, RowMaxKeepsTheFirstZero) {
    for (std::int64_t n : {15, 16, 17, 40}) {
        for (auto [first, second] :
             {std::pair<std::int64_t, std::int64_t>{1, 9}, {9, 1}, {7, 8}, {0, n - 1}, {n - 1, 3}}) {
            for (double start : {-1e9, 0.0, -0.0}) {
                SCOPED_TRACE("n = " + std::to_string(n) + ", zeros at " + std::to_string(first) + " and " +
                             std::to_string(second) + ", start " + std::to_string(start));
                Values x(static_cast<std::size_t>(n), -1.5);
                x[static_cast<std::size_t>(first)] = -0.0;
                x[static_cast<std::size_t>(second)] = 0.0;
                double got = start, want = start;
                k::row_max(n, x.data(), &got);
                for (double v : x)
                    if (v > want) want = v;
                EXPECT_TRUE(same_bits(Values{got}, Values{want}));
            }
        }
    }
}

// Row broadcasts: the forward sum and the column sums of the backward step,
// rows added one at a time.
TEST_P(ForcedIsa, RowBroadcastLoopsMatchScalarDefinitions) {
    for (auto [rows, cols] :
         {std::pair<std::int64_t, std::int64_t>{0, 5}, {5, 0}, {1, 1}, {3, 9}, {32, 200}, {7, 27}, {9, 1024}}) {
        SCOPED_TRACE("rows = " + std::to_string(rows) + ", cols = " + std::to_string(cols));
        const std::size_t n = static_cast<std::size_t>(rows * cols), uc = static_cast<std::size_t>(cols);
        const Values a = make_values(n, 31, 20), row = make_values(uc, 32, 20);

        Values got(n), want(n);
        k::add_row(rows, cols, a.data(), row.data(), got.data());
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t c = 0; c < cols; ++c) want[r * cols + c] = a[r * cols + c] + row[c];
        EXPECT_TRUE(same_bits(got, want)) << "add_row";

        // Into a stored row, and fresh: into a row that holds nothing written
        // (NaNs), as if into zeros.
        for (bool fresh : {false, true}) {
            got = fresh ? Values(uc, std::numeric_limits<double>::quiet_NaN()) : row;
            want = fresh ? Values(uc, 0.0) : row;
            k::accumulate_rows(rows, cols, a.data(), got.data(), fresh);
            for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t c = 0; c < cols; ++c) want[c] = want[c] + a[r * cols + c];
            if (fresh && rows == 0) want = got;  // no row: nothing is written, nothing is read
            EXPECT_TRUE(same_bits(got, want)) << (fresh ? "accumulate_rows, fresh" : "accumulate_rows");
        }

        // Both gradients of the broadcast add in one pass, each into stored
        // values or fresh, against the two definitions above: every entry
        // of a into da, and a's column sums into the row, across the
        // blocks of rows the pass takes at a time (1024 columns: a few rows).
        const Values start = make_values(n, 33, 20);
        for (bool fresh_a : {false, true})
            for (bool fresh_b : {false, true}) {
                SCOPED_TRACE(std::string("fresh_a = ") + (fresh_a ? "true" : "false") +
                             ", fresh_b = " + (fresh_b ? "true" : "false"));
                const double unwritten = std::numeric_limits<double>::quiet_NaN();
                Values da = fresh_a ? Values(n, unwritten) : start, db = fresh_b ? Values(uc, unwritten) : row;
                Values want_a = fresh_a ? Values(n, 0.0) : start, want_b = fresh_b ? Values(uc, 0.0) : row;
                k::accumulate_and_sum_rows(rows, cols, a.data(), da.data(), fresh_a, db.data(), fresh_b);
                for (std::size_t i = 0; i < n; ++i) want_a[i] = want_a[i] + a[i];
                for (std::int64_t r = 0; r < rows; ++r)
                    for (std::int64_t c = 0; c < cols; ++c) want_b[c] = want_b[c] + a[r * cols + c];
                if (rows == 0) want_b = db;  // no row: the row is neither read nor written
                EXPECT_TRUE(same_bits(da, want_a)) << "accumulate_and_sum_rows, da";
                EXPECT_TRUE(same_bits(db, want_b)) << "accumulate_and_sum_rows, db";
            }
    }
}

// The embedding's scatter-add: a row named several times takes its
// contributions in their order, on widths around every vector.
TEST_P(ForcedIsa, ScatterAddMatchesScalarDefinition) {
    const std::vector<std::int32_t> rows = {2, 0, 2, 2, 1, 0, 2};
    const std::int64_t n = static_cast<std::int64_t>(rows.size());
    for (std::int64_t cols : {1, 3, 8, 9, 24, 27}) {
        SCOPED_TRACE("cols = " + std::to_string(cols));
        const Values g = make_values(static_cast<std::size_t>(n * cols), 41, 20);
        const Values start = make_values(static_cast<std::size_t>(3 * cols), 42, 20);
        Values got = start, want = start;
        k::scatter_add_rows(n, cols, rows.data(), g.data(), got.data());
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t c = 0; c < cols; ++c)
                want[rows[i] * cols + c] = want[rows[i] * cols + c] + g[i * cols + c];
        EXPECT_TRUE(same_bits(got, want));
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, ForcedIsa, ::testing::ValuesIn(all_paths()),
                         [](const ::testing::TestParamInfo<PathParam>& info) { return path_name(info.param); });

TEST(KernelPaths, PortablePathIsAlwaysAvailable) { EXPECT_TRUE(k::isa_available(k::Isa::portable)); }

// Every path in turn, native and emulated: one that can run here becomes the
// active one, one that cannot is refused and leaves the active path as it
// was. On a CPU with every instruction set the switch itself is what is
// checked.
TEST(KernelPaths, ForcingAPathTakesEffectOnlyWhereItCanRun) {
    const PathParam saved{k::active_isa(), k::active_vectors()};
    for (k::Isa isa : k::kAllIsas)
        for (k::Vectors vectors : {k::Vectors::native, k::Vectors::emulated}) {
            const PathParam before{k::active_isa(), k::active_vectors()};
            const bool available = k::path_available(isa, vectors);
            const std::string name = k::path_name(isa, vectors);
            EXPECT_EQ(k::set_path(isa, vectors), available) << name;
            const PathParam now{k::active_isa(), k::active_vectors()};
            const PathParam want = available ? PathParam{isa, vectors} : before;
            EXPECT_TRUE(now.isa == want.isa && now.vectors == want.vectors) << name;
        }
    // Every path but the portable one has a twin; a path of no architecture
    // has no native code.
    for (k::Isa isa : k::kAllIsas) {
        EXPECT_EQ(k::path_available(isa, k::Vectors::emulated), detail::arch_of(isa) != detail::Arch::any)
            << k::isa_name(isa);
        if (detail::arch_of(isa) == detail::Arch::none) {
            EXPECT_FALSE(k::isa_available(isa)) << k::isa_name(isa);
        }
    }
    k::set_path(saved.isa, saved.vectors);
}

// The record each CPU gets, from what cpuid says of it: each kind met so
// far its own record, over the range of models it names; any other CPU,
// one of a kind's family and vendor but not its models, or of its family
// and models but another vendor, none, so that it takes blocks derived from
// its own caches.
TEST(BlockChoice, EachKnownKindGetsItsRecordAndAnyOtherNone) {
    constexpr detail::Index KB = 1024, MB = 1024 * KB;
    const detail::Caches zen3{32 * KB, 512 * KB, 32 * MB}, zen5{48 * KB, 1 * MB, 32 * MB},
        skylake{32 * KB, 1 * MB, 38 * MB + 512 * KB};
    struct Row {
        const char* cpu;
        detail::Vendor vendor;
        int family, model;
        detail::Caches caches;
        const char* record;  // null: none
    };
    const Row rows[] = {
        {"EPYC 7003 (Milan)", detail::Vendor::amd, 0x19, 0x01, zen3, "zen3"},
        {"EPYC 9005 (Turin)", detail::Vendor::amd, 0x1A, 0x02, zen5, "zen5"},
        {"Turin, last model of the range", detail::Vendor::amd, 0x1A, 0x0F, zen5, "zen5"},
        {"Xeon Skylake-SP", detail::Vendor::intel, 0x06, 0x55, skylake, "skylake_sp"},
        {"EPYC 9004 (Genoa, Zen 4)", detail::Vendor::amd, 0x19, 0x11, {32 * KB, 1 * MB, 32 * MB}, nullptr},
        {"Ryzen 9000 (Zen 5, family 26, model 0x44)", detail::Vendor::amd, 0x1A, 0x44, zen5, nullptr},
        {"Xeon Ice Lake-SP", detail::Vendor::intel, 0x06, 0x6A, {48 * KB, 5 * MB / 4, 48 * MB}, nullptr},
        {"Xeon Sapphire Rapids", detail::Vendor::intel, 0x06, 0x8F, {48 * KB, 2 * MB, 105 * MB}, nullptr},
        {"Skylake-SP's numbers from another vendor", detail::Vendor::amd, 0x06, 0x55, skylake, nullptr},
        {"Zen 3's numbers from another vendor", detail::Vendor::intel, 0x19, 0x01, zen3, nullptr},
        {"unknown vendor", detail::Vendor::other, 0x1A, 0x02, zen5, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cpu);
        const detail::BlockChoice choice = detail::choose_blocks({row.vendor, row.family, row.model, row.caches});
        if (row.record == nullptr) {
            EXPECT_EQ(choice.kind, nullptr) << choice.kind->name;
        } else {
            ASSERT_NE(choice.kind, nullptr);
            EXPECT_STREQ(choice.kind->name, row.record);
        }
        EXPECT_EQ(choice.caches.l1d, row.caches.l1d);
        EXPECT_EQ(choice.caches.l2, row.caches.l2);
        EXPECT_EQ(choice.caches.l3, row.caches.l3);
    }
}

// A CPU that no record names runs every path on blocks derived from the
// caches it reports, not on a copy of some record's: larger caches give
// longer depth blocks and larger a-blocks and b-blocks. A CPU that reports no caches gets those of a small core.
// A path a record does not list takes blocks derived from the CPU's caches
// too, under the record.
TEST(BlockChoice, AnUnknownCpuGetsBlocksDerivedFromItsCaches) {
    constexpr detail::Index KB = 1024, MB = 1024 * KB;
    const detail::Cpu small{detail::Vendor::intel, 0x06, 0x8F, {8 * KB, 512 * KB, 16 * MB}};
    const detail::Cpu large{detail::Vendor::intel, 0x06, 0x8F, {64 * KB, 2 * MB, 64 * MB}};
    const detail::BlockChoice s = detail::choose_blocks(small), l = detail::choose_blocks(large);
    for (k::Isa isa : k::kAllIsas) {
        SCOPED_TRACE(k::isa_name(isa));
        const detail::PathShape& shape = detail::shape_of(isa);
        const detail::ChosenBlocks bs = detail::blocks_for(s, isa), bl = detail::blocks_for(l, isa);
        EXPECT_STREQ(bs.name, "derived");
        EXPECT_TRUE(same_blocks(bs.blocks, detail::derive_blocks(small.caches, shape)));
        EXPECT_TRUE(same_blocks(bl.blocks, detail::derive_blocks(large.caches, shape)));
        EXPECT_GT(bl.blocks.kc, bs.blocks.kc);
        EXPECT_GT(bl.blocks.mc * bl.blocks.kc, bs.blocks.mc * bs.blocks.kc);  // an a-block
        EXPECT_GT(bl.blocks.nc * bl.blocks.kc, bs.blocks.nc * bs.blocks.kc);  // a b-block
        EXPECT_GT(bl.blocks.narrow_block, bs.blocks.narrow_block);
        EXPECT_GT(bl.blocks.transposed_block, bs.blocks.transposed_block);
        for (const detail::CpuKind& kind : detail::kCpuKinds)
            for (std::size_t i = 0; i < kind.count; ++i)
                EXPECT_FALSE(same_blocks(bs.blocks, kind.blocks[i].blocks) &&
                             same_blocks(bl.blocks, kind.blocks[i].blocks))
                    << kind.name;
    }
    const detail::BlockChoice none = detail::choose_blocks({detail::Vendor::other, 0, 0, {}});
    EXPECT_GT(none.caches.l1d, 0);
    EXPECT_GT(none.caches.l2, none.caches.l1d);
    EXPECT_GT(none.caches.l3, none.caches.l2);
    // Zen 3 lists no AVX-512 path: it takes blocks from this CPU's caches.
    const detail::CpuKind& zen3 = detail::kCpuKinds[0];
    ASSERT_STREQ(zen3.name, "zen3");
    const detail::ChosenBlocks unlisted = detail::blocks_for({&zen3, large.caches}, k::Isa::avx512);
    EXPECT_STREQ(unlisted.name, "derived");
    EXPECT_TRUE(same_blocks(unlisted.blocks, detail::derive_blocks(large.caches, detail::shape_of(k::Isa::avx512))));
}

// Derived blocks fit every path's tiles as the driver needs, on caches
// from a few kilobytes to far beyond today's, and odd sizes between.
TEST(BlockChoice, DerivedBlocksFitEveryPath) {
    constexpr detail::Index KB = 1024, MB = 1024 * KB;
    const detail::Caches caches[] = {
        {1 * KB, 4 * KB, 16 * KB},    {2 * KB, 16 * KB, 128 * KB},    {32 * KB, 512 * KB, 32 * MB},
        {48 * KB, 1 * MB, 32 * MB},   {48 * KB, 5 * MB / 4, 48 * MB}, {80 * KB, 3 * MB, 96 * MB},
        {1 * MB, 64 * MB, 4096 * MB}, {24 * KB, 1536 * KB, 6 * MB},   {}};
    for (const detail::Caches& c : caches)
        for (k::Isa isa : k::kAllIsas) {
            SCOPED_TRACE(std::string(k::isa_name(isa)) + ", L1d " + std::to_string(c.l1d) + ", L2 " +
                         std::to_string(c.l2) + ", L3 " + std::to_string(c.l3));
            const detail::BlockChoice choice = detail::choose_blocks({detail::Vendor::other, 0, 0, c});
            EXPECT_TRUE(detail::blocks_fit(detail::blocks_for(choice, isa).blocks, detail::shape_of(isa)));
        }
}

// set_blocks takes a record by name, or "derived", for the active path and
// every path set later, and refuses a name no record has; force_blocks
// refuses blocks that do not fit the active path's tiles.
TEST(KernelPaths, BlocksAreChosenByNameAndMustFit) {
    const PathParam saved{k::active_isa(), k::active_vectors()};
    const std::string own = k::blocks_name();
    ASSERT_TRUE(k::set_isa(k::Isa::portable));
    for (const detail::CpuKind& kind : detail::kCpuKinds) {
        EXPECT_TRUE(k::set_blocks(kind.name));
        EXPECT_STREQ(k::blocks_name(), kind.name);  // every record lists the portable path
        ASSERT_TRUE(k::set_path(k::Isa::trial, k::Vectors::emulated));
        EXPECT_STREQ(k::blocks_name(), "derived");  // no record lists trial
        ASSERT_TRUE(k::set_isa(k::Isa::portable));
    }
    EXPECT_FALSE(k::set_blocks("no such record"));
    EXPECT_STREQ(k::blocks_name(), detail::kCpuKinds[std::size(detail::kCpuKinds) - 1].name);
    EXPECT_TRUE(k::set_blocks("derived"));
    EXPECT_STREQ(k::blocks_name(), "derived");

    detail::Blocks odd = small_blocks(detail::shape_of(k::Isa::avx2));
    odd.mc += 1;  // not whole row panels of the AVX2 tiles
    ASSERT_TRUE(k::set_path(k::Isa::avx2, k::Vectors::emulated));
    EXPECT_FALSE(detail::force_blocks(odd, "odd"));
    EXPECT_STREQ(k::blocks_name(), "derived");
    EXPECT_TRUE(detail::force_blocks(small_blocks(detail::shape_of(k::Isa::avx2)), "small"));
    EXPECT_STREQ(k::blocks_name(), "small");
    // The streamed tiles' blocks: whole panels of those tiles (12 columns
    // on AVX2, where the full tile has 8), and only on a path with them.
    detail::Blocks streamed = small_blocks(detail::shape_of(k::Isa::avx2), true);
    EXPECT_TRUE(detail::force_blocks(streamed, "small_streamed"));
    EXPECT_STREQ(k::blocks_name(), "small_streamed");
    streamed.nc = detail::shape_of(k::Isa::avx2).nr();  // whole panels of the full tile, not of the streamed one
    EXPECT_FALSE(detail::force_blocks(streamed, "odd"));
    ASSERT_TRUE(k::set_isa(k::Isa::portable));
    EXPECT_FALSE(detail::force_blocks(small_blocks(detail::shape_of(k::Isa::avx2), true), "odd"));

    EXPECT_TRUE(k::set_blocks(own.c_str()));
    k::set_path(saved.isa, saved.vectors);
    EXPECT_EQ(k::blocks_name(), own);
}

// Threads that work on graphs of their own may all make the first kernel
// call of the process at once, while one of them forces a path. Every thread
// must get its sums right, and the forced path must hold for the thread that
// forced it. Returns the number of threads that saw a fault.
int first_calls_from_many_threads() {
    constexpr int kThreads = 8;
    constexpr std::int64_t n = 37;  // not a multiple of any vector width
    const Values a = make_values(n, 41, 0), b = make_values(n, 42, 0);
    Values want(n);
    for (std::int64_t i = 0; i < n; ++i) want[i] = a[i] + b[i];

    std::atomic<bool> go{false};
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            Values got(n);
            if (t == 0 && !(k::set_isa(k::Isa::portable) && k::active_isa() == k::Isa::portable)) ++faults;
            k::add(n, a.data(), b.data(), got.data());
            if (!same_bits(got, want)) ++faults;
        });
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    return faults.load();
}

// In a process of its own (the death-test machinery runs this test alone in
// a fresh copy of the binary), so that the calls above are the first, however
// the tests are run. The ThreadSanitizer build of scripts/test-sanitize
// reports any unsynchronised access to the choice of path, and the report
// ends the child with an error.
TEST(KernelPaths, FirstCallsFromManyThreadsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(first_calls_from_many_threads()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
