// Storage for the tensors' value lists: a per-thread cache of freed buffers.
// A training loop allocates the same sizes in every step; handed each freed
// buffer to the next request of its byte count, a step no longer faults its
// lists in and zeroes them again (a quarter of a medium-sized step).
//
// What it keeps: freed blocks of at least kMinCachedBytes, by their exact
// byte count, of the 64 sizes the thread used last.
// - A thread's cache holds at most min(kMaxCachedBytes, peak + learned):
//   `peak` is the most bytes of its blocks ever in use at once, whichever
//   thread freed them; `learned` the bytes of the blocks it gave back for
//   want of room under that bound and was then asked for again (a list in
//   use only while little else is must wait beside the step's largest
//   graph). So a loop keeps every buffer one step uses.
// - The caches of all threads together hold at most kMaxCachedBytes.
// - A freed block that does not fit pushes out the blocks of the sizes used
//   least recently, or goes back to the system; so does a new size the
//   blocks of the size it replaces. From 128 KiB blocks are mapped for the
//   cache alone, so going back unmaps them.
//
// Threads. A block freed on the thread that allocated it may wait in that
// thread's cache; freed on any other it goes back to the system. A cache
// gives back every block when its thread ends, and at once on
// release_cached(). In a process made by fork(), only the forking thread's
// cache counts against the bound. acquire() and release() take a bounded
// number of steps.
//
// Sanitizers. Under AddressSanitizer a waiting block is poisoned, and so is
// the line in front of a block in use, but for the owner and the link to the
// next waiting block, which LeakSanitizer follows.
#pragma once

#include <cstddef>
#include <iterator>
#include <new>
#include <type_traits>
#include <vector>

namespace ondrel::storage {

// Blocks below this size go straight to the system allocator, whose own free
// lists serve them without page faults: one page.
constexpr std::size_t kMinCachedBytes = 4096;

// The bytes that the caches of all threads may hold together.
constexpr std::size_t kMaxCachedBytes = std::size_t{256} << 20;

// A block of `bytes` bytes, 64-byte aligned when of a cached size (a cache
// line: a 512-bit vector load never straddles two lines). Throws
// std::bad_alloc.
void* acquire(std::size_t bytes);

// Gives back a block from acquire() with the same byte count.
void release(void* p, std::size_t bytes) noexcept;

// A block of `bytes` bytes, page aligned, for a buffer that a thread keeps
// outside the cache (the products' packing room): mapped for it alone, so
// that unmap() returns it to the system whatever malloc's thresholds. Throws
// std::bad_alloc.
void* map(std::size_t bytes);
void unmap(void* p, std::size_t bytes) noexcept;

// Bytes the calling thread's cache holds now.
std::size_t cached_bytes() noexcept;

// Returns every block of the calling thread's cache to the system.
void release_cached() noexcept;

// The tag that asks for a list entry, or a tensor's whole data list, to be
// left unset; see unfilled().
struct Unfilled {};

// The allocator of Tensor::Values: memory from the cache above. Every
// construction is the standard one, so `Values(n)` and `resize(n)` give
// zeros, except that an entry constructed from the Unfilled tag is left
// unset.
template <class T>
class Allocator {
public:
    static_assert(std::is_trivially_destructible_v<T>, "cached storage holds plain values");
    using value_type = T;
    using is_always_equal = std::true_type;

    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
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
};

namespace detail {

// A run of Unfilled tags, from which a list constructs each of its entries.
struct Tags {
    using iterator_category = std::forward_iterator_tag;
    using value_type = Unfilled;
    using difference_type = std::ptrdiff_t;
    using pointer = const Unfilled*;
    using reference = const Unfilled&;

    std::size_t i;

    reference operator*() const noexcept {
        static constexpr Unfilled tag{};
        return tag;
    }
    Tags& operator++() noexcept { return ++i, *this; }
    Tags operator++(int) noexcept { return {i++}; }
    friend bool operator==(Tags a, Tags b) noexcept { return a.i == b.i; }
    friend bool operator!=(Tags a, Tags b) noexcept { return a.i != b.i; }
};

}  // namespace detail

// A list of n entries left unset: the one way to size a list without a fill,
// for code that writes every entry before it reads one (Tensor::unfilled).
// It costs its allocation and no per-entry work. Throws std::length_error
// past max_size(), std::bad_alloc.
template <class T>
std::vector<T, Allocator<T>> unfilled(std::size_t n) {
    using List = std::vector<T, Allocator<T>>;
    if (n > List().max_size()) List().reserve(n);  // the standard's std::length_error, before anything is allocated
    return List(detail::Tags{0}, detail::Tags{n});
}

// A list of n doubles that are to be zeros, not yet cleared: `zero` comes
// back set when they are zeros already (a block that came zeroed from the
// system and has never waited in a cache), clear when the caller must
// clear_entries() the list before anything reads it. A record that needs
// several lists of zeros takes them all before it clears any, so that one
// it cannot get fails before any is written. Throws as unfilled().
std::vector<double, Allocator<double>> uncleared(std::size_t n, bool& zero);

// Sets every entry of `list` to +0.0 (all bits clear) in one block clear.
void clear_entries(std::vector<double, Allocator<double>>& list) noexcept;

}  // namespace ondrel::storage
