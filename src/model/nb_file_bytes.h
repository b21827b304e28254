// Little-endian reads and writes of the model file's scalar fields, and the
// number of bytes left after the current position (the bound for every count
// read from the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

bool nb_file_read(FILE *file, void *bytes, size_t length);
bool nb_file_read_u32(FILE *file, uint32_t *value);
bool nb_file_read_i32(FILE *file, int32_t *value);
bool nb_file_read_u64(FILE *file, uint64_t *value);

bool nb_file_write(FILE *file, const void *bytes, size_t length);

// Bytes between the current position and the end of the file, or -1 when the
// stream cannot tell (then nothing read from it can be trusted to exist).
int64_t nb_file_remaining(FILE *file);

inline uint32_t nb_load_u32(const void *bytes) {
    const auto *b = static_cast<const unsigned char *>(bytes);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline int32_t nb_load_i32(const void *bytes) { return int32_t(nb_load_u32(bytes)); }
inline int16_t nb_load_i16(const void *bytes) {
    const auto *b = static_cast<const unsigned char *>(bytes);
    return int16_t(uint16_t(b[0] | b[1] << 8));
}
inline void nb_store_u32(void *bytes, uint32_t value) {
    auto *b = static_cast<unsigned char *>(bytes);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
}
inline void nb_store_u64(void *bytes, uint64_t value) {
    auto *b = static_cast<unsigned char *>(bytes);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
}
