// Body of the language record:
//   code[3] | text NUL | has_list_a u8 | has_punctuation u8 | [list A]
//   | [list B | value i32 | sentence-end list | punctuation list | flag u8 | spaces u8]
#include <cstring>

#include "error/nb_error.h"
#include "model/nb_file_bytes.h"
#include "model/nb_language.h"
#include "platform/nb_alloc.h"

namespace {

uint64_t language_type(void *) { return NB_LANGUAGE_RECORD_TYPE; }
uint32_t language_version(void *) { return NB_LANGUAGE_RECORD_VERSION; }

// Counts the bytes language_write_buffer will produce. The writer gets no buffer length and checks
// none, so a field added to one function must be added to the other. Returns -1 if a list can't be
// sized or the total exceeds INT32_MAX.
int64_t body_size(const nb_quill_language_t *language) {
    // Code, text with its NUL, and two flag bytes: the text "abc" gives 3 + 3 + 1 + 2 = 9. A null
    // text counts as empty.
    int64_t total = 3 + int64_t(strlen(language->text ? language->text : "")) + 1 + 2;
    if (language->has_word_list_a) {
        int64_t a = nb_string_list_size(&language->word_list_a);
        if (a < 0) return -1;
        total += a;
    }
    if (const nb_quill_punctuation_t *p = language->punctuation) {
        int64_t b = nb_string_list_size(&p->word_list_b);
        int64_t s = nb_string_list_size(&p->sentence_end);
        int64_t w = nb_string_list_size(&p->punctuation);
        if (b < 0 || s < 0 || w < 0) return -1;
        // The 4 is the integer value; the 2 covers the flag and spaces bytes at the end.
        total += b + 4 + s + w + 2;
    }
    return total <= INT32_MAX ? total : -1;
}

int32_t language_size(void *, const void *record) {
    // The narrowing loses nothing, since body_size returns either -1 or a value that fits.
    return int32_t(body_size(static_cast<const nb_quill_language_t *>(record)));
}

// Writes a 32-bit count and then each string with its NUL, and returns the address just past them.
// The strings "a" and "bc" take 4 + 2 + 3 = 9 bytes.
char *put_list(char *at, const nb_string_list_t *list) {
    nb_store_u32(at, uint32_t(list->count));
    at += 4;
    for (int32_t i = 0; i < list->count; ++i) {
        size_t length = strlen(list->strings[i]) + 1;
        memcpy(at, list->strings[i], length);
        at += length;
    }
    return at;
}

// The buffer must hold at least the number of bytes given by language_size; nothing here tests for
// its end.
nb_status_t language_write_buffer(void *, void *buffer, const void *record) {
    const auto *language = static_cast<const nb_quill_language_t *>(record);
    char *at = static_cast<char *>(buffer);
    memcpy(at, language->code, 3);
    at += 3;
    // A null text is stored as a lone NUL, so it reads back as an empty string and not as null.
    const char *text = language->text ? language->text : "";
    size_t length = strlen(text) + 1;
    memcpy(at, text, length);
    at += length;
    *at++ = language->has_word_list_a ? 1 : 0;
    *at++ = language->punctuation ? 1 : 0;
    if (language->has_word_list_a) at = put_list(at, &language->word_list_a);
    if (const nb_quill_punctuation_t *p = language->punctuation) {
        at = put_list(at, &p->word_list_b);
        nb_store_u32(at, uint32_t(p->value));
        at += 4;
        at = put_list(at, &p->sentence_end);
        at = put_list(at, &p->punctuation);
        *at++ = char(p->flag);
        *at++ = char(p->spaces_between_words);
    }
    return NB_STATUS_SUCCESS;
}

// Walks the body with the number of bytes still available; every field is
// checked to lie inside it.
struct body_cursor_t {
    const char *at;
    int32_t left;
};

// Parses one list at the cursor. The strings are handed to the list and the cursor moves only
// after the parser succeeds.
nb_status_t take_list(body_cursor_t *cursor, nb_string_list_t *list) {
    void **strings = nullptr;
    int32_t consumed = 0;
    nb_status_t status = nb_string_list_parse(&strings, &list->count, cursor->at, cursor->left, &consumed);
    if (status != NB_STATUS_SUCCESS) return status;
    list->strings = reinterpret_cast<char **>(strings);
    cursor->at += consumed;
    cursor->left -= consumed;
    return NB_STATUS_SUCCESS;
}

bool take_bytes(body_cursor_t *cursor, void *bytes, int32_t length) {
    // Tested before copying, so a refused read leaves both the cursor and the destination
    // untouched.
    if (cursor->left < length) return false;
    memcpy(bytes, cursor->at, size_t(length));
    cursor->at += length;
    cursor->left -= length;
    return true;
}

// Takes the fields in the order language_write_buffer puts them. Each allocation is attached to
// `language` at once, so every early return can leave the cleanup to language_read_buffer.
nb_status_t parse_body(body_cursor_t *cursor, nb_quill_language_t *language) {
    if (!take_bytes(cursor, language->code, 3)) return NB_STATUS_INVALID_ARGUMENT;
    // The search is limited to the bytes left, so text without a NUL inside the body is rejected,
    // as is a body that ends after the code.
    const void *end = memchr(cursor->at, 0, size_t(cursor->left));
    if (!end) return NB_STATUS_INVALID_ARGUMENT;
    // Includes the NUL: "ab" gives 3.
    int32_t length = int32_t(static_cast<const char *>(end) - cursor->at) + 1;
    language->text = static_cast<char *>(nb_malloc(size_t(length)));
    if (!language->text) {
        nb_error_push(&nb_error_out_of_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    // The result needs no test, because the NUL was found within the remaining bytes.
    take_bytes(cursor, language->text, length);
    uint8_t flags[2];
    if (!take_bytes(cursor, flags, 2)) return NB_STATUS_INVALID_ARGUMENT;
    if (flags[0]) {
        language->has_word_list_a = 1;
        nb_status_t status = take_list(cursor, &language->word_list_a);
        if (status != NB_STATUS_SUCCESS) return status;
    }
    // Without the punctuation part the body is complete, and `punctuation` stays null, which the
    // writer turns back into a 0 flag.
    if (!flags[1]) return NB_STATUS_SUCCESS;
    auto *p = static_cast<nb_quill_punctuation_t *>(nb_calloc(1, sizeof(nb_quill_punctuation_t)));
    if (!p) {
        nb_error_push(&nb_error_out_of_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    // Attached before its lists are read, so a failure in one of them still frees the block and
    // the lists already parsed.
    language->punctuation = p;
    nb_status_t status = take_list(cursor, &p->word_list_b);
    if (status != NB_STATUS_SUCCESS) return status;
    unsigned char value[4];
    if (!take_bytes(cursor, value, 4)) return NB_STATUS_INVALID_ARGUMENT;
    p->value = nb_load_i32(value);
    if ((status = take_list(cursor, &p->sentence_end)) != NB_STATUS_SUCCESS) return status;
    if ((status = take_list(cursor, &p->punctuation)) != NB_STATUS_SUCCESS) return status;
    if (!take_bytes(cursor, &p->flag, 1) || !take_bytes(cursor, &p->spaces_between_words, 1))
        return NB_STATUS_INVALID_ARGUMENT;
    return NB_STATUS_SUCCESS;
}

nb_status_t language_read_buffer(void *, const nb_record_header_t *header, const void *body, void **out) {
    *out = nullptr;
    // The size in the header counts the header too. The lower bound is tested first so that the
    // subtraction can't go below zero; the upper one makes the body length fit the cursor's
    // int32_t.
    if (header->size < uint32_t(NB_RECORD_HEADER_SIZE) || header->size - NB_RECORD_HEADER_SIZE > INT32_MAX)
        return NB_STATUS_INVALID_ARGUMENT;
    // Zeroed memory matters here, as nb_language_release may see a record whose later fields were
    // never filled.
    auto *language = static_cast<nb_quill_language_t *>(nb_calloc(1, sizeof(nb_quill_language_t)));
    if (!language) {
        nb_error_push(&nb_error_out_of_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    body_cursor_t cursor = {static_cast<const char *>(body), int32_t(header->size - NB_RECORD_HEADER_SIZE)};
    nb_status_t status = parse_body(&cursor, language);
    if (status != NB_STATUS_SUCCESS) {
        nb_language_release(language);
        return status;
    }
    *out = language;
    return NB_STATUS_SUCCESS;
}

} // namespace

// The reverse of the model records: the buffer functions are set and the two file slots are null.
const nb_record_ops_t nb_language_record_ops = {
    language_type, language_version, language_size, language_write_buffer, language_read_buffer, nullptr, nullptr,
};

// Works on complete and half-parsed records alike. The punctuation lists go before the block that
// holds their pointers.
void nb_language_release(nb_quill_language_t *language) {
    if (!language) return;
    nb_mem_free(language->text);
    nb_string_list_free(language->word_list_a.strings, language->word_list_a.count);
    if (nb_quill_punctuation_t *p = language->punctuation) {
        nb_string_list_free(p->word_list_b.strings, p->word_list_b.count);
        nb_string_list_free(p->sentence_end.strings, p->sentence_end.count);
        nb_string_list_free(p->punctuation.strings, p->punctuation.count);
        nb_mem_free(p);
    }
    nb_mem_free(language);
}
