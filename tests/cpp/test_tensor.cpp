// The tensor record's contract in the core itself, with no binding in
// between: the factories and size(), construction outside shared ownership,
// the C++ exception type of each kind of fault (which the binding turns into
// Python's), the reference counts when a graph is released, and chains deep
// enough that a recursive pass or release would overflow the stack. Some of
// these the Python tests check too, through the binding; here a fault shows
// in the core, where it is, and in the sanitizer job's C++ build.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tensor.h"
#include "training.h"

using ondrel::Tensor;

TEST(FromList, CopiesValuesOrFallsBackToZeros) {
    auto empty = Tensor::from_list(1, 2, {});
    EXPECT_EQ(empty->data, (Tensor::Values{0.0, 0.0}));
    EXPECT_EQ(empty->shape, (Tensor::Indices{1, 2}));

    const Tensor::Values values{1, 2, 3, 4};
    auto full = Tensor::from_list(2, 2, values);
    EXPECT_EQ(full->data, values);
    EXPECT_EQ(full->gradient(), (Tensor::Values{0, 0, 0, 0}));
    EXPECT_TRUE(full->parents.empty());

    // A list of another length is kept as it is; grad still follows the shape.
    auto odd = Tensor::from_list(2, 2, {7, 8, 9});
    EXPECT_EQ(odd->data, (Tensor::Values{7, 8, 9}));
    EXPECT_EQ(odd->grad.size(), 4u);
}

TEST(Size, FollowsReplacedShapes) {
    auto t = Tensor::zeros(2, 3);
    t->shape = {};
    EXPECT_EQ(t->size(), 1);
    t->shape = {2, 3, 4};
    EXPECT_EQ(t->size(), 24);
    t->shape = {-2, -3};
    EXPECT_EQ(t->size(), 6);
    t->shape = {65536, 65536};
    EXPECT_THROW(t->size(), std::length_error);
}

TEST(SharedOwnership, RequiredForEveryGraphOperation) {
    Tensor loose({1, 1}, {2.0});  // not in shared ownership
    auto other = Tensor::zeros(1, 1);
    EXPECT_THROW(loose.backward(), std::bad_weak_ptr);
    EXPECT_THROW(loose.add(other), std::bad_weak_ptr);
    EXPECT_THROW(loose.tanh(), std::bad_weak_ptr);
    EXPECT_EQ(loose.gradient(), (Tensor::Values{0.0}));
    EXPECT_EQ(other.use_count(), 1);
}

TEST(ExceptionTypes, MatchTheKindOfFault) {
    auto m23 = Tensor::zeros(2, 3);
    auto table = Tensor::zeros(4, 2);
    EXPECT_THROW(Tensor::zeros(-1, 3), std::length_error);
    EXPECT_THROW(Tensor::zeros(46341, 46341), std::length_error);
    EXPECT_THROW(m23->matmul(m23), std::invalid_argument);
    EXPECT_THROW(m23->add(Tensor::zeros(1, 2)), std::invalid_argument);
    EXPECT_THROW(m23->cross_entropy_loss({0, 3}), std::out_of_range);
    EXPECT_THROW(ondrel::embedding_concat(table, {4}, 1), std::out_of_range);
    EXPECT_THROW(ondrel::embedding_concat(table, {0}, 0), std::invalid_argument);
    try {
        ondrel::embedding_concat(table, {0, 1, 2}, 2);
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Indices size must be divisible by block_size");
    }
}

TEST(Release, DroppedGraphDestroysEveryNode) {
    std::vector<std::weak_ptr<Tensor>> nodes;
    auto w = Tensor::randn(3, 2);
    {
        auto x = Tensor::randn(4, 3);
        auto h = x->matmul(w)->tanh();
        auto loss = h->add(h)->cross_entropy_loss({0, 1, 0, 1});
        auto emb = ondrel::embedding_concat(x, {0, 1}, 2);
        for (auto& t : {x, h, h->parents[0], loss, loss->parents[0], emb}) nodes.push_back(t);
        loss->backward();
    }
    for (auto& n : nodes) EXPECT_TRUE(n.expired());
    EXPECT_EQ(w.use_count(), 1);  // the parameter outlives the graph, with no reference left behind
}

TEST(Release, ClosuresDoNotOwnTheirNode) {
    auto a = Tensor::zeros(2, 2);
    std::weak_ptr<Tensor> sum;
    {
        auto s = a->add(a);
        sum = s;
        s->backward();
    }
    EXPECT_TRUE(sum.expired());
    EXPECT_EQ(a.use_count(), 1);
}

// The reverse pass touches a graph's nodes from the root to the leaves, each
// gradient after the values it is read with; the graph's blocks reach the
// buffer cache in that order, so the next lists of their size, taken the
// last-freed first, get the leaves' gradient first and the root's values
// last. Run on a thread of its own, whose cache starts empty.
TEST(Release, BlocksComeBackLeavesFirstEachGradientBeforeItsValues) {
    std::thread([] {
        constexpr int kRows = 64, kCols = 64;  // 32 KiB a list: cached when dropped
        const double *leaf_data = nullptr, *leaf_grad = nullptr, *root_data = nullptr, *root_grad = nullptr;
        {
            auto root = Tensor::zeros(kRows, kCols)->tanh();
            const Tensor& leaf = *root->parents[0];
            leaf_data = leaf.data.data(), leaf_grad = leaf.grad.data();
            root_data = root->data.data(), root_grad = root->grad.data();
        }
        std::vector<Tensor::Values> next;
        for (int i = 0; i < 4; ++i) next.push_back(ondrel::storage::unfilled<double>(kRows * kCols));
        const std::vector<const double*> taken = {next[0].data(), next[1].data(), next[2].data(), next[3].data()};
        EXPECT_EQ(taken, (std::vector<const double*>{leaf_grad, leaf_data, root_grad, root_data}));
    }).join();
}

// A chain this long would overflow the C++ stack if either the reverse pass
// or the release recursed once per node.
TEST(DeepChain, MillionAdditionsBackwardAndRelease) {
    constexpr int kDepth = 1000000;
    auto leaf = Tensor::from_list(1, 1, {0.0});
    auto one = Tensor::from_list(1, 1, {1.0});
    std::weak_ptr<Tensor> first;
    {
        Tensor::Ref x = leaf;
        for (int i = 0; i < kDepth; ++i) {
            x = x->add(one);
            if (i == 0) first = x;
        }
        EXPECT_EQ(x->data[0], static_cast<double>(kDepth));
        x->backward();
        EXPECT_EQ(leaf->grad[0], 1.0);
        EXPECT_EQ(one->grad[0], static_cast<double>(kDepth));
    }
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(leaf.use_count(), 1);
}

TEST(DeepChain, TanhChain) {
    constexpr int kDepth = 300000;
    auto leaf = Tensor::from_list(1, 1, {0.5});
    Tensor::Ref x = leaf;
    std::vector<double> values;
    double v = 0.5;
    for (int i = 0; i < kDepth; ++i) {
        x = x->tanh();
        values.push_back(v = std::tanh(v));
    }
    x->backward();
    double g = 1.0;  // the chain rule in the order the closures apply it, top first
    for (auto it = values.rbegin(); it != values.rend(); ++it) g = 0.0 + (1.0 - *it * *it) * g;
    EXPECT_EQ(x->data[0], v);
    EXPECT_EQ(leaf->grad[0], g);
    EXPECT_GT(g, 0.0);
}

TEST(ReversePass, ClosureExceptionEndsThePassAndKeepsEarlierEffects) {
    auto a = Tensor::zeros(1, 2);
    auto h = a->tanh();
    auto out = h->add(h);
    a->set_grad({0.0});  // too short for tanh's closure
    EXPECT_THROW(out->backward(), std::invalid_argument);
    EXPECT_EQ(out->grad, (Tensor::Values{1.0, 1.0}));
    EXPECT_EQ(h->grad, (Tensor::Values{2.0, 2.0}));
}

// A gradient that nothing has written stands for zeros while its storage
// holds whatever the buffer held before: here NaNs, from lists dropped into
// the buffer cache just before (the lists are large enough for it). Every
// place that meets such a gradient must meet the zeros: a closure whose own
// gradient no later node wrote (the nodes below a product of no rows), a
// step after zero_grad, a read.
TEST(Gradients, NothingWrittenReadsAsZerosOverReusedBuffers) {
    constexpr int kRows = 64, kCols = 64;  // 32 KiB a list: cached when dropped
    const Tensor::Values nans(kRows * kCols, std::nan(""));
    auto dirty = [&] {
        for (int i = 0; i < 4; ++i) {
            auto t = Tensor::from_list(kRows, kCols, nans);
            t->set_grad(nans);
        }
    };
    const Tensor::Values half(kRows * kCols, 0.5);
    const auto positive_zeros = [&](const Tensor& t) {
        for (double v : t.gradient())
            if (v != 0.0 || std::signbit(v)) return false;
        return t.gradient().size() == static_cast<std::size_t>(kRows * kCols);
    };

    dirty();
    auto a = Tensor::from_list(kRows, kCols, half), w = Tensor::from_list(kRows, kCols, half);
    auto x = Tensor::from_list(kRows, kCols, half), b = Tensor::from_list(1, kCols, {});
    auto h = a->tanh()->add(x->matmul(w))->add(b);
    auto loss = h->cross_entropy_loss(Tensor::Indices(kRows, 0));
    dirty();
    // A product of no rows passes nothing back: loss, h and everything below
    // get no contribution, yet their closures run.
    auto empty = Tensor::zeros(0, 1)->matmul(loss)->add(Tensor::zeros(0, 64)->matmul(h));
    empty->backward();
    for (const auto& t : {a, w, x, h}) EXPECT_TRUE(positive_zeros(*t));

    // A step after zero_grad meets zeros, not the gradient the list held.
    auto p = Tensor::from_list(kRows, kCols, half);
    p->tanh()->backward();
    ondrel::zero_grad(*p);
    ondrel::sgd_step(*p, 1.0);
    EXPECT_EQ(p->data, half);
    EXPECT_TRUE(positive_zeros(*p));
}
