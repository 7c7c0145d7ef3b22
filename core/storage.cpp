// The per-thread cache of freed value-list buffers. See storage.h for what it
// keeps, its bound and its life.
#include "storage.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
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

// The record that names a thread as the owner of the cached-size blocks it
// allocated. It lives on the heap, not in the thread's storage, so that a
// block freed after its owner ended still finds it; the last one to let go
// of it (the thread's cache at its end, or the last block to come back after
// that) deletes it.
class Owner {
public:
    // `bytes` of the owner's blocks were freed where its cache cannot take
    // them: on another thread, or on its own after its cache went.
    void give_back(std::size_t bytes) noexcept {
        if (returned_.fetch_add(bytes, std::memory_order_acq_rel) + bytes == 0) delete this;
    }

    // On the owner's thread: the bytes given back since the last call. One
    // plain load when there are none, so the owner's own loop pays nothing.
    std::size_t take_returned() noexcept {
        if (returned_.load(std::memory_order_relaxed) == 0) return 0;
        return returned_.exchange(0, std::memory_order_relaxed);
    }

    // On the owner's thread, when its cache goes: `live` is what the cache
    // counts as in use. Until then returned_ never exceeds the bytes in use,
    // and the bytes still out are live − returned_; from here on returned_
    // holds their negation (modulo 2^64), so the block that brings it back
    // to zero is the last one out.
    void leave(std::size_t live) noexcept {
        if (returned_.fetch_sub(live, std::memory_order_acq_rel) == live) delete this;
    }

private:
    std::atomic<std::size_t> returned_{0};  // bytes given back and not yet taken
};

// The line in front of every cached-size block: its owner, or null for a
// block allocated on a thread that had no cache (it counts for no one). The
// caller's bytes start one line further on, so they stay 64-byte aligned.
struct alignas(kAlign) Header {
    Owner* owner;
};
static_assert(sizeof(Header) == kAlign, "the header keeps the block's alignment");

Header* header_of(void* p) noexcept { return static_cast<Header*>(p) - 1; }

void* system_acquire_small(std::size_t bytes) {
    void* p = std::malloc(std::max<std::size_t>(bytes, 1));
    if (!p) throw std::bad_alloc();
    return p;
}

// A cached-size block from the system, its header naming `owner`. While the
// block is in use its header is poisoned, so that a write in front of the
// caller's bytes is reported as a heap overflow would be.
void* system_acquire(std::size_t bytes, Owner* owner) {
    // The header and the rounding up to whole lines must not take a block
    // past the largest size (near the largest size_t it would wrap to a tiny
    // block).
    if (bytes > kMaxBlockBytes - sizeof(Header) - (kAlign - 1)) throw std::bad_alloc();
    void* base = std::aligned_alloc(kAlign, sizeof(Header) + (bytes + kAlign - 1) / kAlign * kAlign);
    if (!base) throw std::bad_alloc();
    Header* h = ::new (base) Header{owner};
    ONDREL_POISON(h, sizeof(Header));
    return h + 1;
}

// Gives a cached-size block back to the system.
void system_release(void* p, std::size_t bytes) noexcept {
    Header* h = header_of(p);
    ONDREL_UNPOISON(h, sizeof(Header) + bytes);
    std::free(h);
}

struct Cache {
    Owner* owner = new (std::nothrow) Owner;  // null when even that failed: the thread then caches nothing
    std::unordered_map<std::size_t, std::vector<void*>> blocks;  // exact byte count → waiting blocks
    std::size_t cached = 0;                                      // bytes waiting in `blocks`
    std::size_t live = 0;  // bytes of this thread's cached-size blocks in use, and of those freed
                           // elsewhere that the owner record has not handed over yet
    std::size_t peak = 0;  // the most `live` has been

    std::size_t bound() const { return std::min(kMaxCachedBytes, peak); }

    void drop(std::size_t bytes, void* p) noexcept {
        system_release(p, bytes);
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
    if (owner) owner->leave(live);
}

// The calling thread's cache, or null once it is gone or when it could not
// get its owner record.
Cache* cache() noexcept {
    if (t_cache_gone) return nullptr;
    thread_local Cache c;
    return c.owner ? &c : nullptr;
}

}  // namespace

void* acquire(std::size_t bytes) {
    if (bytes < kMinCachedBytes) return system_acquire_small(bytes);
    Cache* c = cache();
    if (!c) return system_acquire(bytes, nullptr);
    void* p = nullptr;
    auto it = c->blocks.find(bytes);
    if (it != c->blocks.end() && !it->second.empty()) {
        p = it->second.back();
        it->second.pop_back();
        c->cached -= bytes;
        ONDREL_UNPOISON(p, bytes);  // the header stays poisoned
    } else {
        p = system_acquire(bytes, c->owner);
    }
    c->live += bytes - c->owner->take_returned();
    c->peak = std::max(c->peak, c->live);
    return p;
}

void release(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kMinCachedBytes) {
        std::free(p);
        return;
    }
    Header* h = header_of(p);
    ONDREL_UNPOISON(h, sizeof(Header));
    Owner* owner = h->owner;
    Cache* c = cache();
    if (!c || owner != c->owner) {  // another thread's block, or no cache here any more
        if (owner) owner->give_back(bytes);
        system_release(p, bytes);
        return;
    }
    c->live -= bytes;
    // A block larger than the bound cannot fit however much leaves the
    // cache, so it evicts nothing.
    if (bytes <= c->bound() && c->cached + bytes > c->bound()) c->make_room(bytes, bytes);
    if (c->cached + bytes > c->bound()) {
        system_release(p, bytes);
        return;
    }
    try {
        if (c->blocks.size() >= kMaxBuckets && !c->blocks.count(bytes)) c->sweep();
        c->blocks[bytes].push_back(p);
    } catch (...) {  // no room for the bookkeeping: the block goes back instead
        system_release(p, bytes);
        return;
    }
    c->cached += bytes;
    ONDREL_POISON(h, sizeof(Header) + bytes);
}

namespace detail {

void throw_unfilled_length(std::size_t n, std::size_t max_size) {
    throw std::length_error("storage::unfilled: " + std::to_string(n) +
                            " entries, more than a list can hold (at most " + std::to_string(max_size) + ")");
}

}  // namespace detail

std::size_t cached_bytes() noexcept {
    const Cache* c = cache();
    return c ? c->cached : 0;
}

void release_cached() noexcept {
    if (Cache* c = cache()) c->release_all();
}

}  // namespace ondrel::storage
