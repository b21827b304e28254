// File transcription with every allocation failing in turn, one container
// at a time: each failing call reports OUT_OF_MEMORY, leaves nothing
// allocated, and the next normal call gives the normal transcript.
//
// Only allocations through the library's own allocator can be made to fail.
// libsndfile, libmpg123, libvorbis, libopus, FAAD2 and libwebm allocate with
// the C allocator behind our back, so their own out-of-memory paths are not
// reached here (LeakSanitizer still watches what they hold).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "nb_quill.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"
#include "support/test_model.h"
#include "support/external_tools.h"

namespace {

namespace fx = audio_fixtures;

struct Transcript {
    nb_status_t status = NB_STATUS_SUCCESS;
    std::string text;
    std::vector<std::string> words;
    bool operator==(const Transcript &) const = default;
};

Transcript process_file(nb_quill_t *q, const std::string &path) {
    Transcript t;
    char *text = nullptr;
    int32_t count = 0;
    nb_quill_word_t *words = nullptr;
    t.status = nb_quill_process_file(q, path.c_str(), &text, &count, &words);
    if (t.status != NB_STATUS_SUCCESS) {
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(words, nullptr);
        return t;
    }
    t.text = text;
    for (int32_t i = 0; i < count; ++i) t.words.emplace_back(words[i].word);
    nb_quill_transcript_delete(text);
    nb_quill_words_delete(words);
    return t;
}

TEST(ProcessFileSweep, OutOfMemoryAtEveryAllocationOfEachFormat) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    const std::string model = fx::path("sweep_tones.quill");
    ASSERT_TRUE(test_tones::write_file(model, test_tones::build_model()));
    nb_quill_t *q = nullptr;
    ASSERT_EQ(nb_quill_init(model.c_str(), "cpu:1", true, false, &q), NB_STATUS_SUCCESS);
    const std::string wav = fx::path("sweep.wav");
    fx::write_bytes(wav, test_tones::wav_bytes(test_tones::speak({"hello"})));

    struct Format {
        const char *file;
        const char *ffmpeg; // null: the WAV itself
    };
    const Format formats[] = {
        {"sweep.wav", nullptr},
        {"sweep.flac", "-ar 22050 -c:a flac"},
        {"sweep.mp3", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k"},
        {"sweep.opus", "-ar 48000 -c:a libopus -b:a 64k"},
        {"sweep.ogg", "-ar 32000 -c:a libvorbis -q:a 5"},
        {"sweep.webm", "-ar 48000 -c:a libopus -b:a 64k"},
        {"sweep.m4a", "-ar 44100 -c:a aac -b:a 128k"},
    };
    for (const Format &f : formats) {
        SCOPED_TRACE(f.file);
        const std::string path = fx::path(f.file);
        if (f.ffmpeg != nullptr && !fx::ffmpeg(wav, path, f.ffmpeg)) {
            std::printf("ffmpeg cannot make %s: skipped\n", f.file);
            continue;
        }
        const Transcript expected = process_file(q, path);
        ASSERT_EQ(expected.status, NB_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
        ASSERT_FALSE(expected.words.empty());
        const long live = nb_alloc_testing::live_blocks();
        long n = 1;
        for (;; ++n) {
            nb_alloc_testing::fail_at(n);
            const Transcript t = process_file(q, path);
            nb_alloc_testing::fail_at(0);
            const std::vector<std::string> stack = take_error_stack();
            if (t.status == NB_STATUS_SUCCESS) {
                EXPECT_EQ(t, expected);
                break;
            }
            EXPECT_EQ(t.status, NB_STATUS_OUT_OF_MEMORY) << n;
            EXPECT_FALSE(stack.empty()) << n;
            EXPECT_EQ(nb_alloc_testing::live_blocks(), live) << n;
            ASSERT_EQ(process_file(q, path), expected) << n;
            ASSERT_LT(n, 5000);
        }
        EXPECT_GT(n, 5);
    }
    nb_quill_delete(q);
}

} // namespace
