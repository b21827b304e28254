// Byte-level helpers for the model tests: files made from byte vectors and
// back, and a scoped check that a block of code leaves no allocation behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/nb_alloc.h"

using bytes_t = std::vector<uint8_t>;

// A temporary file holding `bytes`, positioned at the start.
inline FILE *file_with(const bytes_t &bytes) {
    FILE *file = tmpfile();
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), file);
    rewind(file);
    return file;
}

// Everything in the file, leaving the position at the start.
inline bytes_t file_bytes(FILE *file) {
    fflush(file);
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    rewind(file);
    bytes_t bytes(size_t(size > 0 ? size : 0));
    if (size > 0) {
        EXPECT_EQ(fread(bytes.data(), 1, bytes.size(), file), bytes.size());
    }
    rewind(file);
    return bytes;
}

// Runs `write` on a fresh temporary file and returns what it wrote.
template <typename F> bytes_t written_by(F write) {
    FILE *file = tmpfile();
    write(file);
    bytes_t bytes = file_bytes(file);
    fclose(file);
    return bytes;
}

inline void put_u32(bytes_t &bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
}
inline void put_u64(bytes_t &bytes, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
}
inline void put_str(bytes_t &bytes, const std::string &text, bool terminator = true) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    if (terminator) bytes.push_back(0);
}
inline void set_u32(bytes_t &bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

// Fails the test when the scope ends with more (or fewer) live blocks than it began with.
class no_leak_scope {
public:
    no_leak_scope() : start_(nb_alloc_testing::live_blocks()) {}
    ~no_leak_scope() { EXPECT_EQ(nb_alloc_testing::live_blocks(), start_) << "allocation leaked"; }

private:
    long start_;
};
