// Where a network reader takes its bytes from: the model file (bounded by the
// bytes left in it) or a record body already in memory. Running out is a
// short read for a file (NB_STATUS_IO_ERROR) and a malformed body for memory
// (NB_STATUS_INVALID_ARGUMENT).
#pragma once

#include <cstdint>
#include <cstdio>

#include "model/nb_record.h"

struct nb_record_source_t {
    FILE *file;                  // or null, then:
    const unsigned char *buffer; // the body
    int64_t left;                // bytes that can still be taken
    nb_status_t short_status;
};

// A file source bounded by the rest of the file; false when the stream cannot
// report its size.
bool nb_source_from_file(nb_record_source_t *source, FILE *file);
// A memory source over the body that a framed header announces.
bool nb_source_from_body(nb_record_source_t *source, const nb_record_header_t *header, const void *body);

// Takes exactly `length` bytes into `bytes`.
bool nb_source_take(nb_record_source_t *source, void *bytes, int64_t length);
bool nb_source_take_i32(nb_record_source_t *source, int32_t *value);
// True when `length` more bytes exist; checked before allocating for them.
inline bool nb_source_holds(const nb_record_source_t *source, int64_t length) {
    return length >= 0 && length <= source->left;
}
