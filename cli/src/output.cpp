/*
 * Turns a transcription into plain text, JSON, subtitles or a word table, with render() choosing
 * the path. Speaker turns, segments and cues are built on display_words(), which cuts the
 * transcript into pieces so that piece i belongs to word i. Subtitles take two stages:
 * group_cues() packs the pieces into timed, wrapped cues, and render_subtitles() writes them out.
 * No state is kept between calls; the functions build new values from their arguments.
 */
#include "output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "model_label.h"

namespace quill_cli {

namespace {

// Bytes outside A-Z pass through unchanged, so multi-byte UTF-8 characters have to match exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `needle` in `haystack` at or after `from`, ignoring ASCII case.
size_t find_ignoring_case(const std::string &haystack, const std::string &needle, size_t from) {
    // An empty needle counts as not found, so an empty word cannot match at every position.
    if (needle.empty() || needle.size() > haystack.size()) return std::string::npos;
    for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && ascii_lower(haystack[i + k]) == ascii_lower(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::string::npos;
}

std::string trim(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\n");
    return text.substr(first, last - first + 1);
}

int64_t to_milliseconds(double seconds) {
    // NaN, infinities and negative times become 0, since llround() has no usable result for the
    // first two.
    if (!std::isfinite(seconds) || seconds < 0) return 0;
    return std::llround(seconds * 1000.0);
}

// With scale 1000, 1.23456 becomes 1.235. Non-finite values become 0.0 so that the field stays a
// number.
double rounded(double value, double scale) { return std::isfinite(value) ? std::round(value * scale) / scale : 0.0; }

// Tags count from 0 and names from 1. The tag is widened first so that adding 1 cannot overflow
// int32_t.
std::string speaker_name(int32_t speaker) { return "Speaker " + std::to_string(static_cast<int64_t>(speaker) + 1); }

// Characters that a speaker label takes at the start of a cue's first line.
size_t label_length(int32_t speaker) { return speaker >= 0 ? text_length(speaker_name(speaker)) + 3 : 0; }

// Where a cue breaks into two lines: the space that keeps both lines within
// `line_characters` (the first one after a label of `label` characters) and
// the two as even as possible. npos when one line holds it all, or when no
// space gives two fitting lines (`fits` is then false).
size_t line_break(const std::string &text, size_t line_characters, size_t label, bool &fits) {
    fits = true;
    if (label + text_length(text) <= line_characters) return std::string::npos;
    // Lengths here are in characters while i counts bytes, because the result is used with
    // substr().
    size_t total = text_length(text);
    size_t best = std::string::npos, best_gap = 0;
    size_t first = 0; // characters before position i
    for (size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx; only the other bytes begin a character
        // and are counted.
        bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (text[i] == ' ') {
            // The space itself disappears at the break, hence the extra 1. For "hello big world"
            // with 10 characters a line, the first space gives 5 and 9, the second 9 and 5.
            size_t second = total - first - 1;
            if (label + first <= line_characters && second <= line_characters) {
                size_t a = label + first, gap = a > second ? a - second : second - a;
                // Strictly smaller, so on equal gaps the earlier space stays: "hello big world"
                // breaks after "hello".
                if (best == std::string::npos || gap < best_gap) {
                    best = i;
                    best_gap = gap;
                }
            }
        }
        if (lead) ++first;
    }
    // Tells the two meanings of npos apart: here it means that no break fits, while the early
    // return above means that none is needed.
    fits = best != std::string::npos;
    return best;
}

std::string wrap_lines(const std::string &text, size_t line_characters, size_t label) {
    bool fits = false;
    size_t at = line_break(text, line_characters, label, fits);
    // The newline replaces the space, so neither line begins or ends with it.
    if (at != std::string::npos) return text.substr(0, at) + "\n" + text.substr(at + 1);
    if (fits) return text;
    // A word longer than a line: break at the space nearest the middle, never
    // inside a word.
    size_t middle = text.size() / 2, nearest = std::string::npos;
    // Distance is measured in bytes, which is only approximate for non-ASCII text, but cutting at
    // a space can never split a character.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ' ') continue;
        size_t gap = i > middle ? i - middle : middle - i;
        if (nearest == std::string::npos || gap < (nearest > middle ? nearest - middle : middle - nearest)) nearest = i;
    }
    if (nearest == std::string::npos) return text;
    return text.substr(0, nearest) + "\n" + text.substr(nearest + 1);
}

// SRT numbers its cues and puts a comma before the milliseconds; WebVTT has a header, a dot and a
// voice tag. The SRT label "[Speaker 1] " is the name plus three characters, which is the 3 that
// label_length() adds.
std::string render_subtitles(const std::vector<Cue> &cues, bool speaker_labels, bool vtt) {
    std::string out = vtt ? "WEBVTT\n\n" : "";
    int number = 0;
    for (const Cue &cue : cues) {
        ++number;
        if (!vtt) out += std::to_string(number) + "\n";
        out += format_timestamp(cue.start_ms, vtt ? '.' : ',') + " --> " +
               format_timestamp(cue.end_ms, vtt ? '.' : ',') + "\n";
        if (speaker_labels && cue.speaker >= 0) {
            // Appended piece by piece: GCC 12 at -O3 warns falsely (restrict)
            // on the concatenated temporary.
            out += vtt ? "<v " : "[";
            out += speaker_name(cue.speaker);
            out += vtt ? ">" : "] ";
        }
        out += cue.text + "\n\n";
    }
    return out;
}

} // namespace

const char *format_extension(Format format) {
    switch (format) {
    case Format::text: return ".txt";
    case Format::json: return ".json";
    case Format::srt: return ".srt";
    case Format::vtt: return ".vtt";
    case Format::words: return ".words.txt";
    }
    // Reached only when the value matches no enumerator.
    return ".txt";
}

// Counts code points, not bytes or visible glyphs: a letter followed by a combining accent counts
// as two.
size_t text_length(const std::string &text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Finds each word in the transcript in order and returns the transcript's own spelling of it. A
// piece runs up to the start of the next word and so carries the punctuation and spaces that
// follow: "Hello, world." with the words "hello" and "world" gives "Hello, " and "world.". The
// result has exactly one piece per word, and callers index it by word without checking.
std::vector<std::string> display_words(const Transcription &transcription) {
    const std::string &transcript = transcription.transcript;
    const std::vector<Word> &words = transcription.words;
    std::vector<size_t> starts;
    size_t position = 0;
    for (const Word &word : words) {
        // Some languages show only the part of a vocabulary entry before '#'.
        std::string shown = word.text.substr(0, word.text.find('#'));
        // The full text is tried first, since the transcript may show the '#' part too; the
        // shortened form is only the second choice.
        size_t found = find_ignoring_case(transcript, word.text, position);
        size_t length = word.text.size();
        if (found == std::string::npos && shown != word.text) {
            found = find_ignoring_case(transcript, shown, position);
            length = shown.size();
        }
        // One word that cannot be placed would leave the later ones unreliable, so the whole
        // result falls back to the plain words, each with a space so that joining them still
        // works.
        if (found == std::string::npos) {
            std::vector<std::string> plain;
            for (const Word &w : words) plain.push_back(w.text + " ");
            return plain;
        }
        starts.push_back(found);
        // Continues after the match, so a repeated word finds its next occurrence and starts stays
        // strictly increasing, which the subtraction below depends on.
        position = found + length;
    }
    std::vector<std::string> display;
    for (size_t i = 0; i < starts.size(); ++i) {
        size_t end = i + 1 < starts.size() ? starts[i + 1] : transcript.size();
        display.push_back(transcript.substr(starts[i], end - starts[i]));
    }
    return display;
}

// Decides by the last character once closing quotes and brackets are removed, so an abbreviation
// such as "Dr." counts as an end too.
bool ends_sentence(const std::string &display_word) {
    std::string text = trim(display_word);
    static const char *const closers[] = {"\"", "'", ")", "]", "\xE2\x80\x9D", "\xE2\x80\x99", "\xE3\x80\x8D"};
    // Repeats until a pass removes nothing, because closers can be nested in any order: done.")
    // loses the bracket in the first pass and the quote in the second.
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const char *closer : closers) {
            std::string c = closer;
            // Strictly longer, so a piece that consists of a single closer is kept rather than
            // emptied.
            if (text.size() > c.size() && text.compare(text.size() - c.size(), c.size(), c) == 0) {
                text.resize(text.size() - c.size());
                stripped = true;
            }
        }
    }
    static const char *const enders[] = {".", "?", "!", "\xE2\x80\xA6", "\xE3\x80\x82", "\xEF\xBC\x9F", "\xEF\xBC\x81"};
    for (const char *ender : enders) {
        std::string e = ender;
        if (text.size() >= e.size() && text.compare(text.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

// A cue must satisfy both limits: the total length, which leaves out the label, and a layout of at
// most two lines, which counts the label on the first.
bool fits_cue(const std::string &text, const CueLimits &limits, int32_t speaker) {
    if (text_length(text) > limits.max_characters) return false;
    bool fits = false;
    line_break(text, limits.line_characters, label_length(speaker), fits);
    return fits;
}

// Fills cues greedily: each word joins the open cue unless that would break a limit, in which case
// the cue is closed and the word starts a new one. A second pass then adjusts the times and wraps
// the text.
std::vector<Cue> group_cues(const Transcription &transcription, bool by_speaker, const CueLimits &limits) {
    const std::vector<Word> &words = transcription.words;
    std::vector<std::string> display = display_words(transcription);
    std::vector<Cue> cues;
    std::string text;
    bool open = false;
    double cue_start = 0;
    int32_t cue_speaker = -1;
    double previous_end = 0;
    bool previous_ended_sentence = false;
    // Must run before the new word updates previous_end, which is still the end of the cue's last
    // word at that point.
    auto close = [&] {
        cues.push_back({to_milliseconds(cue_start), to_milliseconds(previous_end), cue_speaker, trim(text)});
        open = false;
        text.clear();
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const Word &word = words[i];
        // Tested only against an open cue, so a single word that breaks a limit by itself still
        // gets its own cue and no empty cue arises. The text is trimmed for the test because the
        // space after the last word will not be shown.
        if (open && (previous_ended_sentence || word.start - previous_end > limits.max_pause ||
                     (by_speaker && word.speaker != cue_speaker) ||
                     !fits_cue(trim(text + display[i]), limits, by_speaker ? cue_speaker : -1) ||
                     word.end - cue_start > limits.max_duration))
            close();
        if (!open) {
            open = true;
            cue_start = word.start;
            cue_speaker = word.speaker;
        }
        text += display[i];
        // Guards against a word whose end lies before its start, which would make the next pause
        // look too long.
        previous_end = std::max(word.end, word.start);
        // Looks at the display piece, since the punctuation is there and not necessarily in
        // word.text.
        previous_ended_sentence = ends_sentence(display[i]);
    }
    if (open) close();

    // Times as players need them: in order, no overlap, never empty, and short
    // cues held a little longer when the next one leaves room.
    for (size_t i = 0; i < cues.size(); ++i) {
        Cue &cue = cues[i];
        // The previous cue already has its final end here, so going through the cues in order is
        // what removes overlaps.
        if (i > 0) cue.start_ms = std::max(cue.start_ms, cues[i - 1].end_ms);
        // A cue that is empty or reversed after the shift gets 1 ms.
        cue.end_ms = std::max(cue.end_ms, cue.start_ms + 1);
        int64_t wanted = cue.start_ms + to_milliseconds(limits.min_duration);
        if (cue.end_ms < wanted) {
            int64_t room = i + 1 < cues.size() ? cues[i + 1].start_ms : wanted;
            // With a minimum of 1 s, a cue from 2000 to 2300 followed by one at 2700 wants 3000
            // but is held only to 2700. If the next one starts at 2200, the outer max keeps 2300
            // and the next cue is moved instead.
            cue.end_ms = std::max(cue.end_ms, std::min(wanted, room));
        }
        // Uses the same label width as the fits_cue() test above. Otherwise a cue accepted there
        // might not fit its two lines here.
        cue.text = wrap_lines(cue.text, limits.line_characters, by_speaker ? label_length(cue.speaker) : 0);
    }
    return cues;
}

// 3725042 with ',' gives 01:02:05,042. Hours are not reduced, so from 100 on the field simply
// grows wider.
std::string format_timestamp(int64_t milliseconds, char separator) {
    if (milliseconds < 0) milliseconds = 0;
    char buffer[48];
    snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(milliseconds / 3600000),
             static_cast<long long>(milliseconds / 60000 % 60), static_cast<long long>(milliseconds / 1000 % 60),
             separator, static_cast<long long>(milliseconds % 1000));
    return buffer;
}

std::string render_srt(const std::vector<Cue> &cues, bool speaker_labels) {
    return render_subtitles(cues, speaker_labels, false);
}

std::string render_vtt(const std::vector<Cue> &cues, bool speaker_labels) {
    return render_subtitles(cues, speaker_labels, true);
}

std::string render_text(const Transcription &transcription, bool speaker_labels) {
    // Without words there are no speakers to split by; this also makes words[0] below valid.
    if (!speaker_labels || transcription.words.empty()) return transcription.transcript + "\n";
    std::vector<std::string> display = display_words(transcription);
    std::string out;
    std::string turn;
    int32_t speaker = transcription.words[0].speaker;
    for (size_t i = 0; i < display.size(); ++i) {
        // A change of speaker writes out the finished turn before the current word is added, so
        // the word lands in the new turn.
        if (transcription.words[i].speaker != speaker) {
            out += speaker_name(speaker) + ": " + trim(turn) + "\n";
            turn.clear();
            speaker = transcription.words[i].speaker;
        }
        turn += display[i];
    }
    // The loop writes a turn only when the next one begins, so the last one is written here.
    out += speaker_name(speaker) + ": " + trim(turn) + "\n";
    return out;
}

std::string render_word_table(const Transcription &transcription, bool speaker_labels) {
    std::string out = "   start      end  confidence  speaker  word\n";
    for (const Word &word : transcription.words) {
        char line[96];
        std::string speaker = speaker_labels && word.speaker >= 0 ? std::to_string(word.speaker + 1) : "-";
        snprintf(line, sizeof line, "%8.3f %8.3f  %10.3f  %7s  ", word.start, word.end, word.confidence,
                 speaker.c_str());
        // The word is appended outside the fixed buffer, so its length cannot cause it to be cut
        // off.
        out += line + word.text + "\n";
    }
    return out;
}

// Has two modes: with by_speaker a segment is one speaker's uninterrupted turn, whatever sentences
// it holds; without it a segment is one sentence and carries the speaker of its first word.
std::vector<Segment> segments_of(const Transcription &transcription, bool by_speaker) {
    std::vector<Segment> segments;
    std::vector<std::string> display = display_words(transcription);
    bool open = false;
    for (size_t i = 0; i < transcription.words.size(); ++i) {
        const Word &word = transcription.words[i];
        // The open test comes first because back() is not valid on an empty vector.
        if (open && by_speaker && word.speaker != segments.back().speaker) open = false;
        if (!open) {
            segments.push_back({"", word.start, word.end, word.speaker});
            open = true;
        }
        Segment &segment = segments.back();
        segment.text += display[i];
        segment.end = std::max(segment.end, word.end);
        // Only marks the segment as finished; the next word, if there is one, starts the new one.
        if (!by_speaker && ends_sentence(display[i])) open = false;
    }
    // Trimmed only now, because the spaces between the words are part of the pieces.
    for (Segment &segment : segments) segment.text = trim(segment.text);
    return segments;
}

Transcription without_capitals(const Transcription &transcription) {
    Transcription out = transcription;
    if (out.words.empty() || out.transcript.empty()) return out;
    char first = out.words[0].text.empty() ? '\0' : out.words[0].text[0];
    // Lowers the first letter only if the first word itself is written in lower case: "Hello
    // there" with the word "hello" becomes "hello there", while a word "Paris" keeps its capital.
    // Letters outside a-z are left alone.
    if (first >= 'a' && first <= 'z' && out.transcript[0] == first - 'a' + 'A') out.transcript[0] = first;
    return out;
}

ModelInfo model_info_of(const std::string &path) {
    // Going through u8string has the bytes taken as UTF-8 on every platform, where a plain string
    // would be read in the native narrow encoding, on Windows a code page.
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    const std::u8string stem = file.stem().u8string();
    ModelInfo info{std::string(stem.begin(), stem.end()), "", path};
    ModelLabel label;
    if (read_model_label(file, label)) {
        // A label without a name, or with an empty one, keeps the file's stem: "en-us.bin" gives
        // "en-us".
        if (!label.get("name").empty()) info.name = label.get("name");
        info.version = label.get("version");
    }
    return info;
}

nlohmann::ordered_json failure_json(const std::string &file, const std::string &status,
                                    const std::vector<std::string> &messages) {
    nlohmann::ordered_json out;
    out["file"] = file;
    out["error"] = {{"status", status}, {"messages", messages}};
    return out;
}

// Gives each word both as recognized ("word") and as the transcript shows it ("text"). Without
// diarization a word's speaker is null, while a segment has no speaker key at all.
nlohmann::ordered_json to_json(const Transcription &transcription, bool diarized, const std::string &file,
                               const ModelInfo &model) {
    std::vector<std::string> display = display_words(transcription);
    nlohmann::ordered_json words = nlohmann::ordered_json::array();
    for (size_t i = 0; i < transcription.words.size(); ++i) {
        const Word &word = transcription.words[i];
        nlohmann::ordered_json entry;
        entry["word"] = word.text;
        entry["text"] = trim(display[i]);
        entry["start"] = rounded(word.start, 1000);
        entry["end"] = rounded(word.end, 1000);
        entry["confidence"] = rounded(word.confidence, 10000);
        if (diarized)
            entry["speaker"] = word.speaker;
        else
            entry["speaker"] = nullptr;
        words.push_back(std::move(entry));
    }
    nlohmann::ordered_json segments = nlohmann::ordered_json::array();
    for (const Segment &segment : segments_of(transcription, diarized)) {
        nlohmann::ordered_json entry;
        entry["text"] = segment.text;
        entry["start"] = rounded(segment.start, 1000);
        entry["end"] = rounded(segment.end, 1000);
        if (diarized) entry["speaker"] = segment.speaker;
        segments.push_back(std::move(entry));
    }
    nlohmann::ordered_json out;
    out["file"] = file;
    // An empty name leaves the whole model object out; an unknown version stays null within it.
    if (!model.name.empty()) {
        out["model"] = {{"name", model.name}, {"version", nullptr}, {"path", model.path}};
        if (!model.version.empty()) out["model"]["version"] = model.version;
    }
    // A negative duration becomes null, and so does NaN, as it fails the comparison.
    if (transcription.duration >= 0)
        out["duration"] = rounded(transcription.duration, 1000);
    else
        out["duration"] = nullptr;
    out["transcript"] = transcription.transcript;
    out["segments"] = std::move(segments);
    out["words"] = std::move(words);
    return out;
}

// Renumbers speakers by first appearance and leaves negative tags as they are: 3, 1, 3, -1, 0
// becomes 0, 1, 0, -1, 2.
Transcription speakers_in_order(const Transcription &transcription) {
    Transcription out = transcription;
    std::vector<int32_t> seen;
    for (Word &word : out.words) {
        if (word.speaker < 0) continue;
        auto it = std::find(seen.begin(), seen.end(), word.speaker);
        // insert() returns an iterator to the new element; the old one may be invalid once the
        // vector has grown.
        if (it == seen.end()) it = seen.insert(seen.end(), word.speaker);
        word.speaker = static_cast<int32_t>(it - seen.begin());
    }
    return out;
}

std::string render(Format format, const Transcription &transcription, bool diarized, const std::string &file,
                   const ModelInfo &model) {
    // People read speakers numbered in order of appearance; JSON keeps the engine's tags.
    const bool relabel = diarized && format != Format::json;
    // Declared outside the branch because shown may refer to it until the function returns.
    Transcription ordered;
    if (relabel) ordered = speakers_in_order(transcription);
    const Transcription &shown = relabel ? ordered : transcription;
    switch (format) {
    case Format::text: return render_text(shown, diarized);
    case Format::json:
        // Invalid UTF-8 is replaced in the output; the default handler would throw. Other
        // non-ASCII text is written unescaped.
        return to_json(transcription, diarized, file, model)
                   .dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
               "\n";
    // Grouping and rendering get the same flag, so the room kept for labels matches whether they
    // are printed.
    case Format::srt: return render_srt(group_cues(shown, diarized), diarized);
    case Format::vtt: return render_vtt(group_cues(shown, diarized), diarized);
    case Format::words: return render_word_table(shown, diarized);
    }
    return "";
}

} // namespace quill_cli
