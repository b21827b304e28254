// Generic record reader and writer.
#include <cstring>

#include "error/nb_error.h"
#include "model/nb_file_bytes.h"
#include "model/nb_record.h"
#include "platform/nb_alloc.h"

nb_status_t nb_record_read(const nb_record_ops_t *ops, void *env, bool framed, FILE *file, void **out) {
    *out = nullptr;
    // Taken before the header, because header.size counts the header too and is compared with the
    // whole distance at the end.
    long start = ftell(file);
    nb_record_header_t header = {};
    if (!framed) {
        if (!ops->read_file) {
            nb_error_push(&nb_error_unusable_request);
            return NB_STATUS_INVALID_ARGUMENT;
        }
        // An unframed reader gets an all-zero header, so it must find its own length, and no
        // position check follows.
        return ops->read_file(env, &header, file, out);
    }

    if (!nb_file_read_u32(file, &header.size) || !nb_file_read_u64(file, &header.type) ||
        !nb_file_read_u32(file, &header.version)) {
        nb_error_push(&nb_error_at, nb_tag_record_header);
        return NB_STATUS_IO_ERROR;
    }
    // A missing callback counts as 0, the same value that nb_record_write_framed stores, so such
    // records still match.
    uint64_t type = ops->type_id ? ops->type_id(env) : 0;
    uint32_t version = ops->version ? ops->version(env) : 0;
    // A size that cannot even hold the header is as inconsistent as a wrong type.
    if (header.type != type || header.version != version || header.size < uint32_t(NB_RECORD_HEADER_SIZE)) {
        nb_error_push(&nb_error_record_mismatch);
        return NB_STATUS_INVALID_ARGUMENT;
    }

    // A direct file reader takes precedence over the buffer path. It gets the announced size in
    // the header, and the position check below confirms how much it consumed.
    if (ops->read_file) {
        nb_status_t status = ops->read_file(env, &header, file, out);
        if (status != NB_STATUS_SUCCESS) return status;
    } else {
        if (!ops->read_buffer) {
            nb_error_push(&nb_error_unusable_request);
            return NB_STATUS_INVALID_ARGUMENT;
        }
        // Cannot wrap, since sizes below 16 were refused above; a size of 40 leaves a 24-byte
        // body.
        uint32_t body_size = header.size - uint32_t(NB_RECORD_HEADER_SIZE);
        // A body longer than the rest of the file would be a short read anyway;
        // refusing it first keeps a forged size from reserving gigabytes.
        int64_t remaining = nb_file_remaining(file);
        if (remaining < 0 || int64_t(body_size) > remaining) {
            nb_error_push(&nb_error_read_failed);
            return NB_STATUS_IO_ERROR;
        }
        void *body = nb_malloc(body_size);
        if (!body) {
            nb_error_push(&nb_error_out_of_memory);
            return NB_STATUS_OUT_OF_MEMORY;
        }
        if (!nb_file_read(file, body, body_size)) {
            nb_error_push(&nb_error_read_failed);
            nb_mem_free(body);
            return NB_STATUS_IO_ERROR;
        }
        nb_status_t status = ops->read_buffer(env, &header, body, out);
        // The body is freed whatever the outcome, so read_buffer must copy what it wants to keep.
        nb_mem_free(body);
        if (status != NB_STATUS_SUCCESS) return status;
    }

    long end = ftell(file);
    // Catches a reader that consumed more or less than announced: with size 40, the file must
    // stand exactly 40 bytes past the start.
    if (start < 0 || end < 0 || end - start != long(header.size)) {
        nb_error_push(&nb_error_record_mismatch);
        return NB_STATUS_RUNTIME_ERROR;
    }
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_record_write(const nb_record_ops_t *ops, void *env, FILE *file, const void *record) {
    long start = ftell(file);
    // Without a size callback the length check at the end is skipped, and only a table with
    // write_file can be written.
    int32_t expected = ops->size ? ops->size(env, record) : 0;
    if (ops->size && expected < 0) {
        nb_error_push(&nb_error_unusable_request);
        return NB_STATUS_INVALID_ARGUMENT;
    }
    if (ops->write_file) {
        nb_status_t status = ops->write_file(env, file, record);
        if (status != NB_STATUS_SUCCESS) return status;
    } else {
        if (!ops->write_buffer || !ops->size) {
            nb_error_push(&nb_error_unusable_request);
            return NB_STATUS_INVALID_ARGUMENT;
        }
        void *buffer = nb_malloc(size_t(expected));
        if (!buffer) {
            nb_error_push(&nb_error_out_of_memory);
            return NB_STATUS_OUT_OF_MEMORY;
        }
        nb_status_t status = ops->write_buffer(env, buffer, record);
        if (status == NB_STATUS_SUCCESS && !nb_file_write(file, buffer, size_t(expected))) status = NB_STATUS_IO_ERROR;
        nb_mem_free(buffer);
        if (status != NB_STATUS_SUCCESS) return status;
    }
    if (ops->size) {
        long end = ftell(file);
        if (start < 0 || end < 0 || end - start != long(expected)) {
            nb_error_push(&nb_error_record_mismatch);
            return NB_STATUS_RUNTIME_ERROR;
        }
    }
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_record_write_framed(const nb_record_ops_t *ops, void *env, FILE *file, const void *record) {
    // A table without a size callback yields -1 and is refused before any byte is written. The
    // upper limit keeps body + 16 within int32_t.
    int32_t body = ops->size ? ops->size(env, record) : -1;
    if (body < 0 || body > INT32_MAX - NB_RECORD_HEADER_SIZE) {
        nb_error_push(&nb_error_unusable_request);
        return NB_STATUS_INVALID_ARGUMENT;
    }
    // Packed by hand as 4 + 8 + 4 bytes at offsets 0, 4 and 12. The struct usually has padding
    // around its 64-bit field, so its memory image would not fit this layout.
    unsigned char header[NB_RECORD_HEADER_SIZE];
    nb_store_u32(header, uint32_t(body + NB_RECORD_HEADER_SIZE));
    nb_store_u64(header + 4, ops->type_id ? ops->type_id(env) : 0);
    nb_store_u32(header + 12, ops->version ? ops->version(env) : 0);
    if (!nb_file_write(file, header, sizeof header)) return NB_STATUS_IO_ERROR;
    // This asks for the size again and checks the bytes written against it, so the callback must
    // give the same answer both times for the header to be right.
    return nb_record_write(ops, env, file, record);
}

nb_status_t nb_string_list_parse(void ***strings, int32_t *count, const char *src, int32_t available,
                                 int32_t *consumed) {
    *strings = nullptr;
    *count = 0;
    *consumed = 0;
    if (available < 4) return NB_STATUS_INVALID_ARGUMENT;
    int32_t n = nb_load_i32(src);
    // Every string needs at least its terminator.
    if (n < 0 || n > available - 4) return NB_STATUS_INVALID_ARGUMENT;
    // An empty list still gets one slot, so success gives a non-null array even for a count of 0.
    char **list = static_cast<char **>(nb_calloc(size_t(n) ? size_t(n) : 1, sizeof(char *)));
    if (!list) {
        nb_error_push(&nb_error_out_of_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    int32_t pos = 4;
    for (int32_t i = 0; i < n; ++i) {
        // The search stops at the end of the available bytes. When an earlier string used them
        // all, the length is 0 and nothing is found, so the list is refused.
        const void *end = memchr(src + pos, 0, size_t(available - pos));
        if (!end) {
            // Only the first i entries hold strings at this point.
            nb_string_list_free(list, i);
            return NB_STATUS_INVALID_ARGUMENT;
        }
        // Includes the terminator. For the strings "a" and "bc" the lengths are 2 and 3, so pos
        // goes 4, 6, 9, and 9 is reported as consumed.
        size_t length = size_t(static_cast<const char *>(end) - (src + pos)) + 1;
        list[i] = static_cast<char *>(nb_malloc(length));
        if (!list[i]) {
            nb_string_list_free(list, i);
            nb_error_push(&nb_error_out_of_memory);
            return NB_STATUS_OUT_OF_MEMORY;
        }
        memcpy(list[i], src + pos, length);
        pos += int32_t(length);
    }
    *strings = reinterpret_cast<void **>(list);
    *count = n;
    *consumed = pos;
    return NB_STATUS_SUCCESS;
}

void nb_string_list_free(char **strings, int32_t count) {
    if (!strings) return;
    for (int32_t i = 0; i < count; ++i) nb_mem_free(strings[i]);
    nb_mem_free(strings);
}

int64_t nb_string_list_size(const nb_string_list_t *list) {
    int64_t total = 4;
    for (int32_t i = 0; i < list->count; ++i) {
        total += int64_t(strlen(list->strings[i])) + 1;
        // Tested after each string, so the sum stops just past the 32-bit range instead of growing
        // on. "a" and "bc" give 4 + 2 + 3 = 9, matching what the parser consumes.
        if (total > INT32_MAX) return -1;
    }
    return total;
}
