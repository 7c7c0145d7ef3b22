// The buffer cache behind the value lists (core/storage.h): reuse, its bound,
// its release, and that a reused buffer never shows what it held before.
// Python sees none of this directly: only the lists' contents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage.h"
#include "tensor.h"

namespace ondrel {
namespace {

using Values = Tensor::Values;

// Doubles in a list well above the caching threshold.
constexpr std::size_t kBig = 4 * storage::kMinCachedBytes / sizeof(double);

// Each case runs on a thread of its own, which starts with an empty cache and
// nothing in use, so the bound depends only on what the case does.
void on_fresh_thread(const std::function<void()>& body) {
    std::thread t(body);
    t.join();
}

TEST(Storage, FreedBufferServesTheNextListOfTheSameSize) {
    on_fresh_thread([] {
        const double* first = nullptr;
        {
            Values v(kBig, 1.0);
            first = v.data();
        }
        EXPECT_EQ(storage::cached_bytes(), kBig * sizeof(double));
        Values again(kBig, 2.0);
        EXPECT_EQ(again.data(), first);
        EXPECT_EQ(storage::cached_bytes(), 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again.data()) % 64, 0u);
    });
}

TEST(Storage, SmallListsAndOtherSizesAreNotServedFromTheCache) {
    on_fresh_thread([] {
        {
            Values small(storage::kMinCachedBytes / sizeof(double) - 1, 1.0);
        }
        EXPECT_EQ(storage::cached_bytes(), 0u);
        {
            Values v(kBig, 1.0);
        }
        Values other(kBig + 1, 1.0);  // one double more: a block of its own
        EXPECT_EQ(storage::cached_bytes(), kBig * sizeof(double));
    });
}

// The cache never holds more than the thread once had in use at once: a
// freed block of a new size pushes out the older sizes that no longer fit.
TEST(Storage, HoldsNoMoreThanThePeakInUse) {
    on_fresh_thread([] {
        {
            Values a(kBig, 1.0);
        }  // in use at once so far: kBig doubles
        ASSERT_EQ(storage::cached_bytes(), kBig * sizeof(double));
        {
            Values b(2 * kBig, 1.0);
        }  // peak 2·kBig: the two do not fit together
        EXPECT_EQ(storage::cached_bytes(), 2 * kBig * sizeof(double));
        {
            Values c(kBig, 1.0), d(2 * kBig, 1.0);  // peak 3·kBig now
        }
        EXPECT_EQ(storage::cached_bytes(), 3 * kBig * sizeof(double));
    });
}

// A block above the cap can never wait in the cache; freeing it goes straight
// back to the system and leaves the blocks that wait there as they are. Its
// pages are never touched, so it costs only address space.
TEST(Storage, ABlockAboveTheCapEvictsNothing) {
    on_fresh_thread([] {
        {
            Values a(kBig, 1.0), b(2 * kBig, 1.0);
        }
        ASSERT_EQ(storage::cached_bytes(), 3 * kBig * sizeof(double));
        constexpr std::size_t huge = storage::kMaxCachedBytes + 64;
        storage::release(storage::acquire(huge), huge);
        EXPECT_EQ(storage::cached_bytes(), 3 * kBig * sizeof(double));
    });
}

// A step that uses a list of one size only while nothing else is in use (as
// the list that an assignment replaces), then a graph of other sizes: the
// cache must hold both at once although they were never in use together, or
// one of them goes back to the system in every step. Once the first steps
// have shown it, every list the step uses waits in the cache between steps.
TEST(Storage, KeepsEveryListOneStepUsesWhateverItsSizes) {
    on_fresh_thread([] {
        constexpr int kWarmup = 3;
        const double* graph[2] = {};
        for (int step = 0; step <= kWarmup; ++step) {
            {
                Values alone(2 * kBig, 1.0);
            }
            Values a(kBig, 1.0), b(kBig + 8, 1.0);
            if (step == kWarmup) {
                EXPECT_EQ(a.data(), graph[0]) << "the graph's first list did not wait in the cache";
                EXPECT_EQ(b.data(), graph[1]) << "the graph's second list did not wait in the cache";
            }
            graph[0] = a.data();
            graph[1] = b.data();
        }
        EXPECT_EQ(storage::cached_bytes(), (4 * kBig + 8) * sizeof(double));
    });
}

// One bound for the process: threads that each once had far more than the
// bound in use, and now sit idle, keep no more than the bound between them.
TEST(Storage, IdleThreadsKeepOneBoundBetweenThem) {
    constexpr int kThreads = 6, kTensors = 40, kRows = 512, kCols = 1024;  // 4 MiB a list
    std::mutex m;
    std::condition_variable changed;
    int dropped = 0;
    std::size_t kept[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            {
                std::vector<Tensor::Ref> made;
                for (int i = 0; i < kTensors; ++i) made.push_back(Tensor::zeros(kRows, kCols));
            }
            std::unique_lock<std::mutex> lock(m);
            ++dropped;
            changed.notify_all();
            changed.wait(lock, [&] { return dropped == kThreads; });  // every thread idle, its cache kept
            kept[t] = storage::cached_bytes();
        });
    for (auto& t : threads) t.join();
    std::size_t total = 0;
    for (std::size_t k : kept) total += k;
    EXPECT_GT(total, 0u);
    EXPECT_LE(total, storage::kMaxCachedBytes) << "the idle threads' caches hold " << total << " bytes between them";
}

// A thread that makes lists for another one, which frees them (a loader that
// feeds a training loop): the lists freed elsewhere must not keep raising the
// maker's bound. Its cache, which gets the scratch lists it frees itself,
// holds no more than the most bytes of its lists in use at once. Each list is
// counted in use before it is made and out of use after it is freed, so the
// count never falls short of what the cache may see. Every pair of lists has
// a size of its own: none is asked for again after the cache gave it back
// for want of room, which would raise the bound (storage.h), so the bound is
// the peak alone.
TEST(Storage, ListsFreedOnAnotherThreadDoNotRaiseTheMakersBound) {
    constexpr std::size_t kQueueLength = 2, kLists = 300;
    std::mutex m;
    std::condition_variable changed;
    std::deque<Values> queue;
    bool done = false;
    std::size_t in_use = 0, most_in_use = 0, maker_cached = 0;
    auto made = [&](std::size_t bytes) {
        std::lock_guard<std::mutex> lock(m);
        in_use += bytes;
        most_in_use = std::max(most_in_use, in_use);
    };
    auto freed = [&](std::size_t bytes) {
        std::lock_guard<std::mutex> lock(m);
        in_use -= bytes;
    };
    std::thread maker([&] {
        for (std::size_t i = 0; i < kLists; ++i) {
            const std::size_t n = kBig / 4 * (1 + i), bytes = n * sizeof(double);
            made(2 * bytes);
            Values scratch(n, 1.0), batch(n, 0.5);
            Values().swap(scratch);  // freed here: into this thread's cache
            freed(bytes);
            std::unique_lock<std::mutex> lock(m);
            changed.wait(lock, [&] { return queue.size() < kQueueLength; });
            queue.push_back(std::move(batch));
            changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(m);
        done = true;
        changed.notify_all();
        maker_cached = storage::cached_bytes();
    });
    std::thread user([&] {
        for (;;) {
            std::unique_lock<std::mutex> lock(m);
            changed.wait(lock, [&] { return done || !queue.empty(); });
            if (queue.empty()) break;
            Values batch = std::move(queue.front());
            queue.pop_front();
            changed.notify_all();
            lock.unlock();
            const std::size_t bytes = batch.size() * sizeof(double);
            Values().swap(batch);  // freed on this thread
            freed(bytes);
        }
    });
    maker.join();
    user.join();
    EXPECT_GT(maker_cached, 0u);
    EXPECT_LE(maker_cached, most_in_use) << "the maker's cache holds more than its lists ever had in use at once";
}

// Blocks that outlive their thread's cache: one freed on another thread after
// the thread that made it has ended, one freed on its own thread by a
// thread-local destructor that runs after the cache's. The record that names
// their owner must stay valid until the last of them is freed, and go then
// (the sanitizer job reports a use after free or a leak).
TEST(Storage, BlocksOutliveTheThreadThatMadeThem) {
    Values kept;
    std::thread([&kept] {
        thread_local Values late;  // made before this thread's cache, so destroyed after it
        late = Values(kBig, 1.0);
        kept = Values(2 * kBig, 2.0);
    }).join();
    EXPECT_EQ(kept.size(), 2 * kBig);
    Values().swap(kept);
}

// A list in use whose thread has ended, alive when the process exits (here:
// on purpose, reachable from a global). Its block names the owner record,
// which must stay reachable through it: the sanitizer job's leak check
// reports a record that only poisoned memory points to.
TEST(Storage, TheOwnerOfAListThatOutlivesItsThreadStaysReachable) {
    static Values* survivor = nullptr;
    std::thread([] { survivor = new Values(kBig, 1.0); }).join();
    EXPECT_EQ(survivor->size(), kBig);
}

TEST(Storage, ReleaseReturnsEveryBlock) {
    on_fresh_thread([] {
        {
            Values a(kBig, 1.0), b(2 * kBig, 1.0), c(2 * kBig, 1.0);
        }
        EXPECT_EQ(storage::cached_bytes(), 5 * kBig * sizeof(double));
        storage::release_cached();
        EXPECT_EQ(storage::cached_bytes(), 0u);
    });
}

// A list sized without a value holds zeros, as any std::vector does, also on
// a reused buffer that is full of something else: each way of sizing one
// gets the buffer of a list that held a byte pattern.
TEST(Storage, ListsSizedWithoutAValueHoldZerosOnAReusedBuffer) {
    const std::map<std::string, std::function<Values()>> ways = {
        {"sized", [] { return Values(kBig); }},
        {"resized-empty",
         [] {
             Values v;
             v.resize(kBig);
             return v;
         }},
        {"resized-after-reserve",
         [] {
             Values v;
             v.reserve(kBig);
             v.resize(kBig);
             return v;
         }},
        {"resized-growing",
         [] {
             Values v;
             v.reserve(kBig);
             v.resize(kBig / 2);
             v.resize(kBig);
             return v;
         }},
    };
    for (const auto& [name, make] : ways) {
        SCOPED_TRACE(name);
        on_fresh_thread([&make] {
            const double* dirty = nullptr;
            {
                Values v(kBig);
                std::memset(v.data(), 0xa5, kBig * sizeof(double));
                dirty = v.data();
            }
            const Values v = make();
            ASSERT_EQ(v.data(), dirty);  // the buffer was reused
            std::size_t nonzero = 0;
            for (double x : v) nonzero += x != 0.0 || std::signbit(x);
            EXPECT_EQ(nonzero, 0u) << "of " << v.size() << " entries";
        });
    }
}

// storage::unfilled is the way to skip the fill: it sizes the list and
// writes nothing, so a reused buffer still holds what it held (read here as
// bytes, which any object's storage may be).
TEST(Storage, UnfilledListsLeaveTheirEntriesAsTheyWere) {
    on_fresh_thread([] {
        const double* dirty = nullptr;
        {
            Values v(kBig);
            std::memset(v.data(), 0xa5, kBig * sizeof(double));
            dirty = v.data();
        }
        const Values v = storage::unfilled<double>(kBig);
        ASSERT_EQ(v.data(), dirty);
        ASSERT_EQ(v.size(), kBig);
        const auto* bytes = reinterpret_cast<const unsigned char*>(v.data());
        EXPECT_EQ(std::count(bytes, bytes + kBig * sizeof(double), 0xa5),
                  static_cast<std::ptrdiff_t>(kBig * sizeof(double)));
    });
    EXPECT_TRUE(storage::unfilled<double>(0).empty());
    EXPECT_THROW(storage::unfilled<double>(SIZE_MAX), std::length_error);
}

// Byte counts too large for any block, among them those that the rounding to
// whole cache lines would wrap around to a tiny block. No request comes back
// smaller than it asked.
TEST(Storage, ImpossibleSizesThrowBadAlloc) {
    constexpr std::size_t kMax = SIZE_MAX;
    for (std::size_t bytes : {kMax, kMax - 1, kMax - 62, kMax - 63, kMax / 2 + 1}) {
        SCOPED_TRACE("bytes = " + std::to_string(bytes));
        try {
            void* p = storage::acquire(bytes);
            storage::release(p, bytes);
            ADD_FAILURE() << "acquire returned a block";
        } catch (const std::bad_alloc&) {
        }
    }
}

// Results built on reused buffers: every zero that is read (a new grad, the
// stored first term of a product) is a real zero, whatever the buffer held.
TEST(Storage, ReusedBuffersStartCleanWhereAZeroIsRead) {
    constexpr int kRows = 64, kCols = 64;  // kRows·kCols doubles: above the threshold
    auto dirty = [] {                      // leaves six buffers full of NaNs in the cache
        Tensor::Ref t[3] = {Tensor::zeros(kRows, kCols), Tensor::zeros(kRows, kCols), Tensor::zeros(kRows, kCols)};
        for (auto& x : t) {
            std::memset(x->data.data(), 0xff, x->data.size() * sizeof(double));
            std::memset(x->grad.data(), 0xff, x->grad.size() * sizeof(double));
        }
    };
    auto a = Tensor::from_list(kRows, kCols, Values(kRows * kCols, 0.5));
    auto b = Tensor::from_list(kRows, kCols, Values(kRows * kCols, 0.25));
    for (int round = 0; round < 2; ++round) {
        dirty();
        auto z = Tensor::zeros(kRows, kCols);
        for (double v : z->data) ASSERT_EQ(v, 0.0);
        for (double v : z->gradient()) ASSERT_EQ(v, 0.0);
        dirty();
        auto sum = a->add(b), prod = a->matmul(b), h = a->tanh();
        for (double v : sum->gradient()) ASSERT_EQ(v, 0.0);
        for (double v : prod->data) ASSERT_EQ(v, kCols * 0.125);
        for (double v : h->gradient()) ASSERT_EQ(v, 0.0);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// A stale pointer into a buffer that waits in the cache is reported, as it
// would be for memory given back to the system.
TEST(StorageDeathTest, WritingIntoACachedBufferIsReported) {
    double* stale = nullptr;
    {
        Values v(kBig, 1.0);
        stale = v.data();
    }
    EXPECT_DEATH(stale[kBig / 2] = 3.0, "use-after-poison");
}

// The line in front of a list in use names the list's owner; a write there
// is reported, as a write in front of any heap block would be.
TEST(StorageDeathTest, WritingJustBeforeAListIsReported) {
    Values v(kBig, 1.0);
    volatile double* before = v.data() - 1;
    EXPECT_DEATH(*before = 3.0, "use-after-poison");
}
#endif

}  // namespace
}  // namespace ondrel
