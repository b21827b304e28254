// Turning a transcription into what the quill command prints: plain text,
// JSON, SRT and WebVTT subtitles, a word table. Nothing here calls the engine,
// so every format can be checked on a hand-made word list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quill_cli {

struct Word {
    std::string text; // the engine's spelling (no punctuation, vocabulary case)
    double start = 0; // seconds
    double end = 0;
    double confidence = 0;
    int32_t speaker = -1; // -1 without diarization
};

struct Transcription {
    std::string transcript; // with punctuation and capitals when enabled
    std::vector<Word> words;
    double duration = -1; // seconds of audio, when known (-1: not known)
};

// What JSON output tells about the model that made a transcription.
struct ModelInfo {
    std::string name;    // from the model's label, else its file name without the ending ("en-us")
    std::string version; // from the model's label; empty when it has none (JSON null)
    std::string path;
};

// The model at `path` as JSON names it: its label's name and version, or for
// a file without a label its base name and no version.
ModelInfo model_info_of(const std::string &path);

// A stretch of speech as JSON lists it: one sentence, or with diarization
// one speaker's turn.
struct Segment {
    std::string text;
    double start = 0;
    double end = 0;
    int32_t speaker = -1;
};

// Sentences (split after a sentence end) or, when `by_speaker`, speaker turns.
std::vector<Segment> segments_of(const Transcription &transcription, bool by_speaker);

enum class Format { text, json, srt, vtt, words };

// The file name ending that each format gets when written next to its input.
const char *format_extension(Format format);

// Each word as the transcript shows it: its own capitals, the punctuation that
// follows it and the separator before the next word. Joining them gives the
// transcript from the first word on. Falls back to the bare words followed by
// a space when the transcript does not contain them in order.
std::vector<std::string> display_words(const Transcription &transcription);

// True when the displayed word ends a sentence (".", "?", "!" and their
// full-width forms, possibly followed by closing quotes or brackets).
bool ends_sentence(const std::string &display_word);

// Number of characters (UTF-8 code points) in `text`.
size_t text_length(const std::string &text);

struct CueLimits {
    double max_duration = 6.0;  // seconds from a cue's first word start to its last word end
    double max_pause = 0.8;     // a longer silence between two words starts a new cue
    size_t max_characters = 84; // two lines of subtitles
    size_t line_characters = 42;
    double min_duration = 0.8; // short cues stay up this long when the next one leaves room
};

struct Cue {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t speaker = -1;
    std::string text; // one or two lines separated by '\n'
};

// Groups words into subtitle cues, splitting after a sentence end, at a pause,
// at a change of speaker (when `by_speaker`) and before a cue grows past the
// limits. Cues come out in time order, never overlapping, each lasting at
// least one millisecond.
std::vector<Cue> group_cues(const Transcription &transcription, bool by_speaker, const CueLimits &limits = {});

// "HH:MM:SS,mmm" with the given separator before the milliseconds.
std::string format_timestamp(int64_t milliseconds, char separator);

std::string render_srt(const std::vector<Cue> &cues, bool speaker_labels);
std::string render_vtt(const std::vector<Cue> &cues, bool speaker_labels);
// The transcript; with speaker labels, one "Speaker N: ..." line per turn.
std::string render_text(const Transcription &transcription, bool speaker_labels);
std::string render_word_table(const Transcription &transcription, bool speaker_labels);
nlohmann::ordered_json to_json(const Transcription &transcription, bool diarized, const std::string &file,
                               const ModelInfo &model = {});
// The JSON entry of a file that could not be transcribed.
nlohmann::ordered_json failure_json(const std::string &file, const std::string &status,
                                    const std::vector<std::string> &messages);

// The transcript without the capital that the engine gives its first word,
// for output without punctuation and capitals; the words keep the spelling
// of the vocabulary.
Transcription without_capitals(const Transcription &transcription);

// The engine's speaker tags renumbered 0, 1, 2, ... in the order the speakers
// first speak (words without a tag keep -1), so that the labels people read
// start at "Speaker 1" whatever the engine's cluster numbers are.
Transcription speakers_in_order(const Transcription &transcription);

// The whole output of one file in `format`, ending in a newline. JSON keeps
// the engine's own speaker tags; the other formats label speakers in the
// order they first speak.
std::string render(Format format, const Transcription &transcription, bool diarized, const std::string &file,
                   const ModelInfo &model = {});

} // namespace quill_cli
