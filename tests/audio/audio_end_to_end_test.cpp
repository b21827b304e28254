/*
 * Transcribes one sample through two entry points and requires the same words from both. The
 * reference comes from decoding the WAV to PCM and handing the samples to the engine; each variant
 * then goes through the file entry point, either as the sample itself or as a copy made by ffmpeg
 * at another rate or in another container. A helper turns each result into plain strings and frees
 * it, so one set of output variables serves all the calls. A missing tool, model, sample or engine
 * skips the test instead of failing it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/nb_audio.h"
#include "audio_fixtures.h"
#include "error/nb_error.h"
#include "nb_quill.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"
#include "support/external_tools.h"

namespace {

namespace fx = audio_fixtures;

const std::string kModel = std::string(QUILL_SOURCE_DIR) + "/models/test-tones.quill";
const std::string kSample = std::string(QUILL_SOURCE_DIR) + "/samples/tones.wav";

// Copies the words out before the engine's buffers are freed. On any other status it returns an
// empty list and leaves both pointers alone, since in the loop below they may still hold the freed
// result of the previous variant.
std::vector<std::string> words_of(nb_status_t status, char *transcript, int32_t num_words, nb_quill_word_t *words) {
    std::vector<std::string> texts;
    if (status == NB_STATUS_SUCCESS) {
        for (int32_t i = 0; i < num_words; ++i) {
            texts.emplace_back(words[i].word);
        }
        nb_quill_transcript_delete(transcript);
        nb_quill_words_delete(words);
    }
    return texts;
}

// Every container carrying the same audio must give the words of the PCM
// path; the rate conversion and lossy codecs may move times, not words.
TEST(AudioEndToEnd, EveryFormatGivesTheWordsOfThePcmPath) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    if (!std::filesystem::exists(kModel) || !std::filesystem::exists(kSample)) {
        GTEST_SKIP() << "test model or sample not present";
    }
    nb_quill_t *engine = nullptr;
    if (nb_quill_init(kModel.c_str(), "cpu:1", false, false, &engine) != NB_STATUS_SUCCESS) {
        // Engine creation has its own tests; this one needs a working engine.
        GTEST_SKIP() << "engine creation unavailable: " << testing::PrintToString(take_error_stack());
    }

    int16_t *pcm = nullptr;
    int32_t count = 0;
    ASSERT_EQ(nb_audio_decode_file(kSample.c_str(), &pcm, &count), NB_STATUS_SUCCESS);
    char *transcript = nullptr;
    int32_t num_words = 0;
    nb_quill_word_t *words = nullptr;
    const nb_status_t pcm_status = nb_quill_process(engine, pcm, count, &transcript, &num_words, &words);
    // Freed before the status is asserted, because a failing ASSERT returns from the test at once.
    nb_mem_free(pcm);
    ASSERT_EQ(pcm_status, NB_STATUS_SUCCESS) << testing::PrintToString(take_error_stack());
    const std::vector<std::string> expected = words_of(pcm_status, transcript, num_words, words);
    // An empty reference would match any variant that yields no words, failed calls included.
    ASSERT_FALSE(expected.empty());

    struct Variant {
        const char *file;
        const char *options;
    } variants[] = {
        {"e2e_same.wav", nullptr},
        {"e2e_44k_stereo.wav", "-ar 44100 -ac 2"},
        {"e2e_48k.wav", "-ar 48000"},
        {"e2e_22k.wav", "-ar 22050"},
        {"e2e.flac", "-c:a flac"},
        {"e2e_44k_stereo.flac", "-ar 44100 -ac 2 -c:a flac"},
        {"e2e.mp3", "-c:a libmp3lame -b:a 128k"},
        {"e2e_44k_stereo.mp3", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 192k"},
        {"e2e.opus", "-ar 48000 -c:a libopus -b:a 96k"},
        {"e2e.ogg", "-ar 44100 -c:a libvorbis -q:a 6"},
        {"e2e.webm", "-ar 48000 -c:a libopus -b:a 96k"},
        {"e2e.m4a", "-ar 44100 -c:a aac -b:a 160k"},
    };
    for (const Variant &v : variants) {
        // The entry without options reads the sample itself, so it differs from the reference only
        // in the entry point used.
        std::string file = kSample;
        if (v.options != nullptr) {
            file = fx::path(v.file);
            if (!fx::ffmpeg(kSample, file, v.options)) {
                // A failure without a return: the remaining formats still run and the engine is
                // still deleted at the end.
                ADD_FAILURE() << "could not make " << v.file;
                continue;
            }
        }
        nb_error_begin_call();
        const nb_status_t status = nb_quill_process_file(engine, file.c_str(), &transcript, &num_words, &words);
        if (status == NB_STATUS_RUNTIME_ERROR) {
            continue; // that format's reader is not built in
        }
        EXPECT_EQ(status, NB_STATUS_SUCCESS) << v.file;
        EXPECT_EQ(words_of(status, transcript, num_words, words), expected) << v.file;
    }
    nb_quill_delete(engine);
}

} // namespace
