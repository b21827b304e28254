#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/nb_audio.h"
#include "audio/nb_resampler.h"
#include "audio_fixtures.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"

namespace {

namespace fx = audio_fixtures;

// A reader that announces `total` samples at `rate` but holds only `holds`.
struct FakeSource {
    int32_t rate = 16000;
    int32_t total = 0;
    int32_t holds = 0;
    int32_t position = 0;
    int reads = 0;
};

int32_t fake_total(void *s) { return static_cast<FakeSource *>(s)->total; }
int32_t fake_channels(void *) { return 1; }
int32_t fake_rate(void *s) { return static_cast<FakeSource *>(s)->rate; }
nb_status_t fake_read(void *state, int32_t n, int16_t *out) {
    auto *s = static_cast<FakeSource *>(state);
    s->reads += 1;
    for (int32_t i = 0; i < n; ++i, ++s->position) {
        if (s->position >= s->holds) {
            return NB_STATUS_IO_ERROR;
        }
        out[i] = static_cast<int16_t>(s->position % 2000);
    }
    return NB_STATUS_SUCCESS;
}
const nb_audio_reader_ops_t fake_ops = {nullptr, nullptr, fake_total, fake_channels, fake_rate, fake_read};

struct Result {
    nb_status_t status;
    std::vector<int16_t> samples;
    std::vector<std::string> stack;
};

Result run(FakeSource *source) {
    nb_audio_reader_t reader = {};
    reader.state = source;
    reader.ops = &fake_ops;
    nb_error_begin_call();
    Result r;
    int32_t count = 0;
    r.status = nb_audio_prepare(&reader, &count);
    if (r.status == NB_STATUS_SUCCESS) {
        int16_t *samples = nullptr;
        r.status = nb_audio_fill(&reader, &count, &samples);
        if (samples != nullptr) {
            r.samples.assign(samples, samples + count);
        }
        nb_mem_free(samples);
    }
    reader.state = nullptr; // not ours to destroy
    nb_audio_reader_release(&reader);
    r.stack = take_error_stack();
    return r;
}

// Read in blocks, so that a cut file loses at most one block of what it holds.
TEST(AudioDriver, SixteenKilohertzIsPassedThroughInBlocks) {
    FakeSource s;
    s.total = s.holds = 5000;
    const Result r = run(&s);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS);
    EXPECT_EQ(s.reads, 5);
    ASSERT_EQ(r.samples.size(), 5000u);
    for (int32_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(r.samples[static_cast<size_t>(i)], i % 2000);
    }
}

TEST(AudioDriver, ShortfallInTheLastBlockLeavesSilence) {
    FakeSource s;
    s.rate = 44100;
    s.total = 44100;
    s.holds = 44100 - 500; // about 180 output samples short
    const Result r = run(&s);
    ASSERT_EQ(r.status, NB_STATUS_SUCCESS);
    ASSERT_EQ(r.samples.size(), 16000u);
    EXPECT_TRUE(r.stack.empty());
    for (size_t t = 16000 - 150; t < 16000; ++t) {
        ASSERT_EQ(r.samples[t], 0) << t;
    }
    EXPECT_NE(r.samples[15000], 0);
}

// Data that runs short before the last block is a file cut short: what it
// held is kept, to the block, and the reader is marked.
TEST(AudioDriver, EarlierShortfallKeepsWhatWasRead) {
    for (int32_t rate : {44100, 16000, 8000}) {
        FakeSource s;
        s.rate = rate;
        s.total = rate;
        s.holds = rate / 2;
        nb_audio_reader_t reader = {};
        reader.state = &s;
        reader.ops = &fake_ops;
        int32_t count = 0;
        ASSERT_EQ(nb_audio_prepare(&reader, &count), NB_STATUS_SUCCESS) << rate;
        int16_t *samples = nullptr;
        ASSERT_EQ(nb_audio_fill(&reader, &count, &samples), NB_STATUS_SUCCESS) << rate;
        EXPECT_TRUE(reader.truncated) << rate;
        // Half a second at 16 kHz, less at most one block of input.
        EXPECT_LE(count, 8000) << rate;
        EXPECT_GE(count, 8000 - 2 * 1024 * 16000 / rate) << rate;
        EXPECT_NE(samples[count / 2], 0) << rate;
        nb_mem_free(samples);
        reader.state = nullptr;
        nb_audio_reader_release(&reader);
    }
}

// A header may claim any length: memory follows what is actually decoded.
TEST(AudioDriver, AbsurdTotalsAreRefusedOrNotAllocatedUpFront) {
    FakeSource huge;
    huge.rate = 8000;
    huge.total = INT32_MAX / 2 + 1; // doubled it would not fit in 32 bits
    huge.holds = 100;
    EXPECT_EQ(run(&huge).status, NB_STATUS_INVALID_ARGUMENT);

    // The claim is not believed: the file is treated as cut after what it holds.
    FakeSource claims;
    claims.total = INT32_MAX;
    claims.holds = 3000;
    const Result r = run(&claims);
    EXPECT_EQ(r.status, NB_STATUS_SUCCESS);
    EXPECT_LE(r.samples.size(), 3000u);
    FakeSource resampled;
    resampled.rate = 48000;
    resampled.total = INT32_MAX;
    resampled.holds = 30000;
    const Result down = run(&resampled);
    EXPECT_EQ(down.status, NB_STATUS_SUCCESS);
    EXPECT_LE(down.samples.size(), 10000u);
}

TEST(AudioDriver, AllocationFailuresReportAndLeakNothing) {
    const std::string wav = fx::write_wav("oom.wav", 44100, 2, fx::signal(44100, 2, 20000));
    for (long n = 1;; ++n) {
        const long live = nb_alloc_testing::live_blocks();
        nb_error_begin_call();
        nb_alloc_testing::fail_at(n);
        int16_t *samples = nullptr;
        int32_t count = 0;
        const nb_status_t status = nb_audio_decode_file(wav.c_str(), &samples, &count);
        nb_alloc_testing::fail_at(0);
        const std::vector<std::string> stack = take_error_stack();
        if (status == NB_STATUS_SUCCESS) {
            EXPECT_EQ(count, 7256);
            nb_mem_free(samples);
            EXPECT_GT(n, 5);
            break;
        }
        EXPECT_EQ(status, NB_STATUS_OUT_OF_MEMORY) << n;
        ASSERT_GE(stack.size(), 1u) << n;
        ASSERT_LE(stack.size(), 2u) << n; // and the reason in words
        EXPECT_TRUE(stack[0] == framed(300) || stack[0] == framed(200, "Failed to allocate, out of memory.")) << n;
        EXPECT_EQ(nb_alloc_testing::live_blocks(), live) << n;
    }
}

} // namespace
