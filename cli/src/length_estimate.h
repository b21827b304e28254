// The approximate length of recordings whose headers do not state it plainly,
// for the progress line only (JSON reports such a duration as unknown):
//
// - MP3: the frame count of a Xing, Info or VBRI header, or for a file
//   without one (constant bit rate) its size over the first frame's bit rate;
// - MP4, M4A and 3GP: the duration of the movie header (mvhd).
//
// The bytes are untrusted: every field is checked against what was read, at
// most a few reads of 64 KiB are made, and anything that does not add up
// gives -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quill_cli {

// Seconds, or -1 when the file is neither, or its headers do not add up.
double estimate_length(const std::string &path);

// The same through `read_at`, which fetches up to `count` bytes of the file
// at `offset` into `into` and returns how many it got; `size` is the file's.
using ReadAt = size_t (*)(void *context, uint64_t offset, uint8_t *into, size_t count);
double estimate_mp3_length(void *context, ReadAt read_at, uint64_t size);
double estimate_mp4_length(void *context, ReadAt read_at, uint64_t size);

} // namespace quill_cli
