// Storage for the tensors' value lists: a per-thread cache of freed buffers.
//
// A training loop builds the same graph in every step: the same shapes, so
// the same buffer sizes, allocated during the forward step and freed when the
// step's graph is dropped. Left to the system allocator, the large ones are
// handed back to the kernel at the end of one step (glibc unmaps blocks above
// its mmap threshold and trims the top of its heap) and faulted in and zeroed
// again in the next: a quarter of a medium-sized step. This cache keeps freed
// buffers instead and hands each one to the next request of the same byte
// count, so after the first steps a loop no longer touches the kernel.
//
// Which buffers. Only blocks of at least kMinCachedBytes: below that the
// system allocator already reuses freed blocks in user space, without
// faults. Each cached block has exactly the byte count it was allocated
// with, so a reused buffer is never larger than asked for.
//
// Bound, per thread. A thread's cache holds at most min(kMaxCachedBytes,
// peak + learned): peak is the most bytes of the cached-size buffers this
// thread allocated that have ever been in use at once, whichever threads
// freed them; learned is the bytes of the blocks that it gave back to the
// system for want of room under that bound and was then asked for again.
// The peak alone can fall short of one step: a block that is in use only
// while few others are (the list a new tensor's data replaces, say) waits in
// the cache while the step's largest graph is in use, so the cache must hold
// it beside all the blocks of that graph. Each time such a block is asked
// for again the bound grows by it, so after a step or two a loop keeps every
// buffer one step uses, whatever its sizes and the order of its frees; a
// program whose sizes never come again (a loader's batches of every length)
// learns nothing, and a program that once made a huge graph keeps no more
// than that graph and what it has asked for again since. A freed block
// larger than the bound goes straight back to the system. When another freed
// block does not fit, blocks of the sizes used least recently leave the
// cache first (one freed or asked for now is the likeliest to come again),
// and if it still does not fit it goes back to the system.
//
// Bound, per process. The caches of all threads together hold at most
// kMaxCachedBytes, however many threads there are: one atomic count of the
// bytes waiting in every cache, which a thread raises before it keeps a block
// and lowers when one leaves its cache. A block that would take the count past
// the bound first pushes out the releasing thread's own blocks of other sizes
// (no thread touches another's cache), and if that is not enough it goes back
// to the system. So threads that once made large graphs and now sit idle keep
// at most that much between them, and a thread that starts when they are full
// caches nothing until some of it is freed (release_cached(), or their end).
// A process made by fork() starts with the count of its one thread's cache.
//
// Threads. Each thread has its own cache, with no lock and no thread of its
// own. Every cached-size block carries, in one cache line in front of the
// caller's bytes, the identity of the thread that allocated it (its owner),
// and counts as in use for that thread until it is freed, on whichever
// thread. The rule: a block freed on its owner's thread may wait in that
// thread's cache; a block freed on any other thread goes back to the system
// and joins no cache, and its bytes come off the owner's count (through one
// atomic counter per thread, which the owner reads when it next allocates).
// So a loader thread whose batches are dropped by the training thread keeps
// only what it had in use at once, and neither thread caches the other's
// buffers. A thread's cache returns every block to the system when the
// thread ends (for the main thread: at process exit, which is when an
// extension module goes away); the owner identity outlives the thread until
// the last of its blocks still in use elsewhere has been freed.
// release_cached() empties the calling thread's cache at once.
//
// Cost. Acquiring and releasing are O(1): a hash lookup, a list of the sizes
// by their last use, and one atomic operation on the process's count. Sizes
// with no block waiting keep their place in the table until they outnumber
// both 64 and the sizes with blocks waiting; one pass then forgets them all,
// so the pass is paid for by the calls that emptied them.
//
// Zeros. Memory fresh from the system is zero already: acquire_for_zeros()
// takes it through calloc, which leaves the pages the kernel maps fresh
// untouched, and says whether the caller still has to clear the block (one
// reused from the cache). A list of zeros of any size thus touches only the
// pages it writes, and a record that needs two such lists can hold both
// before it writes either (see uncleared()).
//
// Sanitizers. Under AddressSanitizer every cached block is poisoned while it
// waits, so a read or write through a stale pointer into a cached buffer is
// reported as a use after free; and the owner's line in front of a block is
// poisoned while the block is in use, so a write just before a list's first
// entry is reported instead of overwriting the owner. Only the line's first
// word, the owner's address, stays readable: once the owner's thread has
// ended, its record is reachable through its blocks alone, and
// LeakSanitizer follows no pointer it finds in poisoned memory.
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace ondrel::storage {

// Blocks below this size go straight to the system allocator, whose own free
// lists serve them without page faults: one page.
constexpr std::size_t kMinCachedBytes = 4096;

// Hard cap on the bytes that the caches of all threads hold together (and so
// on any one thread's cache), whatever their working sets.
constexpr std::size_t kMaxCachedBytes = std::size_t{256} << 20;

// A block of `bytes` bytes, 64-byte aligned when cached-size (a cache line:
// a 512-bit vector load never straddles two lines), with one line more in
// front for the owner. Throws std::bad_alloc.
void* acquire(std::size_t bytes);

// The same, for a list of zeros: a block fresh from the system comes zeroed
// (through calloc, which costs nothing for pages the kernel maps fresh) and
// sets `zero`; one reused from the cache comes as it was left and clears
// `zero`, for the caller to clear. Throws std::bad_alloc.
void* acquire_for_zeros(std::size_t bytes, bool& zero);

// Gives back a block from acquire() or acquire_for_zeros() with the same
// byte count.
void release(void* p, std::size_t bytes) noexcept;

// Bytes the calling thread's cache holds now.
std::size_t cached_bytes() noexcept;

// Returns every block of the calling thread's cache to the system.
void release_cached() noexcept;

// The tag that asks for a list entry, or a tensor's whole data list, to be
// left unset; see unfilled().
struct Unfilled {};

// The allocator of Tensor::Values. Memory comes from the cache above. Every
// construction is the standard one, so `Values(n)` and `resize(n)` give
// zeros (value-initialisation, which the compiler turns into one block
// clear), except the one this allocator adds: an element constructed from
// the Unfilled tag is left unset (default-initialisation).
template <class T>
class Allocator {
public:
    static_assert(std::is_trivially_destructible_v<T>, "cached storage holds plain values");
    using value_type = T;
    // Every allocator frees what any other one allocated; the one-shot
    // request below changes only where an allocation comes from.
    using is_always_equal = std::true_type;

    Allocator() noexcept = default;
    // An allocator whose first allocation comes from acquire_for_zeros(),
    // which sets *zero (see uncleared()); its later ones, as any other's.
    explicit Allocator(bool* zero) noexcept : zero_(zero) {}
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}

    // A copied list takes a plain allocator: the request is for one
    // allocation only.
    Allocator select_on_container_copy_construction() const noexcept { return {}; }

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        if (bool* zero = std::exchange(zero_, nullptr)) return static_cast<T*>(acquire_for_zeros(n * sizeof(T), *zero));
        return static_cast<T*>(acquire(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { release(p, n * sizeof(T)); }

    template <class U>
    void construct(U* p, Unfilled) noexcept {
        ::new (static_cast<void*>(p)) U;
    }

    template <class U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const Allocator<U>&) const noexcept {
        return false;
    }

private:
    // Where the first allocation reports whether its block came zeroed; null
    // for a plain allocator and once that allocation is made. Written only
    // by the constructor and allocate().
    bool* zero_ = nullptr;
};

namespace detail {

// Throws the std::length_error of unfilled() and uncleared() (`what` names
// which); out of line, so that they stay small enough to inline.
[[noreturn]] void throw_list_length(const char* what, std::size_t n, std::size_t max_size);

// The i-th of a run of Unfilled tags: a random-access iterator, so that a
// list's range constructor learns the run's length at once and constructs
// each entry from a tag.
struct UnfilledTags {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Unfilled;
    using difference_type = std::ptrdiff_t;
    using pointer = const Unfilled*;
    using reference = Unfilled;

    std::ptrdiff_t i;

    Unfilled operator*() const noexcept { return {}; }
    Unfilled operator[](std::ptrdiff_t) const noexcept { return {}; }
    UnfilledTags& operator++() noexcept { return ++i, *this; }
    UnfilledTags operator++(int) noexcept { return {i++}; }
    UnfilledTags& operator--() noexcept { return --i, *this; }
    UnfilledTags operator--(int) noexcept { return {i--}; }
    UnfilledTags& operator+=(std::ptrdiff_t d) noexcept { return i += d, *this; }
    UnfilledTags& operator-=(std::ptrdiff_t d) noexcept { return i -= d, *this; }
    friend UnfilledTags operator+(UnfilledTags a, std::ptrdiff_t d) noexcept { return {a.i + d}; }
    friend UnfilledTags operator+(std::ptrdiff_t d, UnfilledTags a) noexcept { return {a.i + d}; }
    friend UnfilledTags operator-(UnfilledTags a, std::ptrdiff_t d) noexcept { return {a.i - d}; }
    friend std::ptrdiff_t operator-(UnfilledTags a, UnfilledTags b) noexcept { return a.i - b.i; }
    friend bool operator==(UnfilledTags a, UnfilledTags b) noexcept { return a.i == b.i; }
    friend bool operator!=(UnfilledTags a, UnfilledTags b) noexcept { return a.i != b.i; }
    friend bool operator<(UnfilledTags a, UnfilledTags b) noexcept { return a.i < b.i; }
    friend bool operator>(UnfilledTags a, UnfilledTags b) noexcept { return a.i > b.i; }
    friend bool operator<=(UnfilledTags a, UnfilledTags b) noexcept { return a.i <= b.i; }
    friend bool operator>=(UnfilledTags a, UnfilledTags b) noexcept { return a.i >= b.i; }
};

}  // namespace detail

// A list of n entries left unset: the one way to size a list without a fill,
// for code that writes every entry before it reads one (Tensor::unfilled).
// The entries are constructed from the Unfilled tag, which does nothing, so
// the list costs its allocation and no per-entry work. Throws as the list's
// own sizing does (std::length_error past max_size(), std::bad_alloc).
template <class T>
std::vector<T, Allocator<T>> unfilled(std::size_t n) {
    using List = std::vector<T, Allocator<T>>;
    if (n > List().max_size()) detail::throw_list_length("storage::unfilled", n, List().max_size());
    return List(detail::UnfilledTags{0}, detail::UnfilledTags{static_cast<std::ptrdiff_t>(n)});
}

// A list of n entries that are to be zeros, not yet cleared: `zero` comes
// back set when they are zeros already (memory fresh from the system, not
// written at all), clear when the caller must clear_entries() the list
// before anything reads it (a buffer reused from the cache, as it was left).
// A record that needs several lists of zeros takes them all first and clears
// them after, so that one it cannot get fails before any is written. Throws
// as unfilled() does.
template <class T>
std::vector<T, Allocator<T>> uncleared(std::size_t n, bool& zero) {
    static_assert(std::is_arithmetic_v<T>, "a zero of T is all bits clear");
    using List = std::vector<T, Allocator<T>>;
    zero = true;                // no entries: nothing to clear
    if (n == 0) return List();  // no allocation, which would have taken the request
    if (n > List().max_size()) detail::throw_list_length("storage::uncleared", n, List().max_size());
    return List(detail::UnfilledTags{0}, detail::UnfilledTags{static_cast<std::ptrdiff_t>(n)}, Allocator<T>(&zero));
}

// Sets every entry of `list` to zero (all bits clear: +0.0 for a double) in
// one block clear.
template <class T>
void clear_entries(std::vector<T, Allocator<T>>& list) noexcept {
    static_assert(std::is_arithmetic_v<T>, "a zero of T is all bits clear");
    if (!list.empty()) std::memset(list.data(), 0, list.size() * sizeof(T));
}

}  // namespace ondrel::storage
