// The per-thread cache of freed value-list buffers. See storage.h for what it
// keeps, its bounds and its life.
#include "storage.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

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
// Sizes with no block waiting keep their bucket until they outnumber both
// this and the sizes with blocks waiting (see Cache::sweep_if_due).
constexpr std::size_t kMinSwept = 64;

// No block may be larger than the largest ptrdiff_t: the difference of two
// pointers into it would overflow. A smaller size that the system cannot
// serve comes back as a null pointer, and acquire throws std::bad_alloc.
// (AddressSanitizer's allocator ends the process instead, on a size beyond
// its own largest or on memory it cannot map, unless allocator_may_return_null
// is set, as the sanitizer job sets it: this library reports a failed
// allocation as any other, and the tests check that it does.)
constexpr std::size_t kMaxBlockBytes = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

// The bytes waiting in the caches of all threads together; never above
// kMaxCachedBytes. Raised by a thread before it keeps a block, lowered when a
// block leaves its cache. A plain count, so relaxed order suffices.
std::atomic<std::size_t> g_cached{0};

// Raises g_cached by `bytes` unless that would pass the bound.
bool reserve_cached(std::size_t bytes) noexcept {
    std::size_t now = g_cached.load(std::memory_order_relaxed);
    do {
        if (bytes > kMaxCachedBytes - now) return false;
    } while (!g_cached.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void unreserve_cached(std::size_t bytes) noexcept { g_cached.fetch_sub(bytes, std::memory_order_relaxed); }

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

// The line in front of every cached-size block. The caller's bytes start one
// line further on, so they stay 64-byte aligned.
struct alignas(kAlign) Header {
    Owner* owner;  // null for a block allocated on a thread that had no cache (it counts for no one)
    void* base;    // what the system allocator returned: the block's start, at most one line before this
    void* next;    // while the block waits in a cache: the next waiting block of its size, or null
};
static_assert(sizeof(Header) == kAlign, "the header keeps the block's alignment");

Header* header_of(void* p) noexcept { return static_cast<Header*>(p) - 1; }

// While a block is in use, everything in front of the caller's bytes is
// poisoned but the owner's address, which LeakSanitizer must read (storage.h).
void poison_front(Header* h) noexcept {
    ONDREL_POISON(h->base, static_cast<std::size_t>(reinterpret_cast<char*>(h) - static_cast<char*>(h->base)));
    ONDREL_POISON(&h->base, sizeof(Header) - sizeof(Owner*));
}

void* system_acquire_small(std::size_t bytes, bool zeroed) {
    const std::size_t n = std::max<std::size_t>(bytes, 1);
    void* p = zeroed ? std::calloc(1, n) : std::malloc(n);
    if (!p) throw std::bad_alloc();
    return p;
}

// A cached-size block from the system, its header naming `owner`; zeroed
// asks for its bytes cleared, which calloc does for nothing on memory the
// kernel maps fresh. The system allocator aligns less than a line, so the
// block has one line less a byte more, and the header starts at the first
// line boundary in it.
void* system_acquire(std::size_t bytes, Owner* owner, bool zeroed) {
    // The header, the alignment and the rounding up to whole lines must not
    // take a block past the largest size (near the largest size_t it would
    // wrap to a tiny block).
    if (bytes > kMaxBlockBytes - sizeof(Header) - 2 * (kAlign - 1)) throw std::bad_alloc();
    const std::size_t total = (kAlign - 1) + sizeof(Header) + (bytes + kAlign - 1) / kAlign * kAlign;
    void* base = zeroed ? std::calloc(1, total) : std::malloc(total);
    if (!base) throw std::bad_alloc();
    const std::uintptr_t line = (reinterpret_cast<std::uintptr_t>(base) + kAlign - 1) / kAlign * kAlign;
    Header* h = ::new (reinterpret_cast<void*>(line)) Header{owner, base, nullptr};
    poison_front(h);
    return h + 1;
}

// Gives a cached-size block back to the system.
void system_release(void* p, std::size_t bytes) noexcept {
    Header* h = header_of(p);
    ONDREL_UNPOISON(h, sizeof(Header));
    void* base = h->base;
    ONDREL_UNPOISON(base, static_cast<std::size_t>(static_cast<char*>(p) - static_cast<char*>(base)) + bytes);
    std::free(base);
}

// The blocks of one byte count that wait in a cache, and what the cache
// learned about that size. The waiting blocks form a stack linked through
// their headers, so keeping one allocates nothing.
struct Bucket {
    std::size_t bytes = 0;       // the byte count of every block here
    void* top = nullptr;         // the waiting block freed last, or null when none waits
    std::size_t given_back = 0;  // blocks of this size that went back to the system for want of room under the
                                 // thread's bound and have not been asked for since
    Bucket* older = nullptr;     // neighbours in the cache's list of buckets with blocks waiting, by last use
    Bucket* newer = nullptr;

    bool empty() const noexcept { return top == nullptr; }
    void push(void* p) noexcept {
        Header* h = header_of(p);
        ONDREL_UNPOISON(&h->next, sizeof h->next);  // release() poisons the whole block after this
        h->next = top;
        top = p;
    }
    void* pop() noexcept {
        void* p = top;
        Header* h = header_of(p);
        ONDREL_UNPOISON(&h->next, sizeof h->next);
        top = h->next;
        ONDREL_POISON(&h->next, sizeof h->next);
        return p;
    }
};

struct Cache {
    Owner* owner = new (std::nothrow) Owner;          // null when even that failed: the thread then caches nothing
    std::unordered_map<std::size_t, Bucket> buckets;  // exact byte count → its bucket (nodes never move)
    Bucket* oldest = nullptr;  // the buckets with blocks waiting, from the least recently used size ...
    Bucket* newest = nullptr;  // ... to the most recently used one
    std::size_t empty = 0;     // buckets with no block waiting
    std::size_t cached = 0;    // bytes waiting in `buckets`
    std::size_t live = 0;      // bytes of this thread's cached-size blocks in use, and of those freed
                               // elsewhere that the owner record has not handed over yet
    std::size_t peak = 0;      // the most `live` has been
    std::size_t learned = 0;   // the bytes the bound grew by: blocks given back for want of room, asked for again

    Cache();
    ~Cache();

    std::size_t bound() const noexcept { return std::min(kMaxCachedBytes, peak + learned); }

    void unlink(Bucket& b) noexcept {
        (b.older ? b.older->newer : oldest) = b.newer;
        (b.newer ? b.newer->older : newest) = b.older;
        b.older = b.newer = nullptr;
    }
    void link_newest(Bucket& b) noexcept {
        b.older = newest;
        (newest ? newest->newer : oldest) = &b;
        newest = &b;
    }
    // Marks b's size as the one used last.
    void touch(Bucket& b) noexcept {
        if (&b == newest) return;
        unlink(b);
        link_newest(b);
    }

    // A waiting block of `bytes` bytes, or null; a request that finds its
    // size given back for want of room raises the bound by one block.
    void* take(std::size_t bytes) noexcept {
        auto it = buckets.find(bytes);
        if (it == buckets.end()) return nullptr;
        Bucket& b = it->second;
        if (b.empty()) {
            if (b.given_back > 0) {
                --b.given_back;
                learned = std::min(kMaxCachedBytes, learned + bytes);
            }
            return nullptr;
        }
        void* p = b.pop();
        cached -= bytes;
        unreserve_cached(bytes);
        if (b.empty()) {
            unlink(b);
            ++empty;
        } else {
            touch(b);
        }
        return p;
    }

    // Gives back to the system one block of the least recently used size
    // other than `keep`'s; false when there is none. `for_room` says it goes
    // for want of room under this thread's bound, which the size remembers.
    bool evict_one(const Bucket& keep, bool for_room) noexcept {
        Bucket* b = oldest == &keep ? keep.newer : oldest;
        if (!b) return false;
        void* p = b->pop();
        system_release(p, b->bytes);
        cached -= b->bytes;
        unreserve_cached(b->bytes);
        if (for_room) ++b->given_back;
        if (b->empty()) {
            unlink(*b);
            ++empty;
        }
        return true;
    }

    // Keeps the freed block p of `bytes` bytes if the bounds leave room for
    // it, making room from the other sizes first; false when it must go back
    // to the system instead. Either way p is no longer in use.
    bool keep(void* p, std::size_t bytes) noexcept {
        const std::size_t limit = bound();
        // A block larger than the bound cannot fit however much leaves the
        // cache, so it evicts nothing, and teaches nothing.
        if (bytes > limit) return false;
        auto it = buckets.find(bytes);
        if (it == buckets.end()) {
            sweep_if_due();
            try {
                it = buckets.try_emplace(bytes).first;
            } catch (...) {  // no room for the bookkeeping: the block goes back instead
                return false;
            }
            it->second.bytes = bytes;
            ++empty;
        }
        Bucket& b = it->second;
        bool room = true;
        while (room && cached + bytes > limit) room = evict_one(b, true);
        if (!room) ++b.given_back;  // only blocks of its own size are waiting
        while (room && !reserve_cached(bytes)) room = evict_one(b, false);
        if (!room) return false;
        if (b.empty()) {
            --empty;
            link_newest(b);
        } else {
            touch(b);
        }
        b.push(p);
        cached += bytes;
        return true;
    }

    // Forgets the sizes with no block waiting once they outnumber both
    // kMinSwept and the sizes with blocks waiting, so that a program whose
    // sizes keep changing does not grow the table. Each of them was emptied
    // or made by one call since the last sweep, and the sweep visits at most
    // twice as many buckets as there are of them: O(1) a call, amortised.
    void sweep_if_due() noexcept {
        if (empty <= std::max(kMinSwept, buckets.size() - empty)) return;
        for (auto it = buckets.begin(); it != buckets.end();)
            it = it->second.empty() ? buckets.erase(it) : std::next(it);
        empty = 0;
    }

    void release_all() noexcept {
        for (auto& [bytes, b] : buckets)
            while (!b.empty()) system_release(b.pop(), bytes);
        unreserve_cached(cached);
        cached = 0;
        buckets.clear();
        oldest = newest = nullptr;
        empty = 0;
    }
};

// Set when the calling thread's cache has been destroyed (thread exit): a
// buffer freed after that, by a destructor that runs later, goes straight
// back to the system. A plain bool needs no destructor, so it stays readable.
thread_local bool t_cache_gone = false;
// The calling thread's cache while it exists, for the fork handler below.
thread_local Cache* t_cache = nullptr;

Cache::Cache() { t_cache = this; }

Cache::~Cache() {
    release_all();
    t_cache_gone = true;
    t_cache = nullptr;
    if (owner) owner->leave(live);
}

// The calling thread's cache, or null once it is gone or when it could not
// get its owner record.
Cache* cache() noexcept {
    if (t_cache_gone) return nullptr;
    thread_local Cache c;
    return c.owner ? &c : nullptr;
}

// In a process made by fork(), only the forking thread runs: the caches of
// the other threads are copies that nothing will use or free again, and the
// bytes waiting in them no longer count against the process's bound.
void after_fork_in_child() noexcept { g_cached.store(t_cache ? t_cache->cached : 0, std::memory_order_relaxed); }

[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, after_fork_in_child);

// A block for acquire() and acquire_for_zeros(): from the calling thread's
// cache when one of the size waits there (`zero` then clear), else fresh
// from the system, zeroed when asked (`zero` then set).
void* take_block(std::size_t bytes, bool zeroed, bool& zero) {
    zero = zeroed;
    if (bytes < kMinCachedBytes) return system_acquire_small(bytes, zeroed);
    Cache* c = cache();
    if (!c) return system_acquire(bytes, nullptr, zeroed);
    void* p = c->take(bytes);
    if (p) {
        Header* h = header_of(p);
        ONDREL_UNPOISON(&h->owner, sizeof(Owner*));  // the rest of the front stays poisoned
        ONDREL_UNPOISON(p, bytes);
        zero = false;
    } else {
        p = system_acquire(bytes, c->owner, zeroed);
    }
    c->live += bytes - c->owner->take_returned();
    c->peak = std::max(c->peak, c->live);
    return p;
}

}  // namespace

void* acquire(std::size_t bytes) {
    bool zero = false;
    return take_block(bytes, false, zero);
}

void* acquire_for_zeros(std::size_t bytes, bool& zero) { return take_block(bytes, true, zero); }

void release(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kMinCachedBytes) {
        std::free(p);
        return;
    }
    Header* h = header_of(p);
    Owner* owner = h->owner;
    Cache* c = cache();
    if (!c || owner != c->owner) {  // another thread's block, or no cache here any more
        if (owner) owner->give_back(bytes);
        system_release(p, bytes);
        return;
    }
    c->live -= bytes;
    if (!c->keep(p, bytes)) {
        system_release(p, bytes);
        return;
    }
    ONDREL_POISON(h, sizeof(Header) + bytes);
}

namespace detail {

void throw_list_length(const char* what, std::size_t n, std::size_t max_size) {
    throw std::length_error(std::string(what) + ": " + std::to_string(n) +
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
