// ondrel: reverse-mode automatic differentiation for 2-D tensors of doubles.
//
// This header is the contract between the tensor record, the operations that
// build graph nodes, the reverse pass and the Python binding. It knows nothing
// of Python.
//
// Reproducibility. Every operation fixes the order of its floating-point
// operations (documented at each operation in tensor.cpp), and the reverse
// pass fixes the order in which gradient contributions meet. The same program
// therefore gives the same bits on every run, on every instruction-set path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage.h"

namespace ondrel {

// A two-dimensional array of doubles that is also a node of the computation
// graph.
//
// Ownership. Every Tensor lives in shared ownership (std::shared_ptr, made by
// std::make_shared in the factories; nothing else constructs one). Ownership
// runs only from a result down to its operands: a result owns its `parents`
// and its `backward_fn`, and a closure refers to its own node without owning
// it. No tensor owns itself, so a graph is released as soon as the last
// outside reference to its final result goes. The release is iterative, so
// dropping a chain of any length never recurses through destructors. It
// gives the lists back in the order the reverse pass last touched them: a
// node's `data`, then its `grad`, before the nodes below it, so the buffer
// cache, which hands out the block it got last first, serves the next
// lists of each size (the next step's forward results, written at once)
// with the memory touched last.
//
// Threads. No locks. The Python binding calls everything with the
// interpreter lock held; C++ callers must not touch one graph from two
// threads at once.
class Tensor : public std::enable_shared_from_this<Tensor> {
public:
    // Value and index lists take their memory from the per-thread buffer
    // cache (storage.h), so a training loop reuses one step's buffers in the
    // next, and every list's allocation fails the same way (std::bad_alloc
    // when the system has no memory for it).
    // Sizing a list without a value (`Values(n)`, `resize(n)`) gives zeros,
    // as for any std::vector; storage::unfilled(n) is the one way to leave
    // the entries unset, for code that writes every entry before it reads
    // one, and storage::uncleared(n, zero) the one to get zeros without
    // writing memory that comes zeroed from the system. Every list the
    // library hands out is written in full, or zeros fresh from the system.
    using Values = std::vector<double, storage::Allocator<double>>;
    using Indices = std::vector<std::int32_t, storage::Allocator<std::int32_t>>;
    using Ref = std::shared_ptr<Tensor>;
    using Closure = std::function<void()>;

    // Row-major values: row r, column c of an R×C tensor is data[r*C + c].
    // Length: size() entries (the factories guarantee it; Python may replace
    // the list whole with one of any length, and every operation checks the
    // length before it reads). Owned by the tensor. Written by: the operation
    // that creates the tensor (once, before handing it out), the `data`
    // property, and sgd_step.
    Values data;

    // The gradient's storage, entry for entry with `data`. Length: size()
    // entries at creation. Owned by the tensor. While `grad_zero` is set the
    // gradient is all +0.0 and these entries hold nothing written (a reused
    // buffer's old bits): nothing reads them then, and gradient() gives the
    // zeros. Written by: backward() (the start node's entries set to 1.0),
    // the backward closures of the tensors computed from this one, which
    // only add (read, add, store; a first contribution is stored as +0.0
    // plus itself), this tensor's own closure only to write the zeros that
    // `grad_zero` stood for before it reads them, and the `grad` property's
    // assignment (set_grad). zero_grad writes nothing here.
    Values grad;

    // Whether the gradient is all +0.0 while `grad` holds nothing written
    // (it keeps its length): so no pass fills a gradient with zeros that its
    // first contribution would overwrite. That contribution is written as
    // +0.0 plus itself (the kernels' `fresh`), the same bits as an addition
    // into filled zeros. Set by: the constructor and zero_grad. Cleared by:
    // backward() on its start node, set_grad(), and, for the closures, only
    // by the closure helpers in tensor.cpp, when a closure first adds into
    // this gradient or reads it as its own node's; they write what the flag
    // stood for.
    bool grad_zero = true;

    // The gradient's values: `grad`, or as many +0.0 while `grad_zero` is set
    // (the `grad` property's read; sgd_step's zeros). Writes nothing.
    Values gradient() const;

    // Replaces the gradient whole with `values`, of any length (the `grad`
    // property's assignment).
    void set_grad(Values values);

    // [rows, cols]. Length: 2 at creation; Python may replace it with a list
    // of any length, after which operations on this tensor refuse it. Owned
    // by the tensor. Written by: the constructor and the `shape` property.
    Indices shape;

    // The operands this tensor was computed from, in the order its operation
    // fixes ([self, other] for binary member operations). Empty for a tensor
    // made by a factory. Shared ownership of each operand. Written once, by
    // the operation that creates the tensor, before it is handed out.
    std::vector<Ref> parents;

    // Pushes this tensor's `grad` into its parents' `grad`. Never empty: a
    // factory installs the no-op closure and an operation replaces it once,
    // before handing the tensor out. The closure may own its operands and
    // copies of whatever it needs, but never this tensor itself. It checks
    // and acquires all it needs before its first addition, so it adds either
    // every contribution or, when it throws, none.
    Closure backward_fn;

    // Only the factories call the constructor, and put the record into shared
    // ownership at once. `values` empty gives size() zeros; otherwise `data`
    // is a copy of `values` whatever its length. The gradient is size()
    // zeros: `grad` sized and unwritten, with `grad_zero` set. Both lists are
    // allocated before either is written, so a size the machine cannot hold
    // throws std::bad_alloc having written nothing; and memory fresh from
    // the system, already zero, is not written at all.
    Tensor(Indices shape, Values values);
    // The same, with `data` sized to size() but its entries left unset (see
    // unfilled()). The tag only picks this form.
    Tensor(Indices shape, storage::Unfilled);
    ~Tensor();

    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;

    // A new rows×cols tensor of 0.0. Throws std::length_error when the
    // element count rows×cols lies outside 0 … 2^31−1.
    static Ref zeros(int rows, int cols);

    // A new rows×cols tensor of standard normal deviates scaled by
    // 1/sqrt(cols). Each call restarts the generator, so equal arguments give
    // equal tensors (see tensor.cpp for the exact sequence).
    static Ref randn(int rows, int cols);

    // A new rows×cols tensor like zeros(), except that `data` is left unset:
    // for an operation whose forward step writes every entry of `data`
    // before it hands the result out, so that no fill is overwritten at once.
    // `grad` is zeros, as always. Same checks as zeros().
    static Ref unfilled(int rows, int cols);

    // A new rows×cols tensor holding a copy of `values` (empty: zeros).
    static Ref from_list(int rows, int cols, const Values& values);

    // Product of the `shape` entries (1 for an empty shape). Throws
    // std::length_error when the product does not fit a 32-bit signed int.
    std::int32_t size() const;

    // "Tensor(" rows "x" cols ")"; with fewer than two `shape` entries, the
    // entries present ("Tensor(7)", "Tensor()"); extra entries are not shown.
    std::string to_string() const;

    // Differentiable operations. Each checks its operands, then returns a new
    // node whose closure adds into the operands' gradients. Shape and length
    // faults throw std::invalid_argument, index faults std::out_of_range.
    Ref add(const Ref& other);
    Ref matmul(const Ref& other);
    Ref tanh();
    Ref cross_entropy_loss(const Indices& targets);

    // Reverse pass from this tensor: sets every entry of its `grad` to 1.0
    // and runs every reachable closure, each after all closures of the nodes
    // that use it. Gradients accumulate; nothing is cleared.
    void backward();
};

// One row per block of `block_size` consecutive indices: the table rows of
// the block's indices side by side. Throws std::invalid_argument for a
// block_size below 1, std::runtime_error("Indices size must be divisible by
// block_size") when the index count is not a multiple of it, and
// std::out_of_range for an index outside the table's rows.
Tensor::Ref embedding_concat(const Tensor::Ref& table, const Tensor::Indices& indices, int block_size);

// The two constants of cross_entropy_loss, here so that code which repeats
// its arithmetic (the bench's floor of a step) uses the same values.
namespace cross_entropy {

// Where each row's running maximum starts: neither −∞ nor the row's first
// logit. Any row with a logit above it is shifted by its own maximum, so no
// exp overflows; a row whose logits all lie below it keeps this value, every
// exp underflows to 0 and the row's probabilities, and the loss, are NaN.
inline constexpr double kRowMaxStart = -1e9;
// Added to the target's probability inside the logarithm and nowhere else:
// a probability that underflowed to 0 costs −ln(1e−7) ≈ 16.1, a finite loss,
// instead of +∞. The gradient does not see it.
inline constexpr double kLogFloor = 1e-7;

}  // namespace cross_entropy

}  // namespace ondrel
