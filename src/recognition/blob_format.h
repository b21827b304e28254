// Low-level layout of the recognition blob: little-endian integers, packed
// bit fields and preorder-bit trees. Every reader here is bounds-checked by
// its caller before use; the blob is untrusted.
#pragma once

#include <cstdint>

#include "nb_quill.h"

// A tree or a word list decoded from a blob may not grow beyond this many
// elements per blob byte (with a floor for tiny blobs): a few hundred bytes
// must not be able to ask for gigabytes. Real models stay far below it.
inline constexpr int64_t nb_blob_expansion_per_byte = 64;
inline constexpr int64_t nb_blob_expansion_floor = int64_t{1} << 20;
// No n-gram model goes anywhere near this order; deeper tries would make the
// backoff search quadratic.
inline constexpr int32_t nb_blob_max_lm_depth = 64;

inline int64_t nb_blob_expansion_limit(int64_t blob_size) {
    int64_t limit = blob_size * nb_blob_expansion_per_byte;
    if (limit < nb_blob_expansion_floor) limit = nb_blob_expansion_floor;
    if (limit > INT32_MAX - 1) limit = INT32_MAX - 1;
    return limit;
}

inline int32_t nb_blob_i32(const uint8_t *p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

inline void nb_blob_put_i32(uint8_t *p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}

// Bytes taken by `count` packed fields of `width` bits (whole 32-bit words).
inline int64_t nb_packed_bytes(int64_t count, int32_t width) { return 4 * ((count * width + 31) / 32); }

// Field `index` of width `width` (0..31); the array must hold it.
inline uint32_t nb_packed_get(const uint8_t *base, int64_t index, int32_t width) {
    if (width == 0) return 0;
    int64_t bit = index * width;
    int64_t word = bit >> 5;
    int32_t shift = static_cast<int32_t>(bit & 31);
    uint64_t v = static_cast<uint32_t>(nb_blob_i32(base + 4 * word));
    if (shift + width > 32) v |= static_cast<uint64_t>(static_cast<uint32_t>(nb_blob_i32(base + 4 * word + 4))) << 32;
    return static_cast<uint32_t>((v >> shift) & ((uint64_t{1} << width) - 1));
}

// ORs `value` into field `index`; the array must be zeroed beforehand.
inline void nb_packed_put(uint8_t *base, int64_t index, int32_t width, uint32_t value) {
    if (width == 0) return;
    int64_t bit = index * width;
    int64_t word = bit >> 5;
    int32_t shift = static_cast<int32_t>(bit & 31);
    uint64_t v = static_cast<uint64_t>(value & ((uint64_t{1} << width) - 1)) << shift;
    uint8_t *p = base + 4 * word;
    nb_blob_put_i32(p, static_cast<int32_t>(static_cast<uint32_t>(nb_blob_i32(p)) | static_cast<uint32_t>(v)));
    if (shift + width > 32)
        nb_blob_put_i32(
            p + 4, static_cast<int32_t>(static_cast<uint32_t>(nb_blob_i32(p + 4)) | static_cast<uint32_t>(v >> 32)));
}

// Bits needed to write values 0..max_value (at least 1).
inline int32_t nb_bit_width(uint32_t max_value) {
    int32_t w = 1;
    while (w < 32 && (max_value >> w) != 0) ++w;
    return w;
}

// Reads a preorder-bit tree of `count` nodes into depth[] (root depth 0,
// nodes in preorder). INVALID_ARGUMENT unless the bits describe exactly
// `count` nodes within bits 1..2*count-1. `bits` must hold
// nb_packed_bytes(2*count, 1) bytes.
nb_status_t nb_blob_read_tree(const uint8_t *bits, int32_t count, int32_t *depth);

// Cost kept for a stored probability or backoff byte.
inline int8_t nb_blob_cost(uint8_t stored) {
    int8_t b = static_cast<int8_t>(stored);
    return b == -128 ? int8_t{127} : static_cast<int8_t>(-b);
}
