// The tensor record, its factories, the five differentiable operations and
// the reverse pass.
//
// Dimension legend, used in code and comments alike:
//   M  rows of the left operand (and of the result) of add, matmul, tanh
//   K  columns of matmul's left operand = rows of its right operand taken;
//      in cross_entropy, the number of classes (columns of the logits)
//   N  columns of the result; in cross_entropy, the number of examples (rows)
//   n  element count of a tensor (the product of its shape)
//   R  rows of an embedding table, E its width (columns)
//   B  blocks of indices in embedding_concat = rows of its result
//   S  block size (indices per block), W = S·E the width of its result
//   G  the gradient arriving at a result (the result's own `grad`)
//
// Every operation is one block: argument checks, forward step, and the
// backward closure right below it. Checks run before anything is created or
// changed. Closures only add into gradients; they take every list they touch
// from the three closure helpers below (reading, arriving, adding), which
// re-check it at run time, because Python may replace any list between the
// forward step and the reverse pass, and which alone meet a gradient that
// nothing has written yet.
#include "tensor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "kernels.h"
#include "message.h"

namespace ondrel {

namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();

const Tensor::Closure& noop_closure() {
    static const Tensor::Closure noop = [] {};
    return noop;
}

// Fills a new result's parents with copies of its operands' references, in
// order, sized once. (A braced list would first copy them into temporaries;
// at the boundary's small sizes every reference-count update shows.)
void link(Tensor& out, const Tensor::Ref& first) {
    out.parents.reserve(1);
    out.parents.push_back(first);
}
void link(Tensor& out, const Tensor::Ref& first, const Tensor::Ref& second) {
    out.parents.reserve(2);
    out.parents.push_back(first);
    out.parents.push_back(second);
}

// Exact product of the shape entries, or false when it leaves int64.
bool shape_product(const Tensor::Indices& shape, std::int64_t& out) {
    std::int64_t p = 1;
    for (std::int32_t d : shape)
        if (__builtin_mul_overflow(p, static_cast<std::int64_t>(d), &p)) return false;
    out = p;
    return true;
}

std::string shape_text(const Tensor::Indices& shape) {
    std::ostringstream s;
    s << '[';
    for (std::size_t i = 0; i < shape.size(); ++i) s << (i ? ", " : "") << shape[i];
    s << ']';
    return s.str();
}

template <class... Parts>
std::string cat(const Parts&... parts) {
    std::ostringstream s;
    (s << ... << parts);
    return s.str();
}

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument(what); }

// Refuses a factory shape whose element count lies outside 0 … 2^31−1.
void check_factory_shape(const char* op, std::int32_t rows, std::int32_t cols) {
    const std::int64_t n = static_cast<std::int64_t>(rows) * cols;
    if (n < 0 || n > kMaxCount)
        throw std::length_error(
            cat(op, ": shape [", rows, ", ", cols, "] has element count ", n, ", outside 0..", kMaxCount));
}

// A well-formed operand: two shape entries whose product is the length of
// `data`. Returns that element count.
std::int64_t check_operand(const char* op, const char* role, const Tensor& t) {
    if (t.shape.size() != 2)
        fail(cat(op, ": ", role, " has shape ", shape_text(t.shape), " with ",
                 counted(t.shape.size(), "entry", "entries"), "; expected [rows, cols]"));
    const std::int64_t n = static_cast<std::int64_t>(t.shape[0]) * t.shape[1];
    if (n < 0 || static_cast<std::uint64_t>(n) != t.data.size())
        fail(cat(op, ": ", role, " has shape ", shape_text(t.shape), " (", counted(n, "element", "elements"),
                 ") but its data holds ", counted(t.data.size(), "value", "values")));
    return n;
}

// The shape of a result, refused when its element count or one of its
// dimensions does not fit (a result with no rows may still ask for more
// columns than 32 bits hold).
void check_result_shape(const char* op, std::int64_t rows, std::int64_t cols) {
    const std::int64_t n = rows * cols;
    if (n < 0 || n > kMaxCount)
        fail(cat(op, ": result shape [", rows, ", ", cols, "] has element count ", n, ", outside 0..", kMaxCount));
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    if (rows < lo || rows > kMaxCount || cols < lo || cols > kMaxCount)
        fail(cat(op, ": result shape [", rows, ", ", cols, "] has a dimension outside 32 bits"));
}

// |v| in 64 bits, where −(−2^31) still fits.
std::int64_t int_abs(std::int32_t v) { return v < 0 ? -static_cast<std::int64_t>(v) : v; }

// ---------------------------------------------------------------------------
// Closure helpers
//
// A closure names what it reads and what it adds into, and gets back
// pointers it may use as they are. Each list is checked to hold every entry
// the closure touches; a gradient with `grad_zero` set, which stands for
// zeros that its storage does not hold, is met here and nowhere else in a
// closure: its zeros are written where the closure reads them, and where it
// adds into them its first contribution is written from +0.0 instead
// (`fresh`).

// Refuses a list that Python replaced since the forward step with one too
// short for the closure.
void check_length(const char* op, const char* what, const Tensor::Values& v, std::int64_t need) {
    if (need > 0 && v.size() < static_cast<std::uint64_t>(need))
        fail(cat(op, ": backward needs ", counted(need, "entry", "entries"), " in ", what, " but it holds ", v.size()));
}

// Writes the zeros that grad_zero stands for into t's whole gradient and
// clears the flag; nothing when it is clear.
void write_zeros(Tensor& t) {
    if (!t.grad_zero) return;
    if (!t.grad.empty()) std::memset(t.grad.data(), 0, t.grad.size() * sizeof(double));
    t.grad_zero = false;
}

// `need` entries of a list the closure reads: its own node's values, an
// operand's.
const double* reading(const char* op, const char* what, const Tensor::Values& v, std::int64_t need) {
    check_length(op, what, v, need);
    return v.data();
}

// The gradient G arriving at the closure's own node, `need` entries. When
// no later node wrote it (every consumer passed nothing back) it is read as
// the zeros it stands for, which still meet the closure's values (NaN·0).
const double* arriving(const char* op, Tensor& node, std::int64_t need) {
    check_length(op, "the result's grad", node.grad, need);
    write_zeros(node);
    return node.grad.data();
}

// How a closure's contribution meets the entries of a gradient.
enum class Adds {
    // Into every one of the `need` entries, each entry's first addition
    // before any other: the kernels' `fresh` forms, which start it from
    // +0.0 when the gradient holds nothing written.
    into_each,
    // Into the entries as they are stored, in any order and not necessarily
    // into all (a scatter, or a @ a's interleaved loop): zeros are written
    // first when the gradient holds nothing written.
    as_stored,
};

// One gradient a closure adds into: `what` names it in a refusal, `need`
// is how many leading entries the closure touches.
struct Gradient {
    const char* what;
    Tensor& t;
    std::int64_t need;
    Adds adds = Adds::into_each;
};

// Where a contribution goes, and whether it is the first since the
// gradient was created or cleared (then the kernels' `fresh`).
struct Into {
    double* d;
    bool fresh;
};

// The gradients one run of a closure adds into, in the order it adds. All
// are checked before any changes, so a closure that is refused leaves every
// gradient as it was. A gradient whose first contribution this is gets
// `fresh` (Adds::into_each), and its entries past `need`, which the closure
// does not touch, are zeroed, so the whole list is written once the flag is
// clear. A tensor named twice (a + a) is fresh for its first contribution
// only; the second adds onto the first. Nothing that may throw comes between
// this call and the closure's additions.
template <std::size_t N>
std::array<Into, N> adding(const char* op, const Gradient (&grads)[N]) {
    for (const Gradient& g : grads) check_length(op, g.what, g.t.grad, g.need);
    std::array<Into, N> into{};
    for (std::size_t i = 0; i < N; ++i) {
        Tensor& t = grads[i].t;
        const bool fresh = t.grad_zero && grads[i].adds == Adds::into_each;
        if (fresh) {
            const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(grads[i].need, 0));
            if (t.grad.size() > n) std::memset(t.grad.data() + n, 0, (t.grad.size() - n) * sizeof(double));
            t.grad_zero = false;
        }
        write_zeros(t);  // Adds::as_stored: the zeros it adds into
        into[i] = {t.grad.data(), fresh};
    }
    return into;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record, factories, text form

namespace {

// The element count a new record sizes its lists to; a negative one is
// refused as the standard library would refuse the list's length.
std::size_t creation_count(const Tensor& t) {
    const std::int32_t n = t.size();
    if (n < 0) throw std::length_error(cat("Tensor: shape ", shape_text(t.shape), " has negative element count ", n));
    return static_cast<std::size_t>(n);
}

}  // namespace

// Both lists first, then the clear of `data` where it did not come zeroed (a
// double with all bits clear is +0.0): a list that cannot be had fails
// before anything is written, and fresh memory is never written at all. The
// gradient is never cleared: grad_zero stands for its zeros.
Tensor::Tensor(Indices shape_in, Values values) : shape(std::move(shape_in)) {
    const std::size_t n = creation_count(*this);
    bool data_zero = true;
    data = values.empty() ? storage::uncleared(n, data_zero) : std::move(values);
    grad = storage::unfilled<double>(n);  // grad_zero: its first contribution writes it
    if (!data_zero) storage::clear_entries(data);
    backward_fn = noop_closure();
}

Tensor::Tensor(Indices shape_in, storage::Unfilled) : shape(std::move(shape_in)) {
    const std::size_t n = creation_count(*this);
    data = storage::unfilled<double>(n);  // the caller writes every entry
    grad = storage::unfilled<double>(n);  // grad_zero: its first contribution writes it
    backward_fn = noop_closure();
}

Tensor::Values Tensor::gradient() const {
    if (!grad_zero) return grad;
    bool zero = true;
    Values zeros = storage::uncleared(grad.size(), zero);
    if (!zero) storage::clear_entries(zeros);
    return zeros;
}

void Tensor::set_grad(Values values) {
    grad = std::move(values);
    grad_zero = false;
}

// Releases the graph below this node without recursion: every operand for
// which this node held the last reference is taken apart here, its links
// moved onto a local work list, before it is destroyed. A chain of any length
// thus unwinds in one loop instead of one destructor frame per node.
// Each node gives back its values and then its gradient before anything
// below it: the blocks reach the buffer cache in the order the reverse pass
// last touched them, root first, leaves last. The cache hands out the block
// it got last first, so the next step's first results, which its forward
// step writes at once, land in the memory the pass touched last, likely
// still cached. (In the members' order the values would come back last, and
// the forward step would write into lists untouched since the one before.)
Tensor::~Tensor() {
    Values().swap(data);
    Values().swap(grad);
    Closure().swap(backward_fn);
    if (parents.empty()) return;
    std::vector<Ref> pending = std::move(parents);
    while (!pending.empty()) {
        Ref p = std::move(pending.back());
        pending.pop_back();
        if (p.use_count() != 1 || p->parents.empty()) continue;
        try {
            pending.reserve(pending.size() + p->parents.size());
        } catch (...) {
            continue;  // out of memory: let p release its own operands
        }
        p->backward_fn = noop_closure();
        for (Ref& q : p->parents) pending.push_back(std::move(q));
        p->parents.clear();
    }
}

Tensor::Ref Tensor::zeros(int rows, int cols) {
    check_factory_shape("zeros", rows, cols);
    return std::make_shared<Tensor>(Indices{rows, cols}, Values{});
}

Tensor::Ref Tensor::unfilled(int rows, int cols) {
    check_factory_shape("unfilled", rows, cols);
    return std::make_shared<Tensor>(Indices{rows, cols}, storage::Unfilled{});
}

Tensor::Ref Tensor::from_list(int rows, int cols, const Values& values) {
    check_factory_shape("from_list", rows, cols);
    // One block copy: a list of this allocator copies itself entry by entry,
    // in a loop compiled for the baseline instruction set.
    Values copy = storage::unfilled<double>(values.size());
    if (!values.empty()) std::memcpy(copy.data(), values.data(), values.size() * sizeof(double));
    return std::make_shared<Tensor>(Indices{rows, cols}, std::move(copy));
}

// Normal deviates: a Park–Miller minimal standard generator (x ← 16807·x mod
// 2^31−1, from x = 1), two outputs per uniform double in [0, 1), and the
// Marsaglia polar method with one cached deviate. The generator is local to
// the call, so every call yields the same sequence.
Tensor::Ref Tensor::randn(int rows, int cols) {
    check_factory_shape("randn", rows, cols);
    Ref t = unfilled(rows, cols);  // the loop below writes every value
    const double sigma = 1.0 / std::sqrt(static_cast<double>(cols));

    std::int64_t state = 1;
    auto next = [&state] {
        state = (16807 * state) % 2147483647;
        return state;
    };
    const double D = 2147483646.0 * 2147483646.0;  // nearest double to 2147483646²
    auto uniform = [&] {
        const double a = static_cast<double>(next() - 1);
        const double b = static_cast<double>(next() - 1);
        double u = (a + b * 2147483646.0) / D;
        if (u >= 1.0) u = std::nextafter(1.0, 0.0);
        return u;
    };
    bool cached = false;
    double cache = 0.0;
    auto deviate = [&] {
        if (cached) {
            cached = false;
            return cache;
        }
        for (;;) {
            const double u1 = uniform();
            const double u2 = uniform();
            const double x = 2.0 * u1 - 1.0;
            const double y = 2.0 * u2 - 1.0;
            const double s = x * x + y * y;
            if (s > 1.0 || s == 0.0) continue;
            const double m = std::sqrt(-2.0 * std::log(s) / s);
            cache = x * m;
            cached = true;
            return y * m;
        }
    };
    // + 0.0 turns a −0.0 product into +0.0 and leaves every other value as it
    // is, so a zero is always stored as a positive zero.
    for (double& v : t->data) v = deviate() * sigma + 0.0;
    return t;
}

std::int32_t Tensor::size() const {
    std::int64_t p = 0;
    if (!shape_product(shape, p) || p < std::numeric_limits<std::int32_t>::min() || p > kMaxCount)
        throw std::length_error(cat("size: shape ", shape_text(shape), " has an element count outside 32 bits"));
    return static_cast<std::int32_t>(p);
}

std::string Tensor::to_string() const {
    std::ostringstream s;
    s << "Tensor(";
    for (std::size_t i = 0; i < shape.size() && i < 2; ++i) s << (i ? "x" : "") << shape[i];
    s << ')';
    return s.str();
}

// ---------------------------------------------------------------------------
// Reverse pass
//
// Depth-first from the start node, parents in list order; a node enters the
// order list after all of its parents. The walk keeps an explicit stack, so
// its depth is not limited by the C++ stack, and produces exactly the order
// of the recursive visit. Closures then run from the start node to the
// leaves; the order list holds every reached node alive until the pass ends.

namespace {

// The nodes a walk has met: a table of their addresses with open addressing
// (linear probing), kept at most half full by doubling. A node-based set
// allocates for every node it takes, a few hundred nanoseconds of a small
// step's pass; this one allocates a few times a walk, whatever its length.
class Visited {
public:
    // Whether t was not met before; it is met from now on.
    bool insert(const Tensor* t) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        if (!place(slots_, t)) return false;
        ++count_;
        return true;
    }

private:
    // Slots a table starts with: a small step's graph fits in them.
    static constexpr std::size_t kFirstSlots = 64;

    // Puts t into its slot of `table` (a power of two long, never full);
    // false when it is there already.
    static bool place(std::vector<const Tensor*>& table, const Tensor* t) {
        const std::size_t mask = table.size() - 1;
        // The address's low bits are all alike (every node is aligned): a
        // multiplicative hash spreads its higher ones.
        constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
        std::size_t i = static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(t) * kGolden) >> 32) & mask;
        for (; table[i] != nullptr; i = (i + 1) & mask)
            if (table[i] == t) return false;
        table[i] = t;
        return true;
    }

    void grow() {
        std::vector<const Tensor*> bigger(slots_.empty() ? kFirstSlots : 2 * slots_.size(), nullptr);
        for (const Tensor* t : slots_)
            if (t != nullptr) place(bigger, t);
        slots_.swap(bigger);
    }

    std::vector<const Tensor*> slots_;
    std::size_t count_ = 0;
};

}  // namespace

void Tensor::backward() {
    Ref start = shared_from_this();

    struct Frame {
        const Ref* node;  // points into the parents list of the frame below, or at `start`
        std::size_t next;
    };
    // Room for a small step's graph from the start: grown one doubling at a
    // time from nothing, each list would allocate five times for it.
    constexpr std::size_t kFirstNodes = 32;
    std::vector<Ref> order;
    order.reserve(kFirstNodes);
    Visited visited;
    std::vector<Frame> stack;
    stack.reserve(kFirstNodes);
    auto enter = [&](const Ref& r) {
        if (visited.insert(r.get())) stack.push_back({&r, 0});
    };
    enter(start);
    while (!stack.empty()) {
        Frame& f = stack.back();
        const Tensor& v = **f.node;
        if (f.next < v.parents.size()) {
            enter(v.parents[f.next++]);  // may reallocate the stack; f is not used after this
        } else {
            order.push_back(*f.node);
            stack.pop_back();
        }
    }

    std::fill(grad.begin(), grad.end(), 1.0);
    grad_zero = false;
    for (auto it = order.rbegin(); it != order.rend(); ++it) (*it)->backward_fn();
}

// ---------------------------------------------------------------------------
// add: out = self + other, with other's only row added to every row of self
// when other has one row (the broadcast flag).
//   out(i) = self(i) + other(j),  j = i mod N if broadcast, else j = i;  i ascending

Tensor::Ref Tensor::add(const Ref& other) {
    if (!other) fail("add: other is not a tensor");
    const std::int64_t n = check_operand("add", "self", *this);
    const std::int64_t n_other = check_operand("add", "other", *other);
    const std::int32_t N = shape[1];
    const bool broadcast = other->shape[0] == 1;
    const std::int64_t cols = int_abs(N);  // i mod N for i ≥ 0 runs over 0 … |N|−1
    const std::int64_t need = broadcast ? std::min(n, cols) : n;
    if (n_other < need)
        fail(cat("add: other has shape ", shape_text(other->shape), " (", counted(n_other, "value", "values"),
                 ") but self of shape ", shape_text(shape), " needs ", need));
    Ref self = shared_from_this();
    Ref out = unfilled(shape[0], N);  // both loops below write every value

    const double* a = data.data();
    const double* b = other->data.data();
    double* o = out->data.data();
    if (broadcast && n > 0) {
        kernels::add_row(n / cols, cols, a, b, o);
    } else {
        kernels::add(n, a, b, o);
    }

    link(*out, self, other);
    // dself(i) += G(i);  dother(j) += G(i), j as in the forward step (column sums when broadcast)
    // (a + a: dother adds onto dself, each entry's terms in the order of one loop making both updates)
    out->backward_fn = [node = out.get(), self = std::move(self), other, broadcast, n, cols, need] {
        const double* g = arriving("add", *node, n);
        const auto [da, db] = adding("add", {{"self's grad", *self, n}, {"other's grad", *other, need}});
        if (broadcast && n > cols) {
            kernels::accumulate_and_sum_rows(n / cols, cols, g, da.d, da.fresh, db.d, db.fresh);
        } else {  // entry for entry, or one broadcast row (as a + a always is)
            kernels::accumulate(n, g, da.d, da.fresh);
            kernels::accumulate(need, g, db.d, db.fresh);
        }
    };
    return out;
}

// ---------------------------------------------------------------------------
// matmul: out (M×N) = self (M×K) · other (K×N); other is read as K rows of N
// values whatever its own row count.
//   out(i,j) = Σ_k self(i,k)·other(k,j), k ascending from 0.0, each product rounded

Tensor::Ref Tensor::matmul(const Ref& other) {
    if (!other) fail("matmul: other is not a tensor");
    check_operand("matmul", "self", *this);
    const std::int64_t n_other = check_operand("matmul", "other", *other);
    const std::int32_t M = shape[0], K = shape[1], N = other->shape[1];
    const bool active = M > 0 && K > 0 && N > 0;  // otherwise no product is formed
    const std::int64_t need = active ? static_cast<std::int64_t>(K) * N : 0;
    if (n_other < need)
        fail(cat("matmul: self has shape ", shape_text(shape), " (K = ", K, ") and other has shape ",
                 shape_text(other->shape), ", but other must hold K x N = ", counted(need, "value", "values"), ", not ",
                 n_other));
    check_result_shape("matmul", M, N);
    Ref self = shared_from_this();
    // The product writes every value, each sum started from +0.0; with no
    // product to form, the values are the zeros they start from.
    Ref out = active ? unfilled(M, N) : zeros(M, N);
    if (active) kernels::gemm_nn_into(M, K, N, data.data(), other->data.data(), out->data.data());

    link(*out, self, other);
    // dself += G · otherᵀ (each entry over ascending j);  dother += selfᵀ · G (each entry over ascending i)
    out->backward_fn = [node = out.get(), self = std::move(self), other, M, K, N, active] {
        if (!active) return;
        const std::int64_t mk = static_cast<std::int64_t>(M) * K, kn = static_cast<std::int64_t>(K) * N;
        const double* G = arriving("matmul", *node, static_cast<std::int64_t>(M) * N);
        const double* A = reading("matmul", "self's data", self->data, mk);
        const double* B = reading("matmul", "other's data", other->data, kn);
        if (self == other) {
            // a @ a: both products add into one buffer; keep the interleaved order
            // (the self-side update of each step before its other-side update).
            const auto [self_side, other_side] = adding(
                "matmul", {{"self's grad", *self, mk, Adds::as_stored}, {"other's grad", *other, kn, Adds::as_stored}});
            double* dA = self_side.d;
            double* dB = other_side.d;  // dA itself
            for (std::int64_t i = 0; i < M; ++i)
                for (std::int64_t j = 0; j < N; ++j) {
                    const double g = G[i * N + j];
                    for (std::int64_t k = 0; k < K; ++k) {
                        dA[i * K + k] = dA[i * K + k] + g * B[k * N + j];
                        dB[k * N + j] = dB[k * N + j] + A[i * K + k] * g;
                    }
                }
            return;
        }
        // The room of both products first: once the first has added into
        // self's grad, the second must not fail for want of memory.
        kernels::reserve({{kernels::Gemm::nt, M, K, N}, {kernels::Gemm::tn, M, K, N}});
        const auto [dA, dB] = adding("matmul", {{"self's grad", *self, mk}, {"other's grad", *other, kn}});
        if (dA.fresh)
            kernels::gemm_nt_into(M, K, N, G, B, dA.d);
        else
            kernels::gemm_nt(M, K, N, G, B, dA.d);
        if (dB.fresh)
            kernels::gemm_tn_into(M, K, N, A, G, dB.d);
        else
            kernels::gemm_tn(M, K, N, A, G, dB.d);
    };
    return out;
}

// ---------------------------------------------------------------------------
// tanh: out(i) = tanh(self(i)), libm's tanh once per value, i ascending.

Tensor::Ref Tensor::tanh() {
    const std::int64_t n = check_operand("tanh", "self", *this);
    Ref self = shared_from_this();
    Ref out = unfilled(shape[0], shape[1]);  // the loop writes every value
    const double* x = data.data();
    double* o = out->data.data();
    for (std::int64_t i = 0; i < n; ++i) o[i] = std::tanh(x[i]);

    link(*out, self);
    // dself(i) += (1 − t·t) · G(i), t = out(i) as stored when the closure runs
    out->backward_fn = [node = out.get(), self = std::move(self), n] {
        const double* t = reading("tanh", "the result's data", node->data, n);
        const double* g = arriving("tanh", *node, n);
        const auto [d] = adding("tanh", {{"self's grad", *self, n}});
        kernels::tanh_backward(n, t, g, d.d, d.fresh);
    };
    return out;
}

// ---------------------------------------------------------------------------
// cross_entropy: the mean over the N rows of −ln(1e−7 + p(i, t_i)), where p is
// the softmax of each row of K logits.
//   m = max(−1e9, row's logits, strict >);  e_j = exp(x_j − m);  s = Σ e_j (j ascending);
//   p_j = e_j / s;  total −= ln(1e−7 + p_t) (rows ascending);  loss = total / N

// The row maximum's start and the log floor: cross_entropy::kRowMaxStart and
// cross_entropy::kLogFloor (tensor.h).

Tensor::Ref Tensor::cross_entropy_loss(const Indices& targets) {
    check_operand("cross_entropy", "self", *this);
    const std::int32_t N = shape[0], K = shape[1];
    if (N < 0)
        fail(cat("cross_entropy: logits have shape ", shape_text(shape), "; the row count must not be negative"));
    if (N > 0 && K <= 0)
        fail(cat("cross_entropy: logits have shape ", shape_text(shape), "; ", counted(N, "row needs", "rows need"),
                 " at least one class"));
    if (targets.size() < static_cast<std::size_t>(N))
        fail(cat("cross_entropy: ", counted(N, "row needs", "rows need"), " ", counted(N, "target", "targets"),
                 ", got ", targets.size()));
    for (std::int32_t i = 0; i < N; ++i)
        if (targets[i] < 0 || targets[i] >= K)
            throw std::out_of_range(
                cat("cross_entropy: target ", targets[i], " at position ", i, " is outside the classes 0..", K - 1));
    Ref self = shared_from_this();
    Ref out = zeros(1, 1);
    // Every entry written below: e_j, then e_j / s.
    auto probs = std::make_shared<Values>(storage::unfilled<double>(data.size()));

    double total = 0.0;
    double* p = probs->data();
    for (std::int64_t i = 0; i < N; ++i) {
        const double* x = data.data() + i * K;
        double* pr = p + i * K;
        double m = cross_entropy::kRowMaxStart;
        kernels::row_max(K, x, &m);
        double s = 0.0;
        for (std::int32_t j = 0; j < K; ++j) {
            const double e = std::exp(x[j] - m);
            pr[j] = e;
            s = s + e;
        }
        kernels::divide(K, s, pr);
        total = total - std::log(cross_entropy::kLogFloor + pr[targets[i]]);
    }
    out->data[0] = total / static_cast<double>(N);

    link(*out, self);
    // dx(i,j) += (p(i,j) − [j = t_i]) · (G / N), with the probabilities of the forward step
    out->backward_fn = [node = out.get(), self = std::move(self), targets, probs, N, K] {
        if (N <= 0 || K <= 0) return;
        const double g = arriving("cross_entropy", *node, 1)[0] / static_cast<double>(N);
        const auto [d] = adding("cross_entropy", {{"self's grad", *self, static_cast<std::int64_t>(N) * K}});
        kernels::softmax_xent_backward(N, K, probs->data(), targets.data(), g, d.d, d.fresh);
    };
    return out;
}

// ---------------------------------------------------------------------------
// embedding_concat: result row b is the table rows indices[b·S] … indices[b·S+S−1]
// side by side: out(b, k·E + e) = table(indices[b·S + k], e). A plain copy.

Tensor::Ref embedding_concat(const Tensor::Ref& table, const Tensor::Indices& indices, int block_size) {
    if (!table) fail("embedding_concat: table is not a tensor");
    const std::int32_t S = block_size;
    if (S < 1) fail(cat("embedding_concat: block_size must be at least 1, got ", S));
    if (indices.size() > static_cast<std::size_t>(kMaxCount))
        fail(cat("embedding_concat: ", indices.size(), " indices exceed the largest count ", kMaxCount));
    const std::int32_t n = static_cast<std::int32_t>(indices.size());
    if (n % S != 0) throw std::runtime_error("Indices size must be divisible by block_size");
    check_operand("embedding_concat", "table", *table);
    const std::int32_t B = n / S, R = table->shape[0], E = table->shape[1];
    const std::int64_t W64 = static_cast<std::int64_t>(S) * E;
    check_result_shape("embedding_concat", B, W64);
    std::int32_t top = -1;  // largest index, so the closure can re-check the table's grad
    for (std::int32_t i = 0; i < n; ++i) {
        if (indices[i] < 0 || indices[i] >= R)
            throw std::out_of_range(cat("embedding_concat: index ", indices[i], " at position ", i,
                                        " is outside the table's rows 0..", static_cast<std::int64_t>(R) - 1));
        top = std::max(top, indices[i]);
    }
    const std::int32_t W = static_cast<std::int32_t>(W64);
    Tensor::Ref out = Tensor::unfilled(B, W);  // the copies write every value (B·S·E of them)
    if (B > 0 && E > 0) {
        const double* src = table->data.data();
        double* dst = out->data.data();
        for (std::int64_t b = 0; b < B; ++b)
            for (std::int64_t k = 0; k < S; ++k)
                std::memcpy(dst + b * W + k * E, src + static_cast<std::int64_t>(indices[b * S + k]) * E,
                            sizeof(double) * static_cast<std::size_t>(E));
    }

    link(*out, table);
    // dtable(r, e) += G(b, k·E + e) for r = indices[b·S + k]; blocks, positions, e ascending
    out->backward_fn = [node = out.get(), table, indices, S, B, E, W, top] {
        if (B <= 0 || E <= 0) return;
        const double* g = arriving("embedding_concat", *node, static_cast<std::int64_t>(B) * W);
        // A scatter: rows that no index names keep their zeros.
        const auto [d] =
            adding("embedding_concat",
                   {{"the table's grad", *table, (static_cast<std::int64_t>(top) + 1) * E, Adds::as_stored}});
        // The result's grad as B·S runs of E values (row b holds runs b·S … b·S + S − 1),
        // run i added to the table's row indices[i], in turn.
        kernels::scatter_add_rows(static_cast<std::int64_t>(B) * S, E, indices.data(), g, d.d);
    };
    return out;
}

}  // namespace ondrel
