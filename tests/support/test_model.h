// The hand-set "test tones" model: a recogniser whose tokens are pure tones in
// distinct mel bands, so that its behaviour is known without training.
//
// Tokens: 0 blank (silence), 1..5 one tone each (tone_hz). Words are tone
// sequences: "." = 5, "hello" = 1 2, "quill" = 2 4, "tone" = 1 3,
// "world" = 3 4. The language model has the five unigrams and the bigram
// "hello world". speak() renders words as tones separated by silence.
//
// With Options::diarization the file also carries a speaker network that
// hears tones 1 and 2 ("hello") as one speaker, tones 3 and 4 ("world") as
// another, and silence as the model's reference voice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_tones {

constexpr int kTokens = 6;         // network outputs, blank included
constexpr int kToneSamples = 2560; // 160 ms per tone
constexpr int kGapSamples = 4096;  // 256 ms of silence before, between and after words
constexpr int kAmplitude = 8000;

double tone_hz(int token);
// Tone tokens of a vocabulary word (empty when unknown).
std::vector<int> spelling(const std::string &word);

// What to put in the file; the defaults give the committed model. The
// variations make broken models for the creation tests.
struct Options {
    int16_t weight_scale = 1024;
    int16_t blank_penalty = 0;
    std::string acoustic_language = "en";
    std::string language_code = "en";
    bool sentence_end = true;    // "." in the language's sentence-end list
    int spell_quill_with = 0;    // > 0: "quill" uses this token (e.g. one the network lacks)
    bool diarization = false;    // append the speaker section
    int32_t speaker_window = 50; // its window and context, in 32 ms blocks
    int32_t speaker_context = 5;
};

// What the speaker section holds, for the tests that describe it.
constexpr int kSpeakerHidden = 4;    // one unit per speaker tone band
constexpr int kSpeakerDimension = 3; // speaker A, speaker B, silence
// merge, final reassign, new speaker, reassign, reference
constexpr float kSpeakerThresholds[5] = {0.2f, 0.4f, 0.3f, 0.4f, 0.25f};

// Byte offsets where each section ends, for truncation tests.
struct Layout {
    long identity_and_acoustic, decoder_params, confidence, language, blob, diarization, total;
};

std::vector<uint8_t> build_model(const Options &options = Options(), Layout *layout = nullptr);
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes);

// Samples of `words` spoken as tones, with kGapSamples of silence around each.
std::vector<int16_t> speak(const std::vector<std::string> &words);
// Start sample of the first tone of word i in speak(words).
long word_onset(const std::vector<std::string> &words, size_t i);
// A 16-bit mono 16 kHz WAV file of `samples`.
std::vector<uint8_t> wav_bytes(const std::vector<int16_t> &samples);

// The words of samples/tones.wav.
std::vector<std::string> sample_words();
// The sample's words `times` over.
std::vector<std::string> repeated_sample_words(int times);

} // namespace test_tones
