// Entry functions of the fuzz targets for the model toolkit's own readers and
// the quill command's output writers. These are tools: they may throw
// std::exception for bad input (the command reports it), but must not crash,
// read out of bounds or hang. The fuzz targets and the replay test call them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "add_words.h"
#include "length_estimate.h"
#include "letter_to_sound.h"
#include "lm_estimate.h"
#include "model_file.h"
#include "model_label.h"
#include "ngram_model.h"
#include "output.h"
#include "pronunciations.h"
#include "support/test_system.h"

namespace quill_fuzz {

inline std::string write_tool_temp(const uint8_t *data, size_t size, const char *suffix) {
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(error);
    if (error) return "";
    const std::string path = (dir / ("quill-fuzz-tool-" + std::to_string(test_system::process_id()) + suffix)).string();
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return "";
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written) {
        std::remove(path.c_str());
        return "";
    }
    return path;
}

// quill-model's own reader of whole model files (info, add-words), and the
// model label as the quill command reads it from the end of the file.
inline int model_tool_reader(const uint8_t *data, size_t size) {
    const std::string path = write_tool_temp(data, size, ".quill");
    if (path.empty()) return 0;
    quill_cli::ModelLabel label;
    if (quill_cli::read_model_label(path, label)) (void)quill_cli::encode_model_label(label); // must not throw
    try {
        quill_model::ModelSummary summary = quill_model::read_model(path);
        (void)quill_model::describe(summary);
        std::vector<uint8_t> bytes = quill_model::read_file(path);
        quill_model::BlobPlace place = quill_model::locate_blob(bytes);
        (void)place;
    } catch (const std::exception &) {}
    std::remove(path.c_str());
    return 0;
}

// quill-model's text inputs; the first byte picks the reader: token lists
// with dictionaries, ARPA language models, corpus lines and estimation, word
// lists and word arguments, letter-to-sound rules and words.
inline int model_tool_text(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t kind = data[0] % 6;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    try {
        switch (kind) {
        case 0: {
            // Token list, a blank line, then the dictionary.
            const size_t split = text.find("\n\n");
            std::istringstream tokens(text.substr(0, split));
            quill_model::TokenList list = quill_model::read_tokens(tokens);
            std::istringstream dictionary(split == std::string::npos ? "" : text.substr(split + 2));
            (void)quill_model::read_dictionary(dictionary, list);
            break;
        }
        case 1: {
            std::istringstream arpa(text);
            (void)quill_model::read_arpa(arpa);
            break;
        }
        case 2: {
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line)) {
                (void)quill_model::normalise_line(line, false);
                (void)quill_model::normalise_line(line, true);
            }
            // The same text as a corpus, estimated into a small model.
            const std::string path = write_tool_temp(data + 1, size - 1, ".txt");
            if (!path.empty()) {
                quill_model::EstimateOptions options;
                options.max_ngrams = 1000;
                quill_model::EstimateReport report;
                try {
                    (void)quill_model::estimate({path}, options, report);
                } catch (const std::exception &) {}
                std::remove(path.c_str());
            }
            break;
        }
        case 3: {
            const std::string path = write_tool_temp(data + 1, size - 1, ".txt");
            if (!path.empty()) {
                try {
                    (void)quill_model::read_word_list(path);
                } catch (const std::exception &) {}
                std::remove(path.c_str());
            }
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line)) {
                try {
                    (void)quill_model::parse_word_argument(line);
                } catch (const std::exception &) {}
            }
            break;
        }
        case 4: {
            quill_model::LetterToSound rules(text);
            (void)rules.phones("quillington");
            break;
        }
        default: {
            std::istringstream words(text);
            std::string word;
            while (words >> word) (void)quill_model::LetterToSound::builtin().phones(word);
            break;
        }
        }
    } catch (const std::exception &) {}
    return 0;
}

// The quill command's writers: a transcription built from the bytes (words
// with their text, times, confidence and speaker, and a transcript) rendered
// in every format.
inline size_t read_fuzz_bytes(void *context, uint64_t offset, uint8_t *into, size_t count) {
    const auto &bytes = *static_cast<const std::vector<uint8_t> *>(context);
    if (offset >= bytes.size()) return 0;
    const size_t n = count < bytes.size() - offset ? count : static_cast<size_t>(bytes.size() - offset);
    memcpy(into, bytes.data() + offset, n);
    return n;
}

inline int cli_output(const uint8_t *data, size_t size) {
    {
        // The progress line's length estimates read MP3 and MP4 headers.
        std::vector<uint8_t> bytes(data, data + size);
        (void)quill_cli::estimate_mp3_length(&bytes, read_fuzz_bytes, bytes.size());
        (void)quill_cli::estimate_mp4_length(&bytes, read_fuzz_bytes, bytes.size());
    }
    size_t at = 0;
    auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    auto number = [&]() -> double {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        float f;
        memcpy(&f, &v, sizeof f);
        return double(f);
    };
    auto text = [&]() {
        size_t n = byte() % 24;
        std::string s;
        for (size_t i = 0; i < n && at < size; ++i) s.push_back(char(byte()));
        return s;
    };
    quill_cli::Transcription t;
    t.transcript = text() + " " + text();
    const size_t words = byte() % 64;
    for (size_t i = 0; i < words && at < size; ++i) {
        quill_cli::Word w;
        w.text = text();
        w.start = number();
        w.end = number();
        w.confidence = number();
        w.speaker = int8_t(byte());
        t.words.push_back(w);
        if (byte() & 1) t.transcript += " " + w.text + (byte() & 1 ? ". " : ", ");
    }
    try {
        for (quill_cli::Format f : {quill_cli::Format::text, quill_cli::Format::json, quill_cli::Format::srt,
                                    quill_cli::Format::vtt, quill_cli::Format::words}) {
            (void)quill_cli::render(f, t, true, "in.wav");
            (void)quill_cli::render(f, t, false, "in.wav");
        }
    } catch (const std::exception &) {
        // JSON refuses text that is not UTF-8 by throwing: the command reports it.
    }
    return 0;
}

} // namespace quill_fuzz
