// The buffer cache's cost per release (--release N), through its public API
// alone (storage.h): N distinct sizes are acquired at once and released
// (the cache keeps the 64 sizes used last), then releases of a size the
// cache has never seen and of a size among the N are timed, each the best
// batch's mean:
//
//   {"release": 2000, "new_size_ns": 71.2, "cached_size_ns": 21.0, "cached_bytes": 12345678}
//
// A program whose shapes vary (batch or sequence lengths) meets many sizes;
// a release that costs more the more sizes it has met costs it every step.
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "bench.h"
#include "storage.h"

namespace ondrel::bench {

namespace storage = ondrel::storage;

namespace {

// The sizes: byte counts one apart from the smallest the cache takes, so
// that 8,000 of them (65 MB) fit well within the cache's bound; the cache
// keys its blocks on the exact byte count.
constexpr std::size_t kFirstSize = storage::kMinCachedBytes;
// A block held in use while the releases are timed: it raises the most
// bytes ever in use, which bounds the cache, above the N sizes, so that no
// timed release evicts a block for want of room.
constexpr std::size_t kHeadroomBytes = std::size_t{16} << 20;
// Releases a timed batch: enough that the two clock reads weigh little
// beside the cheapest release.
constexpr int kBatch = 16;
// Batches of each kind. The new sizes' blocks stay in use until the end (a
// release would cache them, and the cache would hold more sizes), so their
// count is fixed: 1,600 blocks of 4 to 14 KB.
constexpr int kRounds = 100;
// Seconds to nanoseconds.
constexpr double kNano = 1e9;

using Block = std::pair<void*, std::size_t>;

// Mean seconds of one release over the batch.
double time_releases(const Block (&batch)[kBatch]) {
    const auto t0 = Clock::now();
    for (const Block& b : batch) storage::release(b.first, b.second);
    return seconds_since(t0) / kBatch;
}

}  // namespace

bool run_release(int sizes) {
    if (sizes < 1) return false;
    void* headroom = storage::acquire(kHeadroomBytes);
    std::vector<Block> blocks;
    for (int i = 0; i < sizes; ++i) blocks.emplace_back(storage::acquire(kFirstSize + i), kFirstSize + i);
    for (const Block& b : blocks) storage::release(b.first, b.second);
    const std::size_t cached = storage::cached_bytes();

    std::size_t next_new = kFirstSize + sizes;  // no size from here on has been cached
    std::vector<Block> held;                    // the new sizes' blocks, taken back out of the cache
    double best_new = std::numeric_limits<double>::infinity(), best_cached = best_new;
    Block batch[kBatch];
    for (int round = 0, c = 0; round < kRounds; ++round) {
        for (Block& b : batch) b = {storage::acquire(next_new), next_new}, ++next_new;
        best_new = std::min(best_new, time_releases(batch));
        // Taken back, so that the cache holds the N sizes alone again.
        for (const Block& b : batch) held.emplace_back(storage::acquire(b.second), b.second);
        for (Block& b : batch) {
            const std::size_t size = kFirstSize + static_cast<std::size_t>(c++ % sizes);
            b = {storage::acquire(size), size};
        }
        best_cached = std::min(best_cached, time_releases(batch));
    }
    for (const Block& b : held) storage::release(b.first, b.second);
    storage::release(headroom, kHeadroomBytes);
    std::printf("{\"release\": %d, \"new_size_ns\": %.4g, \"cached_size_ns\": %.4g, \"cached_bytes\": %zu}\n", sizes,
                best_new * kNano, best_cached * kNano, cached);
    return true;
}

}  // namespace ondrel::bench
