// The model container: typed records read and written through a table of
// callbacks per record type, the optional 16-byte record header, and string
// lists. Every count and length that comes from a file is checked against the
// bytes actually present before anything is allocated for it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "nb_quill.h"

// Header in front of a framed record. `size` counts the header itself.
struct nb_record_header_t {
    uint32_t size;
    uint64_t type;
    uint32_t version;
};

constexpr int32_t NB_RECORD_HEADER_SIZE = 16;

// Callbacks of one record type; any slot may be null.
struct nb_record_ops_t {
    uint64_t (*type_id)(void *env);
    uint32_t (*version)(void *env);
    // Body bytes the record occupies; negative when the record cannot be serialised.
    int32_t (*size)(void *env, const void *record);
    nb_status_t (*write_buffer)(void *env, void *buffer, const void *record);
    // `body` holds header->size - 16 bytes.
    nb_status_t (*read_buffer)(void *env, const nb_record_header_t *header, const void *body, void **out);
    nb_status_t (*write_file)(void *env, FILE *file, const void *record);
    nb_status_t (*read_file)(void *env, const nb_record_header_t *header, FILE *file, void **out);
};

// Reads one record at the current position. Framed records start with the
// header, whose type and version must match the table's.
nb_status_t nb_record_read(const nb_record_ops_t *ops, void *env, bool framed, FILE *file, void **out);

// Writes one record body (no header) at the current position.
nb_status_t nb_record_write(const nb_record_ops_t *ops, void *env, FILE *file, const void *record);

// Writes the header (size = 16 + body size, the table's type and version)
// followed by the body. Needs the table's size callback.
nb_status_t nb_record_write_framed(const nb_record_ops_t *ops, void *env, FILE *file, const void *record);

// In memory: count strings, each a separate host allocation.
struct nb_string_list_t {
    int32_t count;
    char **strings;
};

// Decodes one string list (int32 count, then count NUL-terminated strings)
// from the `available` bytes at src. A negative count, or one that the bytes
// cannot hold, or a string without its terminator inside the bytes gives
// NB_STATUS_INVALID_ARGUMENT.
nb_status_t nb_string_list_parse(void ***strings, int32_t *count, const char *src, int32_t available,
                                 int32_t *consumed);
// Frees the strings and the array (host heap); tolerates a null array.
void nb_string_list_free(char **strings, int32_t count);
// Serialised length of a string list: 4 + sum of (strlen + 1). Negative on overflow.
int64_t nb_string_list_size(const nb_string_list_t *list);
