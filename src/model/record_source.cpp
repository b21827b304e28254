/*
 * Reads a record's bytes in order from either an open file or a block in memory, behind one
 * interface. One of the two set-up functions must fill the source first. Each successful take then
 * lowers the count of bytes left.
 */
#include <cstring>

#include "model/nb_file_bytes.h"
#include "model/nb_record_source.h"

bool nb_source_from_file(nb_record_source_t *source, FILE *file) {
    int64_t remaining = nb_file_remaining(file);
    *source = {file, nullptr, remaining < 0 ? 0 : remaining, NB_STATUS_IO_ERROR};
    return remaining >= 0;
}

bool nb_source_from_body(nb_record_source_t *source, const nb_record_header_t *header, const void *body) {
    int64_t length = int64_t(header->size) - NB_RECORD_HEADER_SIZE;
    *source = {nullptr, static_cast<const unsigned char *>(body), length < 0 ? 0 : length, NB_STATUS_INVALID_ARGUMENT};
    return length >= 0;
}

bool nb_source_take(nb_record_source_t *source, void *bytes, int64_t length) {
    if (!nb_source_holds(source, length)) {
        // A failed take gives up the rest of the source, here and after a failed file read.
        source->left = 0;
        return false;
    }
    if (source->file) {
        if (!nb_file_read(source->file, bytes, size_t(length))) {
            source->left = 0;
            return false;
        }
    } else if (length > 0) {
        // With a length of zero a null body is never handed to memcpy.
        memcpy(bytes, source->buffer, size_t(length));
        source->buffer += length;
    }
    source->left -= length;
    return true;
}

bool nb_source_take_i32(nb_record_source_t *source, int32_t *value) {
    unsigned char bytes[4];
    if (!nb_source_take(source, bytes, 4)) return false;
    *value = nb_load_i32(bytes);
    return true;
}
