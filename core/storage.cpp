// The per-thread cache of freed value-list buffers (see storage.h).
#include "storage.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>  // its poisoning macros do nothing without AddressSanitizer
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace ondrel::storage {

namespace {

// Alignment of cached-size blocks: one cache line.
constexpr std::size_t kAlign = 64;
// Blocks of at least this size (glibc's default mmap threshold: the page
// rounding costs at most 1/32 of a block) are mapped here, so that going back
// unmaps them and a fresh one comes zeroed; left to malloc, they would raise
// glibc's threshold as they are freed and stay in its heaps.
constexpr std::size_t kMappedBytes = std::size_t{128} << 10;
// The sizes a thread's cache keeps blocks of: well above the handful of
// list sizes one training step uses (five in the bench's largest model), and
// few enough that a scan over them is cheap.
constexpr std::size_t kSizes = 64;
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

// A block of `bytes` bytes, whole lines, mapped for its caller alone when
// `map`, else from the heap; null when the system has no room.
void* system_block(std::size_t bytes, bool map) noexcept {
    if (!map) return std::aligned_alloc(kAlign, bytes);
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}
void system_free(void* block, std::size_t bytes, bool map) noexcept {
    map ? (void)munmap(block, bytes) : std::free(block);
}

// The line at the start of every cached-size block, in front of the caller's
// bytes. While the block is in use only the owner and the flag are readable,
// and while it waits in a cache the link too (LeakSanitizer follows no pointer
// in poisoned memory, and the waiting blocks are reachable only through it).
struct alignas(kAlign) Header {
    std::shared_ptr<Owner> owner;  // null for a block allocated on a thread whose cache had ended
    bool fresh;                    // zeroed by the system, and never waited in a cache (see uncleared())
    void* next;                    // while the block waits in a cache: the next waiting block of its size
};
static_assert(sizeof(Header) == kAlign, "the header keeps the block's alignment");

Header* header_of(const void* p) noexcept { return static_cast<Header*>(const_cast<void*>(p)) - 1; }

std::size_t whole_lines(std::size_t bytes) noexcept { return (bytes + kAlign - 1) / kAlign * kAlign; }
// The header and the caller's bytes.
std::size_t block_bytes(std::size_t bytes) noexcept { return sizeof(Header) + whole_lines(bytes); }

// A cached-size block from the system, its header naming `owner`. The header
// and the rounding must not wrap a size near SIZE_MAX around to a tiny block.
void* system_acquire(std::size_t bytes, std::shared_ptr<Owner> owner) {
    if (bytes > kMaxBlockBytes - sizeof(Header) - kAlign) throw std::bad_alloc();
    void* block = system_block(block_bytes(bytes), mapped(bytes));
    if (!block) throw std::bad_alloc();
    Header* h = ::new (block) Header{std::move(owner), mapped(bytes), nullptr};
    char* link = reinterpret_cast<char*>(&h->next);  // and the rest of the line
    ASAN_POISON_MEMORY_REGION(link, static_cast<std::size_t>(reinterpret_cast<char*>(h + 1) - link));
    return h + 1;
}

// Gives a cached-size block back to the system.
void system_release(void* p, std::size_t bytes) noexcept {
    Header* h = header_of(p);
    ASAN_UNPOISON_MEMORY_REGION(h, sizeof(Header) + bytes);
    h->~Header();
    system_free(h, block_bytes(bytes), mapped(bytes));
}

// One byte count's place in a cache: its waiting blocks, a stack linked
// through their headers (keeping one allocates nothing), and what the cache
// learned about that size.
struct Size {
    std::size_t bytes = 0;   // the byte count of every block here; 0 while the place is free
    void* top = nullptr;     // the waiting block freed last, or null when none waits
    std::uint64_t used = 0;  // the cache's clock when the size was last asked for or kept
    int given_back = 0;      // blocks of this size that went back to the system for want of room under the
                             // thread's bound and have not been asked for since
};

struct Cache;
// The calling thread's cache while it exists, and whether it has ended (a
// block freed by a destructor that runs after it goes straight back to the
// system). Plain values with no destructor, so they stay readable.
thread_local Cache* t_cache = nullptr;
thread_local bool t_cache_gone = false;

struct Cache {
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    Size sizes[kSizes];        // the sizes used last: the first `held` places, in no order
    std::size_t held = 0;      // places taken: a scan finds a loop's few sizes in as many steps
    std::uint64_t clock = 0;   // counts the uses of sizes, for Size::used
    std::int64_t cached = 0;   // bytes waiting in `sizes`
    std::int64_t peak = 0;     // the most bytes of this thread's blocks in use at once
    std::int64_t learned = 0;  // the bytes the bound grew by: blocks given back for want of room, asked for again

    Cache() { t_cache = this; }
    ~Cache() {
        release_all();
        t_cache = nullptr;
        t_cache_gone = true;
    }

    std::int64_t bound() const noexcept { return std::min(kBound, peak + learned); }

    Size* find(std::size_t bytes) noexcept {
        for (Size* s = sizes; s != sizes + held; ++s)
            if (s->bytes == bytes) return s;
        return nullptr;
    }
    // The size used least recently of those with blocks waiting, but for
    // `other`; null when no other has.
    Size* oldest_waiting(const Size* other) noexcept {
        Size* oldest = nullptr;
        for (Size* s = sizes; s != sizes + held; ++s)
            if (s->top && s != other && (!oldest || s->used < oldest->used)) oldest = s;
        return oldest;
    }

    // Puts the freed block p on s's stack (g_cached already counts it),
    // poisoned from behind the link to the end of the caller's bytes.
    void push(Size& s, void* p) noexcept {
        Header* h = header_of(p);
        char* hidden = reinterpret_cast<char*>(&h->next + 1);
        ASAN_UNPOISON_MEMORY_REGION(&h->next, sizeof h->next);
        ASAN_POISON_MEMORY_REGION(hidden, static_cast<std::size_t>(static_cast<char*>(p) - hidden) + s.bytes);
        h->fresh = false;
        h->next = s.top;
        s.top = p;
        s.used = ++clock;
        cached += static_cast<std::int64_t>(s.bytes);
    }
    // Takes the block freed last off s's stack, which holds one.
    void* pop(Size& s) noexcept {
        void* p = s.top;
        Header* h = header_of(p);
        s.top = h->next;
        ASAN_POISON_MEMORY_REGION(&h->next, sizeof h->next);
        ASAN_UNPOISON_MEMORY_REGION(p, s.bytes);
        cached -= static_cast<std::int64_t>(s.bytes);
        g_cached.fetch_sub(static_cast<std::int64_t>(s.bytes), std::memory_order_relaxed);
        return p;
    }
    // Gives every block of s back to the system and frees its place.
    void clear(Size& s) noexcept {
        while (s.top) system_release(pop(s), s.bytes);
        s = Size{};
    }

    // A waiting block of `bytes` bytes, or null; a request that finds its
    // size given back for want of room raises the bound by one block.
    void* take(std::size_t bytes) noexcept {
        Size* s = find(bytes);
        if (!s) return nullptr;
        s->used = ++clock;
        if (s->top) return pop(*s);
        if (s->given_back > 0) {
            --s->given_back;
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
        Size* s = find(bytes);
        if (!s) {  // a new size takes a free place, or that of the size used least recently
            s = held < kSizes
                    ? &sizes[held++]
                    : std::min_element(sizes, sizes + kSizes, [](auto& a, auto& b) { return a.used < b.used; });
            clear(*s);
            s->bytes = bytes;
        }
        // Room under both bounds: a block of the least recently used other
        // size goes back, or p itself when only its own size waits. One that
        // goes for want of room under this thread's bound is remembered by its
        // size.
        for (;;) {
            const bool room = cached + n <= limit;
            if (room && reserve_cached(n)) break;
            Size* old = oldest_waiting(s);
            if (!room) ++(old ? old : s)->given_back;
            if (!old) return false;
            system_release(pop(*old), old->bytes);
        }
        push(*s, p);
        return true;
    }

    void release_all() noexcept {
        for (Size& s : sizes) clear(s);
        held = 0;
    }
};

// In a process made by fork(), only the forking thread runs: the caches of
// the other threads are copies that nothing will use or free again, and the
// bytes waiting in them no longer count against the process's bound.
[[maybe_unused]] const int g_fork_handler =
    pthread_atfork(nullptr, nullptr, [] { g_cached.store(t_cache ? t_cache->cached : 0, std::memory_order_relaxed); });

}  // namespace

void* acquire(std::size_t bytes) {
    if (bytes < kMinCachedBytes) return ::operator new(bytes);
    if (t_cache_gone) return system_acquire(bytes, nullptr);
    thread_local Cache c;  // made on the thread's first cached-size block
    void* p = c.take(bytes);
    if (!p) p = system_acquire(bytes, c.owner);
    const std::int64_t n = static_cast<std::int64_t>(bytes);
    c.peak = std::max(c.peak, c.owner->in_use.fetch_add(n, std::memory_order_relaxed) + n);
    return p;
}

void release(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kMinCachedBytes) return ::operator delete(p);
    Header* h = header_of(p);
    if (h->owner) h->owner->in_use.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
    if (!(t_cache && h->owner == t_cache->owner && t_cache->keep(p, bytes))) system_release(p, bytes);
}

void* map(std::size_t bytes) {
    void* p = system_block(whole_lines(std::max<std::size_t>(bytes, 1)), kMaps);
    if (!p) throw std::bad_alloc();
    return p;
}

void unmap(void* p, std::size_t bytes) noexcept { system_free(p, whole_lines(std::max<std::size_t>(bytes, 1)), kMaps); }

std::vector<double, Allocator<double>> uncleared(std::size_t n, bool& zero) {
    std::vector<double, Allocator<double>> list = unfilled<double>(n);
    zero = list.empty() || (mapped(n * sizeof(double)) && header_of(list.data())->fresh);
    return list;
}

void clear_entries(std::vector<double, Allocator<double>>& list) noexcept {
    if (!list.empty()) std::memset(list.data(), 0, list.size() * sizeof(double));
}

std::size_t cached_bytes() noexcept { return t_cache ? static_cast<std::size_t>(t_cache->cached) : 0; }

void release_cached() noexcept {
    if (t_cache) t_cache->release_all();
}

}  // namespace ondrel::storage
