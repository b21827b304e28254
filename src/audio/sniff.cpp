#include <cstring>

#include "audio/nb_audio_reader.h"
#include "platform/nb_platform.h"

namespace {

// An "ftyp" box lists a handful of brands; anything larger is not a media
// file we want to spend memory on, and is treated like a short read.
constexpr uint64_t kMaxFtypBytes = 4096;

const char *const kMp4Brands[] = {"3gp4", "3gp5", "3gp6", "iso2", "isom", "mp41", "mp42"};

bool starts_with(const uint8_t *b, size_t offset, const char *text) {
    return memcmp(b + offset, text, strlen(text)) == 0;
}

uint32_t read_be32(const uint8_t *b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

bool is_mp4_brand(const uint8_t *brand) {
    for (const char *known : kMp4Brands) {
        if (memcmp(brand, known, 4) == 0) {
            return true;
        }
    }
    return false;
}

// The first box of an ISO media file is "ftyp"; its major or compatible
// brands tell whether it carries a format the MP4 reader knows.
bool sniff_mp4(const char *path) {
    FILE *file = nb_fopen_utf8(path, "rb");
    if (file == nullptr) {
        return false;
    }
    uint8_t box[kMaxFtypBytes];
    bool verdict = false;
    do {
        if (fread(box, 1, 8, file) != 8 || memcmp(box + 4, "ftyp", 4) != 0) {
            break;
        }
        uint64_t size = read_be32(box);
        uint64_t header = 8;
        if (size == 1) {
            if (fread(box + 8, 1, 8, file) != 8) {
                break;
            }
            size = (uint64_t{read_be32(box + 8)} << 32) | read_be32(box + 12);
            header = 16;
        }
        if (size < header || size > kMaxFtypBytes) {
            break;
        }
        if (fseek(file, 0, SEEK_SET) != 0 || fread(box, 1, size, file) != size) {
            break;
        }
        // From here the box was read whole: a box too small to hold its brands
        // is left for the MP4 reader to refuse.
        verdict = true;
        if (size < header + 8) {
            break;
        }
        verdict = is_mp4_brand(box + header);
        const uint64_t compatible = (size - header - 8) / 4;
        for (uint64_t i = 0; i < compatible && !verdict; ++i) {
            verdict = is_mp4_brand(box + header + 8 + 4 * i);
        }
    } while (false);
    fclose(file);
    return verdict;
}

} // namespace

nb_audio_format_t nb_audio_sniff(const uint8_t *b, const char *path) {
    // FF F2 is left out: it is the sync of MPEG-2.5 layer II data, not layer III.
    if (starts_with(b, 0, "ID3") || (b[0] == 0xFF && b[1] > 0xF2)) {
        return NB_AUDIO_FORMAT_MP3;
    }
    if (starts_with(b, 0, "fLaC")) {
        return NB_AUDIO_FORMAT_FLAC;
    }
    // RF64 and Wave64 carry other magic words and are not admitted.
    if (starts_with(b, 0, "RIFF")) {
        return NB_AUDIO_FORMAT_WAV;
    }
    if (starts_with(b, 0, "OggS")) {
        if (starts_with(b, 28, "Opus")) {
            return NB_AUDIO_FORMAT_OGG_OPUS;
        }
        if (starts_with(b, 29, "vorbis")) {
            return NB_AUDIO_FORMAT_OGG_VORBIS;
        }
    }
    if (b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3 && starts_with(b, 24, "webm")) {
        return NB_AUDIO_FORMAT_WEBM;
    }
    return sniff_mp4(path) ? NB_AUDIO_FORMAT_MP4 : NB_AUDIO_FORMAT_UNKNOWN;
}
