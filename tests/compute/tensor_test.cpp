// Tensors, parameter upload and the buffer cache on a CPU context.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"

namespace {
// Runs tensor and buffer cache calls against a fresh CPU context for each test, and checks at
// teardown that every block allocated since setup is gone. A tensor handed to the cache belongs to
// the cache, while one taken out belongs to the test, which must destroy it or give it back before
// teardown. Tests look straight into the context's cache slots, where position and age decide
// which buffer is reused or dropped. Allocation failures are injected through a counter that
// teardown switches off.
class TensorTest : public ::testing::Test {
protected:
    void SetUp() override {
        nb_error_begin_call(); // the message stack is ready from here on
        // Drops messages left from before, since tests compare the whole stack with an exact list.
        take_error_stack();
        // Taken after the error stack is set up and before the device opens, so the context's own
        // blocks must be gone at teardown too.
        baseline_ = nb_alloc_testing::live_blocks();
        ASSERT_EQ(nb_device_open("cpu:1", nullptr, &ctx_), NB_STATUS_SUCCESS);
    }
    void TearDown() override {
        // Some tests end with a failure still armed, and a failed assertion can leave one behind
        // as well.
        nb_alloc_testing::fail_at(0);
        // The release must come before the count, because the context still owns the tensors in
        // its cache.
        nb_device_release(ctx_);
        EXPECT_EQ(nb_alloc_testing::live_blocks(), baseline_);
    }
    // Fills entries 0, 1, ... with fresh tensors of the given sizes.
    std::vector<nb_tensor_t *> cache(std::vector<int32_t> sizes) {
        std::vector<nb_tensor_t *> tensors;
        for (int32_t size : sizes) {
            tensors.push_back(nb_tensor_create(ctx_, size, 0));
            // From here on the cache owns the tensor. The returned pointers serve for comparison
            // and may dangle once the cache drops an entry.
            nb_buffer_cache_give(ctx_, tensors.back());
        }
        return tensors;
    }
    int cached() const {
        int n = 0;
        for (const auto &entry : ctx_->buffer_cache) n += entry.tensor != nullptr;
        return n;
    }
    nb_device_t *ctx_ = nullptr;
    long baseline_ = 0;
};

using BufferCacheTest = TensorTest;

TEST_F(TensorTest, CreateMapWriteAndDestroy) {
    nb_tensor_t *t = nb_tensor_create(ctx_, 40, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 40u);
    EXPECT_EQ(t->flags, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t->data) % 32, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % 32, 0u);
    EXPECT_EQ(nb_tensor_size(ctx_, t), 40);
    // On the CPU, mapping hands out the tensor's own memory and not a copy.
    EXPECT_EQ(nb_tensor_map(ctx_, t, NB_MAP_READ), t->data);
    nb_tensor_unmap(ctx_, t, NB_UNMAP_UNCHANGED);

    const char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Offset 32 plus 8 bytes ends exactly at the size of 40, the last range that fits; the same
    // write at 33 is one byte too long.
    EXPECT_EQ(nb_tensor_write(ctx_, t, bytes, 32, 8), NB_STATUS_SUCCESS);
    EXPECT_EQ(memcmp(static_cast<char *>(t->data) + 32, bytes, 8), 0);
    // Ranges outside the buffer are refused, not written.
    EXPECT_EQ(nb_tensor_write(ctx_, t, bytes, 33, 8), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nb_tensor_write(ctx_, t, bytes, -1, 1), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nb_tensor_write(ctx_, t, bytes, 0, -1), NB_STATUS_INVALID_ARGUMENT);
    // 2147483647 + 8 does not fit in a signed 32-bit integer, so a bounds check on a wrapped sum
    // would let this through.
    EXPECT_EQ(nb_tensor_write(ctx_, t, bytes, 0x7FFFFFFF, 8), NB_STATUS_INVALID_ARGUMENT);
    nb_tensor_destroy(ctx_, t);
    nb_tensor_destroy(ctx_, nullptr);

    // Creation allocates at least twice. When the second allocation fails, the first block must be
    // released, which the count at teardown confirms.
    for (long n : {1, 2}) {
        nb_alloc_testing::fail_at(n);
        EXPECT_EQ(nb_tensor_create(ctx_, 64, 0), nullptr);
    }
}

TEST_F(TensorTest, ParameterTensorsAreZeroedExternalAndUsedInPlace) {
    nb_tensor_t *param = nb_param_tensor_create(ctx_, 24);
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(param->size, 24u);
    EXPECT_EQ(param->flags, NB_TENSOR_EXTERNAL);
    EXPECT_EQ(std::vector<char>(static_cast<char *>(param->data), static_cast<char *>(param->data) + 24),
              std::vector<char>(24, 0));
    // A marker that shows later that neither the upload nor the destroy call touched the contents.
    static_cast<char *>(param->data)[5] = 9;

    long live = nb_alloc_testing::live_blocks();
    EXPECT_EQ(nb_tensor_upload(ctx_, param), param);
    nb_tensor_destroy(ctx_, param); // an external tensor is left alone
    EXPECT_EQ(nb_alloc_testing::live_blocks(), live);
    EXPECT_EQ(static_cast<char *>(param->data)[5], 9);
    // Since destroy skips external tensors, the two blocks are freed by hand, the data first
    // because its pointer is read from the record.
    nb_device_free(ctx_, param->data);
    nb_device_free(ctx_, param);

    for (long n : {1, 2}) {
        nb_alloc_testing::fail_at(n);
        EXPECT_EQ(nb_param_tensor_create(ctx_, 24), nullptr);
    }
    // Disarmed first, so that the null result below comes from the negative size and not from an
    // injected failure.
    nb_alloc_testing::fail_at(0);
    EXPECT_EQ(nb_param_tensor_create(ctx_, -1), nullptr);
}

TEST_F(TensorTest, UploadCopiesOwnedTensorsAndReportsFailures) {
    nb_tensor_t *src = nb_tensor_create(ctx_, 16, 0);
    memset(src->data, 7, 16);
    nb_tensor_t *copy = nb_tensor_upload(ctx_, src);
    ASSERT_NE(copy, nullptr);
    // Fatal on purpose: if both were the same tensor, destroying the copy would free the source
    // that is used further down.
    ASSERT_NE(copy, src);
    EXPECT_EQ(copy->size, 16u);
    EXPECT_EQ(copy->flags, 0u);
    EXPECT_EQ(memcmp(copy->data, src->data, 16), 0);
    nb_tensor_destroy(ctx_, copy);

    nb_alloc_testing::fail_at(1);
    EXPECT_EQ(nb_tensor_upload(ctx_, src), nullptr);
    nb_alloc_testing::fail_at(0);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(804, "Failed to allocate, out of memory.")});

    // An external record without data is created empty on the device.
    nb_tensor_t bare = {8, NB_TENSOR_EXTERNAL, nullptr};
    // External alone is not enough for use in place: with no data the result is a new tensor that
    // the caller owns. The record itself lives on the stack and must not be destroyed.
    copy = nb_tensor_upload(ctx_, &bare);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->size, 8u);
    EXPECT_EQ(copy->flags, 0u);
    nb_tensor_destroy(ctx_, copy);
    nb_tensor_destroy(ctx_, src);
}

TEST_F(BufferCacheTest, TakeFromAnEmptyCacheCreatesExactSize) {
    nb_tensor_t *t = nb_buffer_cache_take(ctx_, 123);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 123u);
    EXPECT_EQ(cached(), 0);
    nb_buffer_cache_give(ctx_, t);
    EXPECT_EQ(ctx_->buffer_cache[0].tensor, t);
    EXPECT_EQ(nb_buffer_cache_take(ctx_, 123), t); // exact fit, no allocation
    nb_tensor_destroy(ctx_, t);
    // The only cached tensor has been taken out, so this request has to allocate and meets the
    // failure.
    nb_alloc_testing::fail_at(1);
    EXPECT_EQ(nb_buffer_cache_take(ctx_, 10), nullptr);
    EXPECT_EQ(nb_buffer_cache_take(ctx_, -1), nullptr);
}

TEST_F(BufferCacheTest, TakeChoosesExactThenSmallestLarger) {
    struct Case {
        int32_t request;
        int expected; // index of the cached tensor returned, -1 for a new one
    };
    // With 100, 200 and 300 cached, 150 takes 200 and 250 takes 300, while 300 and 100 match
    // exactly. 50 takes 100, the smallest that is large enough, and 400 fits nowhere, so a new
    // tensor is made.
    for (Case c : {Case{150, 1}, Case{250, 2}, Case{300, 2}, Case{100, 0}, Case{50, 0}, Case{400, -1}}) {
        SCOPED_TRACE(c.request);
        auto tensors = cache({100, 200, 300});
        nb_tensor_t *t = nb_buffer_cache_take(ctx_, c.request);
        ASSERT_NE(t, nullptr);
        if (c.expected >= 0) {
            EXPECT_EQ(t, tensors[c.expected]);
            // Taking empties the slot and leaves the other entries where they are.
            EXPECT_EQ(ctx_->buffer_cache[c.expected].tensor, nullptr);
            EXPECT_EQ(cached(), 2);
        } else {
            EXPECT_EQ(t->size, 400u);
            EXPECT_EQ(cached(), 3);
        }
        nb_tensor_destroy(ctx_, t);
        // Clears the slots so that the next case fills from index 0 again. A taken tensor's slot
        // is already null, and the pointers are reset so that the context does not destroy them a
        // second time.
        for (auto &entry : ctx_->buffer_cache) {
            nb_tensor_destroy(ctx_, entry.tensor);
            entry.tensor = nullptr;
        }
    }
    // The 300 comes first but is larger than needed; of the two equal 200s, the one at the lower
    // index is returned.
    auto twins = cache({300, 200, 200});
    EXPECT_EQ(nb_buffer_cache_take(ctx_, 150), twins[1]);
    nb_tensor_destroy(ctx_, twins[1]);
}

TEST_F(BufferCacheTest, GiveIntoAFullCacheDisplacesTheOldest) {
    auto tensors = cache(std::vector<int32_t>(NB_BUFFER_CACHE_ENTRIES, 32));
    // Each give ages the entries already present by one, so the first tensor has aged once for
    // every later one.
    EXPECT_EQ(ctx_->buffer_cache[0].age, NB_BUFFER_CACHE_ENTRIES - 1);
    // Counted with the cache full: one tensor is added and one destroyed, so the total must come
    // out the same.
    long live = nb_alloc_testing::live_blocks();
    nb_tensor_t *extra = nb_tensor_create(ctx_, 32, 0);
    nb_buffer_cache_give(ctx_, extra);
    EXPECT_EQ(ctx_->buffer_cache[0].tensor, extra); // the oldest, destroyed
    EXPECT_EQ(ctx_->buffer_cache[0].age, 0);
    EXPECT_EQ(nb_alloc_testing::live_blocks(), live);

    // Equal ages: the lowest index goes.
    for (auto &entry : ctx_->buffer_cache) entry.age = 5;
    nb_tensor_t *another = nb_tensor_create(ctx_, 32, 0);
    nb_buffer_cache_give(ctx_, another);
    EXPECT_EQ(ctx_->buffer_cache[0].tensor, another);
    EXPECT_EQ(ctx_->buffer_cache[1].tensor, tensors[1]);
    // The give raised the survivor from 5 to 6, while a newcomer starts at 0.
    EXPECT_EQ(ctx_->buffer_cache[1].age, 6);
}

TEST_F(BufferCacheTest, TrimDestroysOnlyBuffersAboveTheLimit) {
    long live = nb_alloc_testing::live_blocks();
    // 64 equals the limit and stays; 65 is just above it and goes.
    auto tensors = cache({64, 4096, 65, 1 << 20});
    nb_buffer_cache_trim(ctx_, 64);
    EXPECT_EQ(cached(), 1);
    EXPECT_EQ(ctx_->buffer_cache[0].tensor, tensors[0]);
    EXPECT_EQ(nb_buffer_cache_take(ctx_, 64), tensors[0]);
    nb_tensor_destroy(ctx_, tensors[0]);
    EXPECT_EQ(nb_alloc_testing::live_blocks(), live);
}

TEST_F(BufferCacheTest, IdleBuffersExpireAfter128GiveBacks) {
    nb_tensor_t *idle = nb_tensor_create(ctx_, 64, 0);
    nb_buffer_cache_give(ctx_, idle);
    nb_tensor_t *busy = nb_tensor_create(ctx_, 16, 0);
    long live = nb_alloc_testing::live_blocks();
    // Each pass ages the idle tensor by one through the give; the take adds nothing. The busy
    // tensor uses the second slot and leaves it empty again.
    for (int i = 0; i < 128; ++i) {
        nb_buffer_cache_give(ctx_, busy);
        ASSERT_EQ(nb_buffer_cache_take(ctx_, 16), busy);
    }
    EXPECT_EQ(ctx_->buffer_cache[0].tensor, idle);
    EXPECT_EQ(ctx_->buffer_cache[0].age, 128);
    // This raises the idle age to 129, past the limit of 128. The busy tensor lands in slot 0, so
    // the expired entry is removed before a free slot is chosen.
    nb_buffer_cache_give(ctx_, busy); // the 129th give-back
    EXPECT_EQ(cached(), 1);
    EXPECT_EQ(ctx_->buffer_cache[0].tensor, busy);
    // A tensor takes two blocks, its record and its data.
    EXPECT_EQ(nb_alloc_testing::live_blocks(), live - 2);

    nb_buffer_cache_give(ctx_, nullptr);
    EXPECT_EQ(ctx_->buffer_cache[0].age, 0); // no ageing for a null give
}

// The context destroys what its cache still holds.
TEST_F(BufferCacheTest, ContextDestructionEmptiesTheCache) {
    // The pointers are dropped on purpose: the real check is the block count in teardown, after
    // the context is released.
    cache({10, 20, 30});
    EXPECT_EQ(cached(), 3);
}
} // namespace
