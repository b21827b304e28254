// The language record: language code, word lists and the punctuation
// information the transcript assembly uses. Framed record "LANGINF",
// version 1, on the host heap.
#pragma once

#include <cstdint>

#include "model/nb_record.h"

// "LANGINF" and its NUL, read as a little-endian 64-bit number.
constexpr uint64_t NB_LANGUAGE_RECORD_TYPE = 0x00464E49474E414CULL;
constexpr uint32_t NB_LANGUAGE_RECORD_VERSION = 1;

struct nb_quill_punctuation_t {
    nb_string_list_t word_list_b;  // not used by recognition
    int32_t value;                 // not used by recognition
    nb_string_list_t sentence_end; // the next word is capitalised; one ends a punctuated transcript (strings[0]
                                   // unless the graph finds another likelier)
    nb_string_list_t punctuation;  // written without a separator, dropped when punctuation is off
    uint8_t flag;                  // not used by recognition
    uint8_t spaces_between_words;  // 1: words are separated by one space
};

struct nb_quill_language_t {
    char code[3]; // two letters and a NUL
    char *text;   // free text, not used by recognition
    uint8_t has_word_list_a;
    nb_string_list_t word_list_a;        // not used by recognition
    nb_quill_punctuation_t *punctuation; // null when absent
};

// size, write_buffer and read_buffer; env is unused (pass null).
extern const nb_record_ops_t nb_language_record_ops;

// Frees every string, list and part of the record, then the record. Null is ignored.
void nb_language_release(nb_quill_language_t *language);
