// Live transcription: the stretch logic on the cases shared with the Node
// package (tests/fixtures/stream/cases.json), and `quill transcribe -`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_input.h"
#include "nb_quill.h"
#include "stream.h"
#include "support/error_stack.h"
#include "support/test_system.h"

namespace fs = std::filesystem;
using namespace quill_cli;
using namespace std::string_literals;

namespace {

// Tests live transcription inside the process and through the built command. Cases from a JSON
// table become 16 kHz samples in build_audio, which StreamTranscriber receives in chunks and the
// command receives on standard input; both must give the finals listed in the table. StreamTest
// owns the engine and wraps it as a Recognizer, while BurstRecognizer replaces it where a test
// must know exactly which samples each call got. The probing of file lengths and the resampler are
// tested on their own.
const fs::path source_dir = QUILL_SOURCE_DIR;
const fs::path quill_command = fs::path(QUILL_BINARY_DIR) / "cli" / "quill";
// Samples per second, as a double so that dividing a sample count by it keeps the fraction.
constexpr double rate = 16000;

// A file that cannot be opened reads as empty text, so the failure shows up in the caller, for
// instance when the JSON is parsed.
std::string read_text(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

nlohmann::json load_table() {
    return nlohmann::json::parse(read_text(source_dir / "tests/fixtures/stream/cases.json"));
}

// Looks for the data chunk and ignores the format chunk, so the file must really hold 16 kHz mono
// 16-bit samples.
std::vector<int16_t> read_wav_16k_mono(const fs::path &path) {
    std::string bytes = read_text(path);
    // WAV numbers are little-endian. Each byte goes through unsigned char first, since a plain
    // char above 0x7f may be negative and would fill the upper bits with ones.
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    };
    // The chunks begin after the 12 bytes of "RIFF", size and "WAVE". The loop needs a whole
    // 8-byte chunk header before it reads one.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = u32(at + 4);
        if (bytes.compare(at, 4, "data") == 0) {
            // The stated size may exceed the file, as in a header written to a pipe, so it is cut
            // to the bytes that are there. Half of that is the sample count, and an odd last byte
            // is dropped.
            size_t count = std::min<size_t>(size, bytes.size() - at - 8) / 2;
            std::vector<int16_t> samples(count);
            std::memcpy(samples.data(), bytes.data() + at + 8, count * 2);
            return samples;
        }
        // Chunks start at even offsets, so an odd size is followed by a pad byte: a size of 3
        // moves on by 8 + 3 + 1 = 12.
        at += 8 + size + (size & 1);
    }
    // Marks the test as failed but goes on, so callers receive an empty vector.
    ADD_FAILURE() << path << " has no audio";
    return {};
}

// xorshift32: the same integer noise as the Node tests make.
std::vector<int16_t> noise(size_t count, int amplitude, uint32_t seed) {
    std::vector<int16_t> out(count);
    // Zero would stay zero through every shift and xor, so a seed of 0 is replaced by 1.
    uint32_t x = seed ? seed : 1;
    for (int16_t &sample : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The remainder spans 2 * amplitude + 1 values: with amplitude 20 it is 0 to 40, which
        // becomes -20 to 20. The wider signed type keeps the subtraction from wrapping.
        sample =
            static_cast<int16_t>(static_cast<int64_t>((x >> 8) % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude);
    }
    return out;
}

// Turns seconds into a number of samples. Rounding matters because a product that comes out just
// below a whole number would lose a sample if it were cut off.
size_t seconds(double value) { return static_cast<size_t>(std::llround(value * rate)); }

std::vector<int16_t> build_audio(const nlohmann::json &test_case) {
    std::vector<int16_t> audio;
    // Segments are appended in order, each a slice of a file, silence or noise.
    for (const auto &segment : test_case["audio"]) {
        if (segment.contains("file")) {
            std::vector<int16_t> whole = read_wav_16k_mono(source_dir / segment["file"].get<std::string>());
            // Both bounds are in seconds and default to the whole file. They must lie within it,
            // since the iterators made from them are not checked.
            size_t from = segment.contains("from") ? seconds(segment["from"]) : 0;
            size_t to = segment.contains("to") ? seconds(segment["to"]) : whole.size();
            audio.insert(audio.end(), whole.begin() + from, whole.begin() + to);
        } else if (segment.contains("silence")) {
            audio.insert(audio.end(), seconds(segment["silence"]), 0);
        } else {
            std::vector<int16_t> part = noise(seconds(segment["noise"]), segment["amplitude"], segment["seed"]);
            audio.insert(audio.end(), part.begin(), part.end());
        }
    }
    // The background lies over everything, silence included, so it is added once the full length
    // is known. The sum is formed as an int and clamped, as a loud sample would otherwise wrap to
    // the opposite sign.
    if (test_case.contains("background")) {
        std::vector<int16_t> hiss =
            noise(audio.size(), test_case["background"]["amplitude"], test_case["background"]["seed"]);
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] = static_cast<int16_t>(std::clamp(audio[i] + hiss[i], -32768, 32767));
    }
    return audio;
}

// Options that a case leaves out keep the defaults of StreamOptions, so those cases test the
// defaults as well.
StreamOptions options_of(const nlohmann::json &test_case) {
    StreamOptions options;
    const nlohmann::json &given = test_case["options"];
    if (given.contains("minPauseSec")) options.min_pause_sec = given["minPauseSec"];
    if (given.contains("maxStretchSec")) options.max_stretch_sec = given["maxStretchSec"];
    if (given.contains("partialIntervalSec")) options.partial_interval_sec = given["partialIntervalSec"];
    return options;
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path model = source_dir / table_["model"].get<std::string>();
        // The table is a member initialised before SetUp runs, so the model path can come from it.
        // The engine is opened without diarization, and a model that does not load skips the test
        // instead of failing it.
        if (nb_quill_init(model.string().c_str(), "cpu:1", true, false, &engine_) != NB_STATUS_SUCCESS) {
            take_error_stack();
            GTEST_SKIP() << "the tone model cannot be loaded";
        }
    }
    void TearDown() override { nb_quill_delete(engine_); }

    // Has the shape of a Recognizer: true with the result in out, or false with the reason in
    // failure. The count is narrowed to 32 bits for the engine.
    bool transcribe(const int16_t *pcm, size_t count, Transcription &out, Failure &failure) {
        char *transcript = nullptr;
        int32_t num_words = 0;
        nb_quill_word_t *words = nullptr;
        nb_status_t status =
            nb_quill_process(engine_, pcm, static_cast<int32_t>(count), &transcript, &num_words, &words);
        if (status != NB_STATUS_SUCCESS) {
            failure = take_failure(status);
            return false;
        }
        // The text is copied into a string here, and the words in the loop below, so the engine's
        // buffers can be released before returning.
        out = {transcript, {}};
        for (int32_t i = 0; i < num_words; ++i)
            out.words.push_back({words[i].word, words[i].start_sec, words[i].end_sec, words[i].confidence, -1});
        nb_quill_transcript_delete(transcript);
        nb_quill_words_delete(words);
        return true;
    }

    // The function holds a pointer to the fixture, so it must not be used after the test has
    // ended.
    Recognizer recognizer() {
        return [this](const int16_t *pcm, size_t count, Transcription &out, Failure &failure) {
            return transcribe(pcm, count, out, failure);
        };
    }

    nlohmann::json table_ = load_table();
    nb_quill_t *engine_ = nullptr;
};

TEST_F(StreamTest, SharedCasesGiveTheirFinalsAtEveryChunkSizeWithEachWordOnce) {
    for (const auto &test_case : table_["cases"]) {
        const std::vector<int16_t> audio = build_audio(test_case);
        Transcription whole;
        Failure failure;
        // One call over the whole recording gives the words that the finals, joined together, have
        // to match.
        ASSERT_TRUE(transcribe(audio.data(), audio.size(), whole, failure));
        std::vector<std::string> whole_words;
        for (const Word &word : whole.words) whole_words.push_back(word.text);

        for (size_t chunk : table_["chunk_samples"].get<std::vector<size_t>>()) {
            SCOPED_TRACE(test_case["name"].get<std::string>() + ", chunks of " + std::to_string(chunk));
            std::vector<FinalEvent> finals;
            size_t partials = 0;
            // Starts at an impossible value, so a stream that sends no end event fails the
            // duration check.
            double duration = -1;
            StreamTranscriber stream(recognizer(), options_of(test_case),
                                     {[&](const PartialEvent &) { ++partials; },
                                      [&](const FinalEvent &event) { finals.push_back(event); },
                                      [&](const EndEvent &event) { duration = event.duration; }});
            for (size_t at = 0; at < audio.size(); at += chunk)
                ASSERT_TRUE(stream.write(audio.data() + at, std::min(chunk, audio.size() - at), true, failure));
            // finish closes the last stretch and sends the end event, so the finals and the
            // duration are complete just after it.
            ASSERT_TRUE(stream.finish(failure));

            std::vector<std::string> texts, words;
            double spoken = 0;
            for (const FinalEvent &final : finals) {
                texts.push_back(final.text);
                spoken += final.end - final.start;
                for (const Word &word : final.words) {
                    words.push_back(word.text);
                    // Word times count from the start of the stream, not of the stretch; 50 ms of
                    // slack allow for a word timed slightly before its stretch.
                    EXPECT_GE(word.start, final.start - 0.05);
                }
            }
            EXPECT_EQ(texts, test_case["finals"].get<std::vector<std::string>>());
            // Shows that no word is lost or heard twice where two stretches meet.
            EXPECT_EQ(words, whole_words);
            EXPECT_DOUBLE_EQ(duration, static_cast<double>(audio.size()) / rate);
            if (test_case.value("cut_inside_word", false)) {
                // The last final ends with the audio and is no cut, so it is left out. A cut
                // counts as inside a word when it lies more than 30 ms from both of the word's
                // ends.
                bool inside = std::any_of(finals.begin(), finals.end() - 1, [&](const FinalEvent &final) {
                    return std::any_of(whole.words.begin(), whole.words.end(), [&](const Word &word) {
                        return final.end > word.start + 0.03 && final.end < word.end - 0.03;
                    });
                });
                EXPECT_TRUE(inside) << "no cut inside a word";
            }
            // Chunks of 160 samples are 10 ms, fine enough for partials to come on time. About
            // three per spoken second are expected, less one for each final: 2.5 s in two finals
            // need floor(7.5) - 2 = 5.
            if (chunk == 160) {
                EXPECT_GE(static_cast<double>(partials), std::floor(3 * spoken) - static_cast<double>(finals.size()));
            }
        }
    }
}

TEST_F(StreamTest, RecogniserFailureIsReportedAndTheStreamGoesOn) {
    const std::vector<int16_t> audio = build_audio(table_["cases"][0]);
    int calls = 0;
    std::vector<std::string> texts;
    StreamTranscriber stream(
        [&](const int16_t *pcm, size_t count, Transcription &out, Failure &failure) {
            // Just the first call fails; the later ones reach the engine, so the same stretch can
            // succeed when it is tried again.
            if (++calls == 1) {
                failure = {NB_STATUS_RUNTIME_ERROR, {"injected"}};
                return false;
            }
            return transcribe(pcm, count, out, failure);
        },
        {}, {nullptr, [&](const FinalEvent &event) { texts.push_back(event.text); }, nullptr});
    Failure failure;
    bool failed = false;
    // Goes on writing after a failed write, as a live source would, and merely remembers that one
    // failed.
    for (size_t at = 0; at < audio.size(); at += 16000)
        if (!stream.write(audio.data() + at, std::min<size_t>(16000, audio.size() - at), false, failure)) failed = true;
    ASSERT_TRUE(stream.finish(failure));
    EXPECT_TRUE(failed);
    // The same object went into the later writes and into finish, so the injected status still
    // being there shows that success leaves it untouched.
    EXPECT_EQ(failure.status, NB_STATUS_RUNTIME_ERROR);
    // The rest of the failed write is kept and the stretch tried again: nothing is lost.
    EXPECT_EQ(texts, (std::vector<std::string>{"Hello world quill tone.", "Hello world quill tone."}));
}

TEST_F(StreamTest, StretchAfterAFinishedSentenceStartsWithACapital) {
    // A transcription that hears the words before its stretch may run their
    // sentence on into it ("...tone hello world"): the final after one that
    // ended a sentence still starts a new one. With no full stop before it
    // (punctuation off), the text is left as the recogniser gave it.
    const std::vector<int16_t> audio = build_audio(table_["cases"][0]);
    for (bool punctuated : {true, false}) {
        SCOPED_TRACE(punctuated ? "punctuated" : "plain");
        std::vector<std::string> texts;
        StreamTranscriber stream(
            [&](const int16_t *pcm, size_t count, Transcription &out, Failure &failure) {
                if (!transcribe(pcm, count, out, failure)) return false;
                // Just the transcript is changed, not the words. The cast is needed because
                // tolower is undefined for negative char values.
                for (char &c : out.transcript) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (!punctuated) std::erase(out.transcript, '.');
                return true;
            },
            {}, {nullptr, [&](const FinalEvent &event) { texts.push_back(event.text); }, nullptr});
        Failure failure;
        // All the audio arrives in one write, so the stretches must be found inside it and not at
        // the borders of writes.
        ASSERT_TRUE(stream.write(audio.data(), audio.size(), false, failure));
        ASSERT_TRUE(stream.finish(failure));
        // The first final stays in lower case even with punctuation, since no finished sentence
        // comes before it.
        const std::vector<std::string> expected =
            punctuated ? std::vector<std::string>{"hello world quill tone.", "Hello world quill tone."}
                       : std::vector<std::string>{"hello world quill tone", "hello world quill tone"};
        EXPECT_EQ(texts, expected);
    }
}

// A recogniser that finds where in the stream the audio it is given begins
// (the faint noise under everything is unique over 8 samples) and hears a
// word in each loud burst whose middle it holds, timed within that audio.
class BurstRecognizer {
public:
    struct Burst {
        std::string word;
        int64_t from, to; // stream samples
    };
    // Where in the stream the audio of one call began and how many samples it held, which lets a
    // test check how much context was passed.
    struct Call {
        int64_t begin, count;
    };

    BurstRecognizer(const std::vector<int16_t> &audio, std::vector<Burst> bursts) : bursts_(std::move(bursts)) {
        // emplace reports false for a key it already has, so noise that repeats itself over 8
        // samples fails here instead of misplacing a call later.
        for (size_t i = 0; i + 8 <= audio.size(); ++i) EXPECT_TRUE(begins_.emplace(key(&audio[i]), i).second);
    }

    // Needs at least 8 samples, as the key is read from the first 8 without looking at count.
    bool operator()(const int16_t *pcm, size_t count, Transcription &out, Failure &) {
        const auto found = begins_.find(key(pcm));
        EXPECT_NE(found, begins_.end());
        // An unknown beginning has already been reported above; 0 merely keeps the call from using
        // a missing entry.
        const int64_t begin = found == begins_.end() ? 0 : static_cast<int64_t>(found->second);
        const int64_t end = begin + static_cast<int64_t>(count);
        calls.push_back({begin, static_cast<int64_t>(count)});
        out = {};
        for (const Burst &burst : bursts_) {
            const int64_t from = std::max(burst.from, begin), to = std::min(burst.to, end);
            // A burst belongs to the audio that holds its middle: one from 40000 to 56000 is heard
            // if the audio begins at 47000 but not at 49000. Two stretches that divide a burst
            // therefore cannot both hear it.
            if (from >= to || (burst.from + burst.to) / 2 < begin || (burst.from + burst.to) / 2 >= end) continue;
            // The times are relative to the audio of this call, as the engine's are; the stream
            // has to turn them into stream times.
            out.words.push_back({burst.word, static_cast<double>(from - begin) / rate,
                                 static_cast<double>(to - begin) / rate, 0.9, -1});
            out.transcript += (out.transcript.empty() ? "" : " ") + burst.word;
        }
        return true;
    }

    std::vector<Call> calls;

private:
    // Packs the low bytes of eight samples into 64 bits. Faint noise varies in exactly those
    // bytes, so they tell positions apart.
    static uint64_t key(const int16_t *pcm) {
        uint64_t k = 0;
        for (int i = 0; i < 8; ++i) k = k << 8 | static_cast<uint8_t>(pcm[i]);
        return k;
    }

    std::vector<Burst> bursts_;
    std::unordered_map<uint64_t, size_t> begins_;
};

TEST(StreamContextTest, FinalsHearTheSecondsBeforeTheirStretchFromTheBlockGrid) {
    // Two words 6.5 s apart: the second final hears the first word again, as
    // context, and gives only its own.
    std::vector<int16_t> audio = noise(12 * 16000, 20, 3);
    const std::vector<BurstRecognizer::Burst> bursts = {{"one", 40000, 56000}, {"two", 160000, 176000}};
    // Lays a square wave that changes sign every 16 samples over each burst, a tone of 500 Hz. It
    // is added to the noise rather than replacing it, so the keys inside a burst stay distinct.
    for (const auto &burst : bursts)
        for (int64_t i = burst.from; i < burst.to; ++i)
            audio[i] = static_cast<int16_t>(audio[i] + (i & 16 ? 6000 : -6000));

    for (bool partials : {false, true}) {
        SCOPED_TRACE(partials ? "with partials" : "finals only");
        BurstRecognizer recognizer(audio, bursts);
        std::vector<FinalEvent> finals;
        std::vector<size_t> final_calls;
        // Passed by reference: a copy would record the calls in its own list, and the test would
        // see none.
        StreamTranscriber stream(std::ref(recognizer), {},
                                 {nullptr,
                                  [&](const FinalEvent &event) {
                                      finals.push_back(event);
                                      // The newest call at the moment a final arrives is the one
                                      // whose result it carries, which the check of the context
                                      // relies on.
                                      final_calls.push_back(recognizer.calls.size() - 1);
                                  },
                                  nullptr});
        Failure failure;
        for (size_t at = 0; at < audio.size(); at += 160)
            ASSERT_TRUE(stream.write(audio.data() + at, std::min<size_t>(160, audio.size() - at), partials, failure));
        ASSERT_TRUE(stream.finish(failure));

        ASSERT_EQ(finals.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            // The second final hears both words but may hold just one: the word from the context
            // has to be removed.
            ASSERT_EQ(finals[i].words.size(), 1u);
            EXPECT_EQ(finals[i].words[0].text, bursts[i].word);
            // The context must not shift the times: "one" starts at 40000 / 16000 = 2.5 s of the
            // stream, wherever its call began.
            EXPECT_DOUBLE_EQ(finals[i].words[0].start, static_cast<double>(bursts[i].from) / rate);
            EXPECT_DOUBLE_EQ(finals[i].words[0].end, static_cast<double>(bursts[i].to) / rate);
        }
        for (const BurstRecognizer::Call &call : recognizer.calls) EXPECT_EQ(call.begin % 512, 0);
        // The second final's transcription began 8 s before its stretch, on the grid.
        const auto stretch = static_cast<int64_t>(std::llround(finals[1].start * rate));
        // Integer division rounds down to the grid: a stretch at sample 158000 gives 30000, and
        // 30000 / 512 * 512 = 29696.
        EXPECT_EQ(recognizer.calls[final_calls[1]].begin, (stretch - 8 * 16000) / 512 * 512);
        // The context reaches back before the first word, so that word was really heard again and
        // then dropped.
        EXPECT_LT(recognizer.calls[final_calls[1]].begin, bursts[0].from);
    }
}

TEST(StreamOptionsTest, BadOptionsAreNamed) {
    EXPECT_EQ(check_stream_options({}), "");
    // Each entry spoils one value: a pause too short, a stretch too short or too long, a negative
    // interval, and NAN, which is false in every ordering comparison and so slips through a plain
    // range check.
    for (StreamOptions bad :
         {StreamOptions{0.01, 15, 0.25}, StreamOptions{0.35, 1, 0.25}, StreamOptions{0.35, 601, 0.25},
          StreamOptions{0.35, 15, -1}, StreamOptions{NAN, 15, 0.25}})
        EXPECT_NE(check_stream_options(bad), "") << bad.min_pause_sec << " " << bad.max_stretch_sec;
}

// A sine resampled to 16 kHz keeps its frequency and its level.
TEST(ProbeDurationTest, ReadsWavFlacAndOggAndGivesUpOnTheRest) {
    const fs::path tones = source_dir / "samples" / "tones.wav";
    // The process id keeps test processes that run at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("quill-probe-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ifstream in(tones, std::ios::binary);
    std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto write = [&](const std::string &name, const std::string &bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    };
    std::string streamed = wav;
    // Overwrites the RIFF size at byte 4 and the size after the "data" mark with all ones, as a
    // writer does that cannot go back. The length must then come from the size of the file.
    for (size_t at : {size_t{4}, wav.find("data") + 4}) streamed.replace(at, 4, "\xff\xff\xff\xff");
    // Gives an empty path when ffmpeg fails, which the loop below turns into a failed assertion
    // rather than a misleading length of -1.
    auto encoded = [&](const std::string &name, const std::string &options) {
        const fs::path out = dir / name;
        std::string command =
            "ffmpeg -loglevel error -y -i '" + tones.string() + "' " + options + " '" + out.string() + "'";
        return std::system(command.c_str()) == 0 ? out : fs::path();
    };
    // -1 means that no length was found. The cut file keeps 30 bytes, fewer than the 36 that the
    // RIFF header and a format chunk of 16 bytes need.
    const struct {
        const char *name;
        fs::path file;
        double seconds;
    } cases[] = {
        {"WAV", tones, 2.56},
        {"WAV written as a stream", write("streamed.wav", streamed), 2.56},
        {"FLAC at 44.1 kHz", encoded("tones.flac", "-ar 44100"), 2.56},
        {"Ogg Opus", encoded("tones.opus", "-c:a libopus"), 2.56},
        {"Ogg Vorbis", encoded("tones.ogg", "-c:a libvorbis"), 2.56},
        {"MP3 (no length in its headers)", encoded("tones.mp3", ""), -1},
        {"cut inside its header", write("cut.wav", wav.substr(0, 30)), -1},
        {"not audio", write("words.txt", "RIFF but not WAVE at all"), -1},
        {"missing", dir / "nothing-here.wav", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty()) << "ffmpeg could not make the fixture";
        EXPECT_NEAR(probe_duration(c.file.string()), c.seconds, 0.001);
    }
    fs::remove_all(dir);
}

TEST(ResamplerTest, KeepsToneAndLength) {
    for (int32_t input_rate : {8000, 22050, 44100, 48000}) {
        SCOPED_TRACE(input_rate);
        // One second at the input rate, so the output must be exactly 16000 samples whatever the
        // rate.
        std::vector<int16_t> input(static_cast<size_t>(input_rate));
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = static_cast<int16_t>(
                std::lround(10000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / input_rate)));
        Resampler resampler(input_rate);
        std::vector<int16_t> out;
        // Pushes of 1000 samples put seams into the tone, which the resampler has to bridge with
        // what it kept from the push before. At 22050 Hz the last push has just 50.
        for (size_t at = 0; at < input.size(); at += 1000)
            resampler.push(input.data() + at, std::min<size_t>(1000, input.size() - at), out);
        // The samples still held back come out here; without it the output would be short.
        resampler.flush(out);
        ASSERT_EQ(out.size(), 16000u);
        double worst = 0;
        // Leaves out 100 samples at either end, where the filter reaches past the signal.
        // Comparing index by index also catches a shift in time, not just a wrong level.
        for (size_t i = 100; i + 100 < out.size(); ++i)
            worst =
                std::max(worst, std::abs(out[i] - 10000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000)));
        // 150 on an amplitude of 10000 is a deviation of 1.5%.
        EXPECT_LT(worst, 150);
    }
}

struct LiveRun {
    int exit_code = -1;
    std::string out, err;
};

// Runs the command with `input` on standard input.
LiveRun quill_with_input(const std::string &args, const std::string &input) {
    // One directory per process is enough because each run removes it before the next begins. The
    // input file is written in a scope of its own, so it is closed before the command reads it.
    const fs::path dir = fs::temp_directory_path() / ("quill-live-" + std::to_string(test_system::process_id()));
    fs::create_directories(dir);
    { std::ofstream(dir / "stdin", std::ios::binary) << input; }
    // Built piece by piece: GCC 12 warns falsely (restrict) on one long concatenation.
    std::ostringstream command;
    // args goes to the shell as it is, so callers quote their paths and may even add shell syntax.
    // The redirections come last and therefore apply to the last command in args.
    command << "'" << quill_command.string() << "' " << args << " <'" << (dir / "stdin").string() << "' >'"
            << (dir / "stdout").string() << "' 2>'" << (dir / "stderr").string() << "'";
    int status = std::system(command.str().c_str());
    // The outputs must be read before the directory is removed.
    LiveRun run{test_system::exit_code(status), read_text(dir / "stdout"), read_text(dir / "stderr")};
    fs::remove_all(dir);
    return run;
}

// Samples in the machine's own byte order; on a little-endian machine that is the order WAV uses.
std::string pcm_bytes(const std::vector<int16_t> &audio) {
    return std::string(reinterpret_cast<const char *>(audio.data()), audio.size() * 2);
}

// A WAV header as a pipe writes it: the lengths unknown.
std::string streaming_wav(const std::vector<int16_t> &mono, int channels) {
    std::vector<int16_t> frames;
    // Repeats each sample for every channel, so mixing the channels down gives the mono audio back
    // and the finals must not change.
    for (int16_t sample : mono) frames.insert(frames.end(), static_cast<size_t>(channels), sample);
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // The LIST chunk has an odd size of 3 and a pad byte, so a reader that forgets the padding
    // misses the format chunk. For two channels the byte rate is 64000 and the frame size 4.
    std::string header = "RIFF" + u32(0xFFFFFFFF) + "WAVE" + "LIST" + u32(3) + "abc" + std::string(1, '\0') + "fmt " +
                         u32(16) + u16(1) + u16(static_cast<uint16_t>(channels)) + u32(16000) +
                         u32(32000u * static_cast<uint32_t>(channels)) + u16(static_cast<uint16_t>(2 * channels)) +
                         u16(16) + "data" + u32(0xFFFFFFFF);
    return header + pcm_bytes(frames);
}

// Takes over the table and the skip when the model cannot be loaded; the command opens the model
// again in its own process.
class LiveCommandTest : public StreamTest {};

// The command gives the shared finals too: JSON Lines of final events, then end.
TEST_F(LiveCommandTest, TranscribeStdinGivesTheSharedFinals) {
    const std::string model = "-m '" + (source_dir / table_["model"].get<std::string>()).string() + "' -d cpu:1";
    for (const auto &test_case : table_["cases"]) {
        SCOPED_TRACE(test_case["name"].get<std::string>());
        const std::vector<int16_t> audio = build_audio(test_case);
        // Raw samples have no header, so the rate has to be given. The "-" selects standard input,
        // and options may still follow it.
        std::string args = "transcribe " + model + " -f json --raw-rate 16000 -";
        if (test_case["options"].contains("maxStretchSec"))
            args += " --max-stretch " + std::to_string(test_case["options"]["maxStretchSec"].get<double>());
        LiveRun run = quill_with_input(args, pcm_bytes(audio));
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::vector<std::string> texts;
        std::istringstream lines(run.out);
        std::string line, last_type;
        while (std::getline(lines, line)) {
            nlohmann::json event = nlohmann::json::parse(line);
            // After the loop this holds the type of the last line, which must be "end"; without
            // any output it stays empty and the check fails.
            last_type = event["type"];
            if (last_type == "final") {
                texts.push_back(event["text"]);
                EXPECT_EQ(event["words"][0].size(), 6u); // word, text, start, end, confidence, speaker
            }
        }
        EXPECT_EQ(texts, test_case["finals"].get<std::vector<std::string>>());
        EXPECT_EQ(last_type, "end");
    }
}

TEST_F(LiveCommandTest, TranscribeStdinReadsStreamingWavAndOtherRates) {
    const std::string model = "-m '" + (source_dir / table_["model"].get<std::string>()).string() + "' -d cpu:1";
    const std::vector<int16_t> audio = build_audio(table_["cases"][0]);
    // Stereo with unknown lengths and a chunk to skip: finals as lines, no partials off a terminal.
    LiveRun run = quill_with_input("transcribe " + model + " -", streaming_wav(audio, 2));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The exact comparison also shows that nothing but the finals goes to standard output.
    EXPECT_EQ(run.out, "Hello world quill tone.\nHello world quill tone.\n");

    // 44.1 kHz through sox, resampled on the way in; subtitles once the audio ends.
    const std::string tones = (source_dir / "samples/tones.wav").string();
    // Runs this part just where sox is installed; the rest of the test does not depend on it.
    if (std::system("command -v sox >/dev/null") == 0) {
        // quill_with_input puts the quill command first, so "--version" uses that one up and the
        // pipeline follows as a second command. Its output and exit code are the ones recorded,
        // and the exit code of a pipeline is that of its last member, quill.
        std::string args = "sh -c \"sox '" + tones + "' -r 44100 -t wav - | '" + quill_command.string() +
                           "' transcribe " + model + " -f srt -\"";
        LiveRun resampled = quill_with_input("--version >/dev/null; " + args, "");
        EXPECT_EQ(resampled.exit_code, 0) << resampled.err;
        EXPECT_NE(resampled.out.find("Hello world quill tone."), std::string::npos) << resampled.out;
        EXPECT_NE(resampled.out.find(" --> "), std::string::npos) << resampled.out;
    }
}

TEST_F(LiveCommandTest, BadLiveInputIsRefused) {
    const std::string model = "-m '" + (source_dir / table_["model"].get<std::string>()).string() + "' -d cpu:1";
    // Without a header and without a stated rate the bytes cannot be understood, so the message
    // must name the option that would help.
    LiveRun not_wav = quill_with_input("transcribe " + model + " -", "this is not audio at all");
    EXPECT_EQ(not_wav.exit_code, 13);
    EXPECT_NE(not_wav.err.find("--raw-rate"), std::string::npos) << not_wav.err;

    // A well-formed header for 32-bit float samples: it is refused for its format, not for its
    // structure. The s suffix makes a std::string that keeps the zero bytes, where a plain literal
    // would end at the first one.
    LiveRun float_wav =
        quill_with_input("transcribe " + model + " -",
                         "RIFF\xff\xff\xff\xffWAVEfmt \x10\0\0\0\x03\0\x01\0\x80\x3e\0\0\0\xfa\0\0\x04\0\x20\0data"
                         "\xff\xff\xff\xff\0\0\0\0"s);
    EXPECT_EQ(float_wav.exit_code, 13);
    EXPECT_NE(float_wav.err.find("16-bit PCM"), std::string::npos) << float_wav.err;

    // A rate that is not accepted must be refused rather than played at the wrong speed, and the
    // message has to repeat the number.
    LiveRun odd_rate = quill_with_input("transcribe " + model + " --raw-rate 11025 -", std::string(4000, '\0'));
    EXPECT_EQ(odd_rate.exit_code, 13);
    EXPECT_NE(odd_rate.err.find("11025"), std::string::npos) << odd_rate.err;

    // Standard input and a file together are an error in the command line, so the exit code is 2
    // and not the 13 for bad audio.
    EXPECT_EQ(quill_with_input("transcribe " + model + " - '" + (source_dir / "samples/tones.wav").string() + "'", "")
                  .exit_code,
              2);
    // The same short pause that check_stream_options rejects above, here as an option; it is an
    // error even though the input is empty.
    EXPECT_EQ(quill_with_input("transcribe " + model + " --min-pause 0.01 -", "").exit_code, 2);

    // Silence only: no final, just the end.
    LiveRun silence = quill_with_input("transcribe " + model + " -f json --raw-rate 8000 -", std::string(32000, '\0'));
    EXPECT_EQ(silence.exit_code, 0) << silence.err;
    // 32000 bytes are 16000 samples, and at the stated 8000 per second they last 2.0 s: the
    // duration follows the input rate, not the 16 kHz after resampling.
    EXPECT_EQ(silence.out, "{\"type\":\"end\",\"duration\":2.0}\n");
}

// The microphone is PulseAudio's simple reader, a few lines around the loop
// the tests above run; without a sound server `listen` says so and exits 12.
TEST_F(LiveCommandTest, ListenWithoutSoundServerSaysSo) {
    const fs::path err = fs::temp_directory_path() / ("quill-listen-" + std::to_string(test_system::process_id()));
    std::ostringstream command;
    // Points PulseAudio at a socket that does not exist, so the result is the same on a machine
    // with a running sound server and no microphone is opened.
    command << "PULSE_SERVER=unix:/nonexistent/quill-test-socket '" << quill_command.string() << "' listen -m '"
            << (source_dir / table_["model"].get<std::string>()).string() << "' -d cpu:1 >/dev/null 2>'" << err.string()
            << "' </dev/null";
    int status = std::system(command.str().c_str());
    EXPECT_EQ(test_system::exit_code(status), 12);
    EXPECT_NE(read_text(err).find("cannot open the microphone through PulseAudio"), std::string::npos)
        << read_text(err);
    fs::remove(err);
}

} // namespace
