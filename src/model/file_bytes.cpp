/*
 * Wraps stdio so that a transfer either moves the full length or reports failure, and builds the
 * integer readers on that. A failed read may still have moved the file position.
 */
#include "model/nb_file_bytes.h"

bool nb_file_read(FILE *file, void *bytes, size_t length) {
    return length == 0 || fread(bytes, 1, length, file) == length;
}

bool nb_file_read_u32(FILE *file, uint32_t *value) {
    unsigned char b[4];
    if (!nb_file_read(file, b, 4)) return false;
    *value = nb_load_u32(b);
    return true;
}

bool nb_file_read_i32(FILE *file, int32_t *value) {
    uint32_t raw = 0;
    if (!nb_file_read_u32(file, &raw)) return false;
    *value = int32_t(raw);
    return true;
}

// Two 32-bit words, low one first: words 1 and 2 give 0x200000001.
bool nb_file_read_u64(FILE *file, uint64_t *value) {
    unsigned char b[8];
    if (!nb_file_read(file, b, 8)) return false;
    *value = uint64_t(nb_load_u32(b)) | uint64_t(nb_load_u32(b + 4)) << 32;
    return true;
}

bool nb_file_write(FILE *file, const void *bytes, size_t length) {
    return length == 0 || fwrite(bytes, 1, length, file) == length;
}

// Measures by seeking to the end and back, so the position is unchanged on success. Returns -1 on
// failure.
int64_t nb_file_remaining(FILE *file) {
    long here = ftell(file);
    if (here < 0 || fseek(file, 0, SEEK_END) != 0) return -1;
    long end = ftell(file);
    if (fseek(file, here, SEEK_SET) != 0 || end < 0) return -1;
    return end > here ? int64_t(end) - here : 0;
}
