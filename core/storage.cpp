// The per-thread cache of freed value-list buffers. See storage.h for what it
// keeps, its bound and its life.
#include "storage.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ONDREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ONDREL_ASAN 1
#endif
#endif

#ifdef ONDREL_ASAN
#include <sanitizer/asan_interface.h>
#define ONDREL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ONDREL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ONDREL_POISON(p, n) ((void)(p), (void)(n))
#define ONDREL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace ondrel::storage {

namespace {

// Alignment of cached-size blocks: one cache line.
constexpr std::size_t kAlign = 64;
// A sweep drops the empty size buckets once there are more than this many
// sizes, so a program whose sizes keep changing does not grow the table.
constexpr std::size_t kMaxBuckets = 64;

// No block may be larger than the largest ptrdiff_t: the difference of two
// pointers into it would overflow. Refusing such a size here also spares the
// sanitizers' allocators, which end the process on it instead of failing.
constexpr std::size_t kMaxBlockBytes = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

void* system_acquire(std::size_t bytes) {
    // Rounding up to whole lines must not take a block past the largest size
    // (near the largest size_t it would wrap to a tiny block).
    if (bytes > kMaxBlockBytes - (kAlign - 1)) throw std::bad_alloc();
    void* p = bytes < kMinCachedBytes ? std::malloc(std::max<std::size_t>(bytes, 1))
                                      : std::aligned_alloc(kAlign, (bytes + kAlign - 1) / kAlign * kAlign);
    if (!p) throw std::bad_alloc();
    return p;
}

struct Cache {
    std::unordered_map<std::size_t, std::vector<void*>> blocks;  // exact byte count → waiting blocks
    std::size_t cached = 0;                                      // bytes waiting in `blocks`
    std::size_t live = 0;  // cached-size bytes handed out by this thread and not yet given back to it
    std::size_t peak = 0;  // the most `live` has been

    std::size_t bound() const { return std::min(kMaxCachedBytes, peak); }

    void drop(std::size_t bytes, void* p) noexcept {
        ONDREL_UNPOISON(p, bytes);
        std::free(p);
        cached -= bytes;
    }

    // Frees blocks of other sizes than `keep` until `bytes` more fit.
    void make_room(std::size_t bytes, std::size_t keep) noexcept {
        for (auto it = blocks.begin(); it != blocks.end();) {
            if (it->first != keep)
                while (!it->second.empty() && cached + bytes > bound()) {
                    drop(it->first, it->second.back());
                    it->second.pop_back();
                }
            it = it->second.empty() && it->first != keep ? blocks.erase(it) : std::next(it);
            if (cached + bytes <= bound()) return;
        }
    }

    // Forgets the sizes that have no block waiting.
    void sweep() noexcept {
        for (auto it = blocks.begin(); it != blocks.end();) it = it->second.empty() ? blocks.erase(it) : std::next(it);
    }

    void release_all() noexcept {
        for (auto& [bytes, list] : blocks)
            for (void* p : list) drop(bytes, p);
        blocks.clear();
    }

    ~Cache();
};

// Set when the calling thread's cache has been destroyed (thread exit): a
// buffer freed after that, by a destructor that runs later, goes straight
// back to the system. A plain bool needs no destructor, so it stays readable.
thread_local bool t_cache_gone = false;

Cache::~Cache() {
    release_all();
    t_cache_gone = true;
}

Cache* cache() noexcept {
    if (t_cache_gone) return nullptr;
    thread_local Cache c;
    return &c;
}

}  // namespace

void* acquire(std::size_t bytes) {
    if (bytes < kMinCachedBytes) return system_acquire(bytes);
    Cache* c = cache();
    if (!c) return system_acquire(bytes);
    void* p = nullptr;
    auto it = c->blocks.find(bytes);
    if (it != c->blocks.end() && !it->second.empty()) {
        p = it->second.back();
        it->second.pop_back();
        c->cached -= bytes;
        ONDREL_UNPOISON(p, bytes);
    } else {
        p = system_acquire(bytes);
    }
    c->live += bytes;
    c->peak = std::max(c->peak, c->live);
    return p;
}

void release(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    Cache* c = bytes < kMinCachedBytes ? nullptr : cache();
    if (!c) {
        std::free(p);
        return;
    }
    c->live -= std::min(c->live, bytes);
    // A block larger than the bound cannot fit however much leaves the
    // cache, so it evicts nothing.
    if (bytes <= c->bound() && c->cached + bytes > c->bound()) c->make_room(bytes, bytes);
    if (c->cached + bytes > c->bound()) {
        std::free(p);
        return;
    }
    try {
        if (c->blocks.size() >= kMaxBuckets && !c->blocks.count(bytes)) c->sweep();
        c->blocks[bytes].push_back(p);
    } catch (...) {  // no room for the bookkeeping: the block goes back instead
        std::free(p);
        return;
    }
    c->cached += bytes;
    ONDREL_POISON(p, bytes);
}

std::size_t cached_bytes() noexcept {
    const Cache* c = cache();
    return c ? c->cached : 0;
}

void release_cached() noexcept {
    if (Cache* c = cache()) c->release_all();
}

}  // namespace ondrel::storage
