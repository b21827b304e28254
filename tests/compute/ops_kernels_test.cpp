// Every kernel of every instruction-set level against the reference
// arithmetic, on random data across shapes, aligned and misaligned.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "compute/kernels_api.h"
#include "compute/ops_reference.h"

namespace {

// A buffer whose first element sits `shift` elements past a 64-byte boundary.
template <typename T> class Buffer {
public:
    // The storage gets 64 bytes of slack on top of n + shift, so the skip to the next 64-byte
    // boundary still leaves room for n elements. With int16_t and a base 16 bytes past a boundary,
    // skip is 48 / 2 = 24 elements. The vector is never resized afterwards, which keeps data_
    // valid.
    Buffer(size_t n, size_t shift = 0) : storage_(n + shift + 64 / sizeof(T)) {
        uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
        size_t skip = ((64 - base % 64) % 64) / sizeof(T);
        data_ = storage_.data() + skip + shift;
        n_ = n;
    }
    T *data() { return data_; }
    T &operator[](size_t i) { return data_[i]; }
    std::vector<T> copy() const { return std::vector<T>(data_, data_ + n_); }
    // Writes v.size() elements from the shifted start, so v must not be longer than the n given to
    // the constructor.
    void fill(const std::vector<T> &v) { std::memcpy(data_, v.data(), v.size() * sizeof(T)); }

private:
    std::vector<T> storage_;
    T *data_;
    size_t n_;
};

// Draws as int because std::uniform_int_distribution is not defined for 8-bit types, then narrows.
// Both bounds are inclusive and must fit T, as -128 to 127 does for int8_t.
template <typename T> std::vector<T> random_values(std::mt19937 &rng, size_t n, int lo, int hi) {
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<T> v(n);
    for (auto &x : v) x = static_cast<T>(d(rng));
    return v;
}

// One row of the kernel table. A null pointer means the level has no such variant, and the tests
// check for it before calling. The exact variants are only run on lengths that fill whole vectors.
struct Level {
    const char *name;
    int lanes; // int16 lanes of the vector kernels, 0 for portable
    bool available;
    void (*add)(int16_t *, const int16_t *, const int16_t *, int64_t);
    void (*outputs)(const nb_linear_view_t *, int64_t, int64_t);
    void (*outputs_exact)(const nb_linear_view_t *, int64_t, int64_t);
    void (*pairs)(const nb_linear_view_t *, int64_t, int64_t);
    void (*pairs_exact)(const nb_linear_view_t *, int64_t, int64_t);
    void (*cell)(const nb_cell_view_t *, int32_t, int32_t);
    void (*cell_exact)(const nb_cell_view_t *, int32_t, int32_t);
    void (*softmax)(const nb_softmax_view_t *, int64_t, int64_t);
    void (*normalise)(const nb_normalise_view_t *, int64_t, int64_t);
};

// The position in this list is the test parameter, so the order must match the indices in
// INSTANTIATE_TEST_SUITE_P. Levels the processor lacks are listed too: taking a kernel's address
// is harmless, and SetUp skips them before anything is called.
std::vector<Level> levels() {
    __builtin_cpu_init();
    return {
        {"portable", 0, true, nb_kernel_add_portable, nb_kernel_linear_outputs_portable, nullptr, nullptr, nullptr,
         nb_kernel_cell_portable, nullptr, nb_kernel_softmax_portable, nb_kernel_normalise_portable},
        {"sse41", 8, __builtin_cpu_supports("sse4.1") != 0, nb_kernel_add_sse41, nb_kernel_linear_outputs_sse41,
         nb_kernel_linear_outputs_exact_sse41, nb_kernel_linear_pairs_sse41, nb_kernel_linear_pairs_exact_sse41,
         nb_kernel_cell_sse41, nb_kernel_cell_exact_sse41, nb_kernel_softmax_sse41, nb_kernel_normalise_sse41},
        {"avx2", 16, __builtin_cpu_supports("avx2") != 0, nb_kernel_add_avx2, nb_kernel_linear_outputs_avx2,
         nb_kernel_linear_outputs_exact_avx2, nb_kernel_linear_pairs_avx2, nb_kernel_linear_pairs_exact_avx2,
         nb_kernel_cell_avx2, nb_kernel_cell_exact_avx2, nb_kernel_softmax_avx2, nb_kernel_normalise_avx2},
    };
}

class OpsKernels : public ::testing::TestWithParam<int> {
protected:
    // A skip raised here keeps the test body from running, so no kernel is called with
    // instructions the processor does not have.
    void SetUp() override {
        level_ = levels()[GetParam()];
        if (!level_.available) GTEST_SKIP() << level_.name << " not supported by this processor";
    }
    Level level_{};
    // The seed is fixed and gtest builds a new fixture for each test, so a failing case sees the
    // same data when it is run again alone.
    std::mt19937 rng_{12345};
};

TEST_P(OpsKernels, Add) {
    // The vector add takes only whole vectors. Portable has 0 lanes, so 1 stands in to keep the
    // modulo below defined. Of these lengths AVX2 skips 1, 8 and 1000, since 1000 % 16 is 8, while
    // SSE4.1 skips only 1.
    int step = level_.lanes ? level_.lanes : 1;
    for (int64_t n : {1, 8, 16, 48, 1000, 4096}) {
        if (n % step) continue;
        // For int16_t, shift 1 is 2 bytes off the boundary, and shift 8 is 16 bytes off, which is
        // aligned for a 128-bit load but not for a 256-bit one.
        for (size_t shift : {0, 1, 8}) {
            // With both operands over the full range, about a quarter of the sums leave int16, so
            // overflow is compared as well as plain addition.
            auto a = random_values<int16_t>(rng_, n, -32768, 32767);
            auto b = random_values<int16_t>(rng_, n, -32768, 32767);
            Buffer<int16_t> ba(n, shift), bb(n, shift), out(n, shift);
            ba.fill(a);
            bb.fill(b);
            std::vector<int16_t> want(n);
            nb_reference_add(want.data(), a.data(), b.data(), n);
            level_.add(out.data(), ba.data(), bb.data(), n);
            EXPECT_EQ(out.copy(), want) << "n=" << n << " shift=" << shift;
        }
    }
}

// Shapes one product: the input is rows x in_features of int16, the weights out_features x
// in_features of int8, the bias one int8 per output, and the result rows x out_features of int16.
struct LinearCase {
    int32_t rows, out_features, in_features;
};

// Runs one linear kernel over a view and compares with the reference, for
// plain and accumulating calls.
template <typename Run> void check_linear(std::mt19937 &rng, LinearCase c, size_t shift, Run run, const char *what) {
    for (bool accumulate : {false, true}) {
        auto x = random_values<int16_t>(rng, size_t(c.rows) * c.in_features, -32768, 32767);
        auto w = random_values<int8_t>(rng, size_t(c.out_features) * c.in_features, -128, 127);
        auto bias = random_values<int8_t>(rng, c.out_features, -128, 127);
        // The output starts with random contents in both modes. An accumulating call adds to them,
        // and a plain call must give a result that does not depend on them.
        auto old = random_values<int16_t>(rng, size_t(c.rows) * c.out_features, -32768, 32767);
        Buffer<int16_t> bx(x.size(), shift), out(old.size(), shift);
        // The weights are shifted along with the input and output, but the bias always starts on a
        // 64-byte boundary.
        Buffer<int8_t> bw(w.size(), shift), bb(bias.size());
        bx.fill(x);
        bw.fill(w);
        bb.fill(bias);
        out.fill(old);
        // The reference updates a copy of the same old contents, which it needs as its starting
        // point when accumulate is set.
        std::vector<int16_t> want = old;
        nb_reference_linear(want.data(), x.data(), w.data(), bias.data(), c.rows, c.out_features, c.in_features,
                            accumulate);
        nb_linear_view_t v{out.data(), bx.data(),      bw.data(),     bb.data(),
                           c.rows,     c.out_features, c.in_features, accumulate};
        run(&v);
        EXPECT_EQ(out.copy(), want) << what << " rows=" << c.rows << " out=" << c.out_features
                                    << " in=" << c.in_features << " shift=" << shift << " acc=" << accumulate;
    }
}

// Shared by the output, pair and VNNI tests, which filter it by shape. Single-row entries feed the
// pair kernels, and input lengths that fill whole vectors feed the exact ones: 24 inputs are exact
// for SSE4.1 but not for AVX2. A new entry is therefore picked up by whichever tests it suits.
const LinearCase kLinearCases[] = {
    {1, 1, 1},
    {1, 7, 40},
    {1, 8, 16},
    {1, 40, 768},
    {1, 66, 384},
    {1, 9, 17},
    {1, 2, 8},
    {3, 7, 40},
    {2, 8, 16},
    {4, 40, 48},
    {5, 13, 31},
    {2, 1, 600},
    {3, 24, 24},
    {2, 33, 64},
    // Register blocks of several rows and outputs, with rows and outputs left over.
    {9, 10, 80},
    {8, 12, 96},
    {13, 6, 100},
    {4, 4, 32},
    {7, 11, 33},
    {1, 1152, 80},
    {1, 23, 384},
    {1, 17, 4097},
    {1, 6, 130},
};

TEST_P(OpsKernels, LinearOutputs) {
    for (LinearCase c : kLinearCases) {
        for (size_t shift : {0, 1}) {
            int64_t total = int64_t{c.rows} * c.out_features;
            // Three uneven ranges, as the work split produces them.
            auto run_split = [&](auto kernel) {
                return [=](const nb_linear_view_t *v) {
                    // A total of 21 from 3 rows of 7 is cut into 0-7, 7-10 and 10-21, so a range
                    // may end in the middle of a row. A total of 1 gives 0-0, 0-0 and 0-1, so the
                    // kernels must accept empty ranges.
                    kernel(v, 0, total / 3);
                    kernel(v, total / 3, total / 2);
                    kernel(v, total / 2, total);
                };
            };
            check_linear(rng_, c, shift, run_split(level_.outputs), "outputs");
            // The null check has to come first: portable has no exact kernel and 0 lanes, and the
            // modulo would divide by zero.
            if (level_.outputs_exact && c.in_features % level_.lanes == 0)
                check_linear(rng_, c, shift, run_split(level_.outputs_exact), "outputs exact");
        }
    }
}

TEST_P(OpsKernels, LinearPairs) {
    if (!level_.pairs) GTEST_SKIP() << "no pair kernels at this level";
    for (LinearCase c : kLinearCases) {
        // The pair kernels split the outputs of a single row, so cases with several rows do not
        // apply.
        if (c.rows != 1) continue;
        for (size_t shift : {0, 1}) {
            for (int64_t items : {1, 2, 3, 4}) {
                // No more items than whole pairs of outputs: 7 outputs make 3 pairs, so 4 items
                // are left out. A single output has no whole pair and runs with one item only.
                if (items > 1 && items > c.out_features / 2) continue;
                auto all_items = [&](auto kernel) {
                    return [=](const nb_linear_view_t *v) {
                        // The items run from last to first, so a kernel that relied on an earlier
                        // item having finished would give a wrong result.
                        for (int64_t i = items - 1; i >= 0; i--) kernel(v, i, items);
                    };
                };
                check_linear(rng_, c, shift, all_items(level_.pairs), "pairs");
                // The exact pair kernels need an even output count and inputs in multiples of 16,
                // at SSE4.1 too, although its vectors hold only 8 lanes.
                if (c.out_features % 2 == 0 && c.in_features % 16 == 0)
                    check_linear(rng_, c, shift, all_items(level_.pairs_exact), "pairs exact");
            }
        }
    }
}

TEST_P(OpsKernels, Cell) {
    int lanes = level_.lanes;
    for (int32_t h : {1, 7, 16, 24, 128, 130, 200, 384}) {
        for (size_t shift : {0, 1}) {
            // The first block size covers the cell in one call, the second cuts it at 128. For h
            // up to 128 both make a single call.
            for (int32_t block : {h, 128}) {
                auto gates = random_values<int16_t>(rng_, 3 * size_t(h), -32768, 32767);
                // A few gates near the clamp points and zero.
                for (int32_t i = 0; i < 3 * h; i += 5) gates[i] = static_cast<int16_t>((i % 3 - 1) * 8128 + i % 7 - 3);
                auto cell = random_values<int16_t>(rng_, h, -32768, 32767);
                // The reference works on its own copies of the gates and the cell, because both
                // are compared after the run as well as the hidden output. The originals stay
                // untouched to load each kernel's buffers.
                std::vector<int16_t> want_gates = gates, want_cell = cell, want_hidden(h);
                nb_reference_cell(want_hidden.data(), want_cell.data(), want_gates.data(), h);
                for (int exact = 0; exact < 2; exact++) {
                    auto kernel = exact ? level_.cell_exact : level_.cell;
                    // This also keeps portable, with its 0 lanes, away from the modulo on the next
                    // line.
                    if (!kernel) continue;
                    // An exact kernel needs the length and every block edge on a whole vector.
                    // With h = 200, SSE4.1 runs because 200 % 8 is 0, and AVX2 skips because 200 %
                    // 16 is 8.
                    if (exact && (h % lanes || (block % lanes && block < h))) continue;
                    Buffer<int16_t> bg(gates.size(), shift), bc(h, shift), bh(h, shift);
                    bg.fill(gates);
                    bc.fill(cell);
                    nb_cell_view_t v{bh.data(), bc.data(), bg.data(), h};
                    // The last block is cut short at h: 130 in blocks of 128 runs as 0-128 and
                    // 128-130.
                    for (int32_t b = 0; b < h; b += block) kernel(&v, b, b + block < h ? b + block : h);
                    EXPECT_EQ(bh.copy(), want_hidden) << "h=" << h << " block=" << block << " exact=" << exact;
                    EXPECT_EQ(bc.copy(), want_cell) << "h=" << h << " block=" << block << " exact=" << exact;
                    EXPECT_EQ(bg.copy(), want_gates) << "h=" << h << " block=" << block << " exact=" << exact;
                }
            }
        }
    }
}

TEST_P(OpsKernels, Softmax) {
    int step = level_.lanes ? level_.lanes : 1;
    for (int32_t rows : {1, 3}) {
        for (int32_t cols : {1, 5, 8, 16, 40, 48, 64}) {
            if (cols % step) continue;
            for (size_t shift : {0, 1}) {
                // The spread bounds the distance between values in a row: 100 keeps it within 201,
                // 4000 within 8001, and 32767 allows the full 65535.
                for (int spread : {100, 4000, 32767}) {
                    auto x = random_values<int16_t>(rng_, size_t(rows) * cols, -spread - 1, spread);
                    if (spread == 32767) x[0] = -32768; // distances past 32767
                    std::vector<int32_t> want(x.size());
                    nb_reference_softmax(want.data(), x.data(), rows, cols);
                    Buffer<int16_t> bx(x.size(), shift);
                    Buffer<int32_t> out(x.size(), shift);
                    bx.fill(x);
                    nb_softmax_view_t v{out.data(), bx.data(), rows, cols};
                    level_.softmax(&v, 0, 1);
                    // Continues from the first row's call, so rows must be computed independently
                    // of each other. With one row this range is empty and must write nothing.
                    level_.softmax(&v, 1, rows);
                    EXPECT_EQ(out.copy(), want) << "rows=" << rows << " cols=" << cols << " spread=" << spread;
                }
            }
        }
    }
}

TEST_P(OpsKernels, SoftmaxWorkedRow) {
    // One full vector, or two columns for portable, because x[1] has to exist.
    int cols = level_.lanes ? level_.lanes : 2;
    std::vector<int16_t> x(cols, -32768);
    // One value at 0 against -32768 everywhere else puts the others at a distance of 32768, one
    // more than int16 can hold.
    x[1] = 0;
    Buffer<int16_t> bx(cols);
    Buffer<int32_t> out(cols);
    bx.fill(x);
    nb_softmax_view_t v{out.data(), bx.data(), 1, cols};
    level_.softmax(&v, 0, 1);
    std::vector<int32_t> want(x.size());
    nb_reference_softmax(want.data(), x.data(), 1, cols);
    EXPECT_EQ(out.copy(), want);
}

TEST_P(OpsKernels, Normalise) {
    int step = level_.lanes ? level_.lanes : 1;
    for (int32_t rows : {1, 5}) {
        for (int32_t count : {3, 8, 16, 40, 48}) {
            if (count % step) continue;
            for (size_t shift : {0, 1}) {
                // Differences stay within int16, where every variant agrees.
                auto x = random_values<int16_t>(rng_, size_t(rows) * count, -16384, 16383);
                // With both inputs in -16384 to 16383, the difference runs from -32768 to 32767
                // and just fills int16. Widening either range would make the levels disagree.
                auto offset = random_values<int16_t>(rng_, count, -16384, 16383);
                auto scale = random_values<int16_t>(rng_, count, -32768, 32767);
                std::vector<int16_t> want(x.size());
                nb_reference_normalise(want.data(), x.data(), offset.data(), scale.data(), rows, count);
                Buffer<int16_t> bx(x.size(), shift), bo(count, shift), bs(count, shift), out(x.size(), shift);
                bx.fill(x);
                bo.fill(offset);
                bs.fill(scale);
                nb_normalise_view_t v{out.data(), bx.data(), bo.data(), bs.data(), rows, count};
                level_.normalise(&v, 0, rows);
                EXPECT_EQ(out.copy(), want) << "rows=" << rows << " count=" << count;
                // In place.
                nb_normalise_view_t in_place{bx.data(), bx.data(), bo.data(), bs.data(), rows, count};
                // Must stay after the separate-output run, since it overwrites the input that run
                // reads.
                level_.normalise(&in_place, 0, rows);
                EXPECT_EQ(bx.copy(), want) << "in place rows=" << rows << " count=" << count;
            }
        }
    }
}

// 30000 - (-10000) does not fit in int16: the vector kernels wrap it to
// -25536 before scaling, the portable kernel saturates the true 40000.
TEST_P(OpsKernels, NormaliseDifferenceBeyondInt16) {
    int count = level_.lanes ? level_.lanes : 1;
    Buffer<int16_t> x(count), offset(count), scale(count), out(count);
    for (int i = 0; i < count; i++) {
        x[i] = 30000;
        offset[i] = -10000;
        // A scale of 1024 leaves the difference as it is, so the expected values show directly how
        // each level treats 40000: 40000 - 65536 is -25536.
        scale[i] = 1024;
    }
    nb_normalise_view_t v{out.data(), x.data(), offset.data(), scale.data(), 1, count};
    level_.normalise(&v, 0, 1);
    for (int i = 0; i < count; i++) EXPECT_EQ(out[i], level_.lanes ? -25536 : 32767);
}

// Ends the test name with the level's name instead of an index. gtest requires these suffixes to
// be unique and made of letters, digits and underscores.
std::string level_name(const ::testing::TestParamInfo<int> &param) { return levels()[param.param].name; }

// The values index levels(), so a level added there runs only once its index is listed here.
INSTANTIATE_TEST_SUITE_P(Ops, OpsKernels, ::testing::Values(0, 1, 2), level_name);

} // namespace

// The 512-bit VNNI linear kernels: flattened ranges cut anywhere, and single
// rows by pairs with every item count, against the reference.
TEST(OpsKernelsVnni, LinearBlocksAndPairs) {
    __builtin_cpu_init();
    // Both features are required: a processor with only one of them skips the whole test.
    if (!__builtin_cpu_supports("avx512vnni") || !__builtin_cpu_supports("avx512bw"))
        GTEST_SKIP() << "processor lacks AVX-512 VNNI";
    std::mt19937 rng(99);
    for (LinearCase c : kLinearCases) {
        for (size_t shift : {0, 1}) {
            int64_t total = int64_t{c.rows} * c.out_features;
            check_linear(
                rng, c, shift,
                [=](const nb_linear_view_t *v) {
                    // The same three cuts as in LinearOutputs, but for every input length, since
                    // these kernels have no separate exact variant to filter for.
                    nb_kernel_linear_blocked_avx512(v, 0, total / 3);
                    nb_kernel_linear_blocked_avx512(v, total / 3, total / 2);
                    nb_kernel_linear_blocked_avx512(v, total / 2, total);
                },
                "vnni blocks");
            if (c.rows != 1) continue;
            for (int64_t items : {1, 2, 3, 4}) {
                if (items > 1 && items > c.out_features / 2) continue;
                check_linear(
                    rng, c, shift,
                    [=](const nb_linear_view_t *v) {
                        for (int64_t i = items - 1; i >= 0; i--) nb_kernel_linear_pairs_blocked_avx512(v, i, items);
                    },
                    "vnni pairs");
                // A second pair kernel under the same contract: the same view, the same item
                // numbering and the same expected result.
                check_linear(
                    rng, c, shift,
                    [=](const nb_linear_view_t *v) {
                        for (int64_t i = items - 1; i >= 0; i--) nb_kernel_linear_pairs_bytes_avx512(v, i, items);
                    },
                    "vnni byte pairs");
            }
        }
    }
}
