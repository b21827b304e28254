// A long input on several threads: its stretches run side by side and come
// back joined in order, byte for byte what one thread gives. A file too long
// for one window is read piece by piece and gives what its samples decoded
// whole give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/nb_audio.h"
#include "error/nb_error.h"
#include "nb_quill.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"
#include "support/scratch_dir.h"
#include "support/test_model.h"

namespace {

constexpr int32_t kRate = 16000;

struct Word {
    std::string text;
    unsigned char numbers[16]; // start, end, confidence and tag as the library wrote them
};

struct Result {
    nb_status_t status = NB_STATUS_RUNTIME_ERROR;
    std::string text;
    bool text_null = true;
    bool words_null = true;
    std::vector<Word> words;
    std::vector<std::string> messages;

    bool operator==(const Result &o) const {
        if (status != o.status || text != o.text || text_null != o.text_null || words_null != o.words_null ||
            words.size() != o.words.size())
            return false;
        for (size_t i = 0; i < words.size(); ++i)
            if (words[i].text != o.words[i].text || memcmp(words[i].numbers, o.words[i].numbers, 16) != 0) return false;
        return true;
    }
};

static_assert(sizeof(nb_quill_word_t) == 24, "a word is its text pointer and 16 bytes of numbers");

void PrintTo(const Result &r, std::ostream *os) {
    *os << "status " << r.status << " \"" << r.text << "\" (" << r.words.size() << " words)";
    for (const std::string &m : r.messages) *os << "\n  " << m;
}

Result collect(nb_status_t status, char *text, int32_t n, nb_quill_word_t *words) {
    Result r;
    r.status = status;
    r.text_null = !text;
    r.words_null = !words;
    if (text) r.text = text;
    for (int32_t i = 0; words && i < n; ++i) {
        Word w;
        w.text = words[i].word;
        memcpy(w.numbers, &words[i].start_sec, 16);
        r.words.push_back(w);
    }
    nb_quill_transcript_delete(text);
    nb_quill_words_delete(words);
    r.messages = take_error_stack();
    return r;
}

Result transcribe(nb_quill_t *q, const std::vector<int16_t> &pcm) {
    char *text = nullptr;
    int32_t n = -1;
    nb_quill_word_t *words = nullptr;
    nb_status_t status = nb_quill_process(q, pcm.data(), (int32_t)pcm.size(), &text, &n, &words);
    return collect(status, text, n, words);
}

Result transcribe_file(nb_quill_t *q, const std::string &path) {
    char *text = nullptr;
    int32_t n = -1;
    nb_quill_word_t *words = nullptr;
    nb_status_t status = nb_quill_process_file(q, path.c_str(), &text, &n, &words);
    return collect(status, text, n, words);
}

std::string model_path(bool diarization) {
    test_tones::Options options;
    options.diarization = diarization;
    const std::string path = test_scratch::path(diarization ? "threads_speakers.quill" : "threads.quill");
    EXPECT_TRUE(test_tones::write_file(path, test_tones::build_model(options)));
    return path;
}

nb_quill_t *open(const char *device, bool punctuation, bool diarization) {
    nb_quill_t *q = nullptr;
    EXPECT_EQ(nb_quill_init(model_path(diarization).c_str(), device, punctuation, diarization, &q), NB_STATUS_SUCCESS)
        << testing::PrintToString(take_error_stack());
    return q;
}

void append_silence(std::vector<int16_t> *pcm, double seconds) { pcm->resize(pcm->size() + (size_t)(seconds * kRate)); }

void append_speech(std::vector<int16_t> *pcm, const std::vector<std::string> &words) {
    const std::vector<int16_t> speech = test_tones::speak(words);
    pcm->insert(pcm->end(), speech.begin(), speech.end());
}

// About 80 s in six stretches or more: a silent first stretch (the first word
// still starts the text), speech, a silent stretch in the middle (the flags
// pass through it), speech of both speakers' words, and a short ending.
std::vector<int16_t> long_input() {
    std::vector<int16_t> pcm;
    append_silence(&pcm, 17);
    append_speech(&pcm, test_tones::repeated_sample_words(8));
    append_silence(&pcm, 20);
    append_speech(&pcm, test_tones::repeated_sample_words(9));
    append_speech(&pcm, {"quill"});
    return pcm;
}

void put_le(std::vector<uint8_t> &b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back((uint8_t)(v >> (8 * i)));
}

std::string write_wav(const std::string &name, int32_t rate, int32_t channels, const std::vector<int16_t> &pcm,
                      size_t keep_data_bytes = SIZE_MAX) {
    std::vector<uint8_t> b;
    const uint32_t data = (uint32_t)(pcm.size() * 2);
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    put_le(b, 36 + data, 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(b, 16, 4);
    put_le(b, 1, 2);
    put_le(b, (uint32_t)channels, 2);
    put_le(b, (uint32_t)rate, 4);
    put_le(b, (uint32_t)(rate * channels * 2), 4);
    put_le(b, (uint32_t)(channels * 2), 2);
    put_le(b, 16, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put_le(b, data, 4);
    for (size_t i = 0; i < pcm.size() && 2 * i < keep_data_bytes; ++i) put_le(b, (uint16_t)pcm[i], 2);
    const std::string path = test_scratch::path(name);
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
        fwrite(b.data(), 1, b.size(), f);
        fclose(f);
    }
    return path;
}

// The 16 kHz input at another rate, by linear interpolation.
std::vector<int16_t> at_rate(const std::vector<int16_t> &pcm, int32_t rate) {
    const size_t n = (size_t)((double)pcm.size() * rate / kRate);
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double x = (double)i * kRate / rate;
        const size_t k = (size_t)x;
        const double f = x - (double)k;
        const double a = pcm[k], b = k + 1 < pcm.size() ? pcm[k + 1] : 0;
        out[i] = (int16_t)std::lround(a + (b - a) * f);
    }
    return out;
}

std::vector<int16_t> stereo(const std::vector<int16_t> &pcm) {
    std::vector<int16_t> out;
    for (int16_t s : pcm) out.insert(out.end(), {s, (int16_t)(s / 3)});
    return out;
}

TEST(LongInputThreads, EveryThreadCountGivesTheOneThreadResultByteForByte) {
    const std::vector<int16_t> pcm = long_input();
    ASSERT_GT(pcm.size(), (size_t)75 * kRate);
    const std::string wav = write_wav("threads_44k.wav", 44100, 2, stereo(at_rate(pcm, 44100)));
    struct Case {
        bool punctuation, diarization;
    } cases[] = {{true, false}, {false, false}, {true, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "punctuation " << k.punctuation << ", diarization " << k.diarization);
        nb_quill_t *serial = open("cpu:1", k.punctuation, k.diarization);
        ASSERT_NE(serial, nullptr);
        const Result expected = transcribe(serial, pcm);
        const Result expected_file = transcribe_file(serial, wav);
        nb_quill_delete(serial);
        ASSERT_EQ(expected_file.status, NB_STATUS_SUCCESS) << testing::PrintToString(expected_file);
        ASSERT_EQ(expected.status, NB_STATUS_SUCCESS) << testing::PrintToString(expected);
        ASSERT_GT(expected.words.size(), 60u);
        if (k.punctuation) {
            EXPECT_EQ(expected.text.substr(0, 6), "Hello ");
        }
        for (const char *device : {"cpu:2", "cpu:3", "cpu:5"}) {
            nb_quill_t *q = open(device, k.punctuation, k.diarization);
            ASSERT_NE(q, nullptr);
            // Twice: nothing of one call's lanes reaches the next.
            for (int round = 0; round < 2; ++round) {
                const Result r = transcribe(q, pcm);
                EXPECT_EQ(r, expected) << device << " round " << round;
                EXPECT_TRUE(r.messages.empty()) << testing::PrintToString(r);
            }
            // A file read piece by piece while the lanes run.
            EXPECT_EQ(transcribe_file(q, wav), expected_file) << device;
            nb_quill_delete(q);
        }
    }
}

// A failing allocation on any lane, or in setting the lanes up, fails the call
// with its messages on the calling thread, leaks nothing, and leaves the
// engine ready for the next call.
TEST(LongInputThreads, AFailureOnAnyThreadFailsTheCallAndLeavesTheEngineReady) {
    const long before_open = nb_alloc_testing::live_blocks();
    nb_quill_t *q = open("cpu:2", true, false);
    ASSERT_NE(q, nullptr);
    std::vector<int16_t> pcm;
    append_speech(&pcm, test_tones::repeated_sample_words(4));
    append_silence(&pcm, 6);
    append_speech(&pcm, test_tones::repeated_sample_words(3));
    const Result expected = transcribe(q, pcm);
    ASSERT_EQ(expected.status, NB_STATUS_SUCCESS);
    ASSERT_EQ(expected.words.size(), 28u) << expected.text;
    // The engine's own lane keeps a cache of working buffers sized by the
    // stretches it ran, and which stretches it runs depends on the scheduler:
    // a few blocks either way. A failure path that lost memory on every call
    // would soon pass the slack; one that lost a single block shows when the
    // engine is gone.
    const long live = nb_alloc_testing::live_blocks();
    constexpr long kCacheSlack = 16;
    // Under the thread sanitizer every fifth allocation is enough to reach
    // each path, at a fifth of the time.
#if defined(__SANITIZE_THREAD__)
    const long step = 5;
#else
    const long step = 1;
#endif
    long n = 1;
    for (;; n += step) {
        nb_alloc_testing::fail_at(n);
        Result r = transcribe(q, pcm);
        nb_alloc_testing::fail_at(0);
        if (r.status == NB_STATUS_SUCCESS) {
            EXPECT_EQ(r, expected);
            break;
        }
        EXPECT_EQ(r.status, NB_STATUS_OUT_OF_MEMORY) << n;
        EXPECT_TRUE(r.text_null && r.words_null) << n;
        EXPECT_FALSE(r.messages.empty()) << n;
        EXPECT_LE(nb_alloc_testing::live_blocks(), live + kCacheSlack) << n;
        ASSERT_EQ(transcribe(q, pcm), expected) << n;
    }
    EXPECT_GT(n, 20);
    nb_quill_delete(q);
    EXPECT_EQ(nb_alloc_testing::live_blocks(), before_open);
}

TEST(LongFile, ReadPieceByPieceGivesTheResultOfTheWholeSamples) {
    const std::vector<int16_t> pcm = long_input();
    struct Case {
        const char *name;
        int32_t rate, channels;
        std::vector<int16_t> samples;
        size_t keep_data_bytes;
    } cases[] = {
        {"long_16k.wav", 16000, 1, pcm, SIZE_MAX},
        {"long_16k_stereo.wav", 16000, 2, stereo(pcm), SIZE_MAX},
        {"long_48k.wav", 48000, 1, at_rate(pcm, 48000), SIZE_MAX},
        {"long_44k.wav", 44100, 1, at_rate(pcm, 44100), SIZE_MAX},
        {"long_8k.wav", 8000, 1, at_rate(pcm, 8000), SIZE_MAX},
        // Cut short: the header announces all of it, the file holds 50 s.
        {"long_16k_cut.wav", 16000, 1, pcm, (size_t)50 * 16000 * 2 + 7},
        {"long_48k_cut.wav", 48000, 1, at_rate(pcm, 48000), (size_t)50 * 48000 * 2 + 7},
        // Cut to less than a window: transcribed as one stretch.
        {"long_48k_short.wav", 48000, 1, at_rate(pcm, 48000), (size_t)20 * 48000 * 2},
    };
    const std::pair<const char *, bool> engines[] = {{"cpu:1", false}, {"cpu:2", false}, {"cpu:2", true}};
    for (const auto &[device, diarization] : engines) {
        nb_quill_t *q = open(device, true, diarization);
        ASSERT_NE(q, nullptr);
        for (const Case &k : cases) {
            SCOPED_TRACE(testing::Message() << device << (diarization ? " with speakers " : " ") << k.name);
            const std::string path = write_wav(k.name, k.rate, k.channels, k.samples, k.keep_data_bytes);
            nb_error_begin_call();
            int16_t *decoded = nullptr;
            int32_t count = 0;
            ASSERT_EQ(nb_audio_decode_file(path.c_str(), &decoded, &count), NB_STATUS_SUCCESS);
            const std::vector<std::string> decode_messages = take_error_stack();
            const std::vector<int16_t> whole(decoded, decoded + count);
            nb_mem_free(decoded);
            const Result expected = transcribe(q, whole);
            ASSERT_EQ(expected.status, NB_STATUS_SUCCESS) << testing::PrintToString(expected);
            const Result r = transcribe_file(q, path);
            EXPECT_EQ(r, expected);
            // A file cut short says so, as decoding it whole does.
            EXPECT_EQ(r.messages, decode_messages);
            EXPECT_EQ(r.messages.empty(), k.keep_data_bytes == SIZE_MAX);
        }
        nb_quill_delete(q);
    }
}

} // namespace

namespace {

// A file cut short before its first 512 samples: the warning that it was cut,
// then the refusal of too few samples, as when it is decoded whole.
TEST(LongFile, ACutFileTooShortToTranscribeSaysBoth) {
    nb_quill_t *q = open("cpu:2", true, false);
    ASSERT_NE(q, nullptr);
    const std::string path = write_wav("cut_too_short.wav", 48000, 1, std::vector<int16_t>(48000, 100), 2 * 900);
    nb_error_begin_call();
    int16_t *decoded = nullptr;
    int32_t count = 0;
    ASSERT_EQ(nb_audio_decode_file(path.c_str(), &decoded, &count), NB_STATUS_SUCCESS);
    const std::vector<int16_t> whole(decoded, decoded + count);
    nb_mem_free(decoded);
    ASSERT_LT(count, 512);
    std::vector<std::string> expected = take_error_stack();
    ASSERT_EQ(expected.size(), 1u);
    const Result r = transcribe(q, whole);
    EXPECT_EQ(r.status, NB_STATUS_INVALID_ARGUMENT);
    expected.insert(expected.end(), r.messages.begin(), r.messages.end());
    const Result from_file = transcribe_file(q, path);
    EXPECT_EQ(from_file.status, NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(from_file.messages, expected);
    nb_quill_delete(q);
}

} // namespace
