// The per-thread cache of freed value-list buffers (see storage.h).
#include "storage.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>  // its poisoning macros do nothing without AddressSanitizer
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace ondrel::storage {

namespace {

// Alignment of cached-size blocks: one cache line.
constexpr std::size_t kAlign = 64;
// Blocks of at least this size (glibc's default mmap threshold: the page
// rounding costs at most 1/32 of a block) are mapped here, so that going back
// unmaps them and a fresh one comes zeroed; left to malloc, they would raise
// glibc's threshold as they are freed and stay in its heaps. Smaller blocks
// come from the heap, and a list of zeros clears them itself.
constexpr std::size_t kMappedBytes = std::size_t{128} << 10;
// Sizes with no block waiting keep their bucket until they outnumber both
// this and the sizes with blocks waiting (see Cache::sweep_if_due).
constexpr std::size_t kMinSwept = 64;
// The process's bound, as the signed counts below hold it.
constexpr std::int64_t kBound = static_cast<std::int64_t>(kMaxCachedBytes);
// No block may be larger than the largest ptrdiff_t (the difference of two
// pointers into it would overflow); a smaller one that the system cannot
// serve comes back null, and acquire throws std::bad_alloc.
constexpr std::size_t kMaxBlockBytes = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

// The bytes waiting in the caches of all threads together, never above
// kBound: raised before a block is kept, lowered as one leaves (relaxed).
std::atomic<std::int64_t> g_cached{0};

// Raises g_cached by `bytes` unless that would pass the bound.
bool reserve_cached(std::int64_t bytes) noexcept {
    std::int64_t now = g_cached.load(std::memory_order_relaxed);
    do {
        if (now + bytes > kBound) return false;
    } while (!g_cached.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

// The record of a thread that allocates blocks, shared by its cache and by
// every block it allocated, so that a block freed after the thread ended
// still finds it: the bytes of its blocks in use, lowered by whichever
// thread frees one (a plain count, in relaxed order).
struct Owner {
    std::atomic<std::int64_t> in_use{0};
};

#if __has_feature(address_sanitizer) || defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every block comes from its allocator, whose leak
// check tracks it (it reads no mapping of ours).
constexpr bool kMaps = false;
#else
constexpr bool kMaps = true;
#endif
bool mapped(std::size_t bytes) noexcept { return kMaps && bytes >= kMappedBytes; }

// A block of `bytes` bytes, whole lines, mapped for its caller alone; null
// when the system has no room.
void* system_map(std::size_t bytes) noexcept {
    if (!kMaps) return std::aligned_alloc(kAlign, bytes);
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}
void system_unmap(void* block, std::size_t bytes) noexcept { kMaps ? (void)munmap(block, bytes) : std::free(block); }

// The line at the start of every cached-size block, in front of the caller's
// bytes. While the block is in use only the owner and the flag are readable,
// and while it waits in a cache the link too (LeakSanitizer follows no pointer
// in poisoned memory, and the waiting blocks are reachable only through it).
struct alignas(kAlign) Header {
    std::shared_ptr<Owner> owner;  // null for a block allocated on a thread whose cache had ended
    bool fresh;                    // see storage::fresh()
    void* next;                    // while the block waits in a cache: the next waiting block of its size
};
static_assert(sizeof(Header) == kAlign, "the header keeps the block's alignment");

Header* header_of(const void* p) noexcept { return static_cast<Header*>(const_cast<void*>(p)) - 1; }

std::size_t readable(Header* h) noexcept {
    return static_cast<std::size_t>(reinterpret_cast<char*>(&h->next) - reinterpret_cast<char*>(h));
}

std::size_t whole_lines(std::size_t bytes) noexcept { return (bytes + kAlign - 1) / kAlign * kAlign; }
// The header and the caller's bytes.
std::size_t block_bytes(std::size_t bytes) noexcept { return sizeof(Header) + whole_lines(bytes); }

// A cached-size block from the system, its header naming `owner`. The header
// and the rounding must not wrap a size near SIZE_MAX around to a tiny block.
void* system_acquire(std::size_t bytes, std::shared_ptr<Owner> owner) {
    if (bytes > kMaxBlockBytes - sizeof(Header) - kAlign) throw std::bad_alloc();
    void* block = mapped(bytes) ? system_map(block_bytes(bytes)) : std::aligned_alloc(kAlign, block_bytes(bytes));
    if (!block) throw std::bad_alloc();
    Header* h = ::new (block) Header{std::move(owner), mapped(bytes), nullptr};
    ASAN_POISON_MEMORY_REGION(&h->next, sizeof(Header) - readable(h));
    return h + 1;
}

// Gives a cached-size block back to the system.
void system_release(void* p, std::size_t bytes) noexcept {
    Header* h = header_of(p);
    ASAN_UNPOISON_MEMORY_REGION(h, sizeof(Header) + bytes);
    h->~Header();
    if (mapped(bytes)) return system_unmap(h, block_bytes(bytes));
    std::free(h);
}

// The blocks of one byte count that wait in a cache, a stack linked through
// their headers (keeping one allocates nothing), and what the cache learned
// about that size.
struct Bucket {
    std::size_t bytes = 0;    // the byte count of every block here
    void* top = nullptr;      // the waiting block freed last, or null when none waits
    int given_back = 0;       // blocks of this size that went back to the system for want of room under the
                              // thread's bound and have not been asked for since
    Bucket* older = nullptr;  // neighbours in the cache's list of buckets with blocks waiting, by last use
    Bucket* newer = nullptr;
};

struct Cache;
// The calling thread's cache while it exists, and whether it has ended (a
// block freed by a destructor that runs after it goes straight back to the
// system). Plain values with no destructor, so they stay readable.
thread_local Cache* t_cache = nullptr;
thread_local bool t_cache_gone = false;

struct Cache {
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::unordered_map<std::size_t, Bucket> buckets;  // exact byte count → its bucket (nodes never move)
    Bucket* oldest = nullptr;  // the buckets with blocks waiting, from the least recently used size ...
    Bucket* newest = nullptr;  // ... to the most recently used one
    std::size_t empty = 0;     // buckets with no block waiting
    std::int64_t cached = 0;   // bytes waiting in `buckets`
    std::int64_t peak = 0;     // the most bytes of this thread's blocks in use at once
    std::int64_t learned = 0;  // the bytes the bound grew by: blocks given back for want of room, asked for again

    Cache() { t_cache = this; }
    ~Cache() {
        release_all();
        t_cache = nullptr;
        t_cache_gone = true;
    }

    std::int64_t bound() const noexcept { return std::min(kBound, peak + learned); }

    void unlink(Bucket& b) noexcept {
        (b.older ? b.older->newer : oldest) = b.newer;
        (b.newer ? b.newer->older : newest) = b.older;
        b.older = b.newer = nullptr;
    }
    // Marks b's size as the one used last.
    void touch(Bucket& b) noexcept {
        if (&b == newest) return;
        if (b.top) unlink(b);
        b.older = newest;
        (newest ? newest->newer : oldest) = &b;
        newest = &b;
    }

    // Puts the freed block p on b's stack (g_cached already counts it).
    void push(Bucket& b, void* p) noexcept {
        Header* h = header_of(p);
        ASAN_UNPOISON_MEMORY_REGION(&h->next, sizeof h->next);
        h->fresh = false;
        h->next = b.top;
        empty -= b.top == nullptr;
        touch(b);
        b.top = p;
        cached += static_cast<std::int64_t>(b.bytes);
    }
    // Takes the block freed last off b's stack, which holds one.
    void* pop(Bucket& b) noexcept {
        void* p = b.top;
        Header* h = header_of(p);
        b.top = h->next;
        ASAN_POISON_MEMORY_REGION(&h->next, sizeof h->next);
        cached -= static_cast<std::int64_t>(b.bytes);
        g_cached.fetch_sub(static_cast<std::int64_t>(b.bytes), std::memory_order_relaxed);
        if (!b.top) {
            unlink(b);
            ++empty;
        }
        return p;
    }

    // A waiting block of `bytes` bytes, or null; a request that finds its
    // size given back for want of room raises the bound by one block.
    void* take(std::size_t bytes) noexcept {
        auto it = buckets.find(bytes);
        if (it == buckets.end()) return nullptr;
        Bucket& b = it->second;
        if (b.top) {
            void* p = pop(b);
            if (b.top) touch(b);
            return p;
        }
        if (b.given_back > 0) {
            --b.given_back;
            learned = std::min(kBound, learned + static_cast<std::int64_t>(bytes));
        }
        return nullptr;
    }

    // Keeps the freed block p of `bytes` bytes if the bounds leave room for
    // it, making room from the other sizes first; false when it must go back
    // to the system instead.
    bool keep(void* p, std::size_t bytes) noexcept {
        const std::int64_t n = static_cast<std::int64_t>(bytes), limit = bound();
        // A block larger than the bound cannot fit however much leaves the
        // cache, so it evicts nothing, and teaches nothing.
        if (n > limit) return false;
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
        // Room under both bounds: a block of the least recently used other
        // size goes back, or p itself when only its own size waits. One that
        // goes for want of room under this thread's bound is remembered by its
        // size.
        for (;;) {
            const bool room = cached + n <= limit;
            if (room && reserve_cached(n)) break;
            Bucket* old = oldest == &b ? b.newer : oldest;
            if (!room) ++(old ? old : &b)->given_back;
            if (!old) return false;
            system_release(pop(*old), old->bytes);
        }
        push(b, p);
        return true;
    }

    // Forgets the sizes with no block waiting once they outnumber both
    // kMinSwept and the sizes with blocks waiting, so that changing sizes do
    // not grow the table. Each was emptied or made by one call since the
    // last sweep, which visits at most twice as many: O(1) a call, amortised.
    void sweep_if_due() noexcept {
        if (empty <= std::max(kMinSwept, buckets.size() - empty)) return;
        for (auto it = buckets.begin(); it != buckets.end();) it = it->second.top ? std::next(it) : buckets.erase(it);
        empty = 0;
    }

    void release_all() noexcept {
        for (auto& [bytes, b] : buckets)
            while (b.top) system_release(pop(b), bytes);
        buckets.clear();
        empty = 0;
    }
};

// In a process made by fork(), only the forking thread runs: the caches of
// the other threads are copies that nothing will use or free again, and the
// bytes waiting in them no longer count against the process's bound.
void after_fork_in_child() noexcept { g_cached.store(t_cache ? t_cache->cached : 0, std::memory_order_relaxed); }

[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, after_fork_in_child);

}  // namespace

void* acquire(std::size_t bytes) {
    if (bytes < kMinCachedBytes) {
        void* p = std::malloc(std::max<std::size_t>(bytes, 1));
        if (!p) throw std::bad_alloc();
        return p;
    }
    if (t_cache_gone) return system_acquire(bytes, nullptr);
    thread_local Cache c;  // made on the thread's first cached-size block
    void* p = c.take(bytes);
    if (p) {
        ASAN_UNPOISON_MEMORY_REGION(p, bytes);
    } else {
        p = system_acquire(bytes, c.owner);
    }
    const std::int64_t n = static_cast<std::int64_t>(bytes);
    c.peak = std::max(c.peak, c.owner->in_use.fetch_add(n, std::memory_order_relaxed) + n);
    return p;
}

void release(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kMinCachedBytes) return std::free(p);
    Header* h = header_of(p);
    if (h->owner) h->owner->in_use.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
    if (t_cache && h->owner == t_cache->owner && t_cache->keep(p, bytes)) {
        char* hidden = reinterpret_cast<char*>(&h->next + 1);  // the rest of the line, and the caller's bytes
        ASAN_POISON_MEMORY_REGION(hidden, static_cast<std::size_t>(static_cast<char*>(p) - hidden) + bytes);
        return;
    }
    system_release(p, bytes);
}

void* map(std::size_t bytes) {
    void* p = system_map(whole_lines(std::max<std::size_t>(bytes, 1)));
    if (!p) throw std::bad_alloc();
    return p;
}

void unmap(void* p, std::size_t bytes) noexcept { system_unmap(p, whole_lines(std::max<std::size_t>(bytes, 1))); }

bool fresh(const void* p, std::size_t bytes) noexcept { return mapped(bytes) && header_of(p)->fresh; }

namespace detail {

void throw_list_length(std::size_t n, std::size_t max_size) {
    throw std::length_error("storage::unfilled: " + std::to_string(n) +
                            " entries, more than a list can hold (at most " + std::to_string(max_size) + ")");
}

}  // namespace detail

std::size_t cached_bytes() noexcept { return t_cache ? static_cast<std::size_t>(t_cache->cached) : 0; }

void release_cached() noexcept {
    if (t_cache) t_cache->release_all();
}

}  // namespace ondrel::storage
