/*
 * Decodes AAC units to 16-bit mono samples through the FAAD2 library. Opening sets the output
 * format and, given a configuration, prepares the decoder; without one, each decode call is
 * refused. Decoding turns one unit at a time into mono, mixing stereo down. The sample rate is
 * learned from the first unit that yields sound, so it reads 0 before that, whereas the channel
 * count prefers the configuration.
 */
#include "audio/aac_decoder.h"

#include <neaacdec.h>

#include "audio/nb_audio_reader.h"
#include "platform/nb_alloc.h"

struct nb_aac_decoder_t {
    NeAACDecHandle handle;
    bool configured;
    int32_t rate;
    int32_t channels;
    int32_t coded_channels;
};

namespace {

// Channel configuration of an AudioSpecificConfig (0 when not 1 or 2). The
// decoder presents mono as two equal channels, in case parametric stereo
// turns up later, so the coded count is read from the configuration itself.
int32_t coded_channels(const uint8_t *config, uint32_t size) {
    uint64_t bits = 0;
    // Packs the first eight bytes, most significant first, with zeros for missing ones. The fields
    // below use at most 43 bits, so 64 are enough.
    for (uint32_t i = 0; i < 8; ++i) bits = (bits << 8) | (i < size ? config[i] : 0);
    int used = 0;
    auto take = [&](int n) {
        uint32_t v = uint32_t((bits >> (64 - used - n)) & ((1u << n) - 1));
        used += n;
        return v;
    };
    // The value 31 is an escape followed by six more bits, and a rate index of 15 is followed by
    // an explicit 24-bit rate. Bytes 0x12 0x10 read as 2, 4 and then 2 channels.
    if (take(5) == 31) take(6);
    if (take(4) == 15) take(24);
    // Rejects a configuration that ends before the channel field, whose padding zeros would
    // otherwise be read as data.
    if (uint32_t(used + 4) > size * 8) return 0;
    uint32_t channels = take(4);
    return channels == 1 || channels == 2 ? int32_t(channels) : 0;
}

} // namespace

nb_status_t nb_aac_decoder_open(const uint8_t *config, uint32_t config_size, nb_aac_decoder_t **out) {
    *out = nullptr;
    auto *d = static_cast<nb_aac_decoder_t *>(nb_calloc(1, sizeof(nb_aac_decoder_t)));
    if (!d) return NB_STATUS_OUT_OF_MEMORY;
    d->handle = NeAACDecOpen();
    if (!d->handle) {
        nb_mem_free(d);
        return NB_STATUS_INVALID_ARGUMENT;
    }
    NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(d->handle);
    cfg->outputFormat = FAAD_FMT_16BIT;
    // Keeps the library from folding surround sound down to stereo, so the decode step sees the
    // real channel count and can refuse it.
    cfg->downMatrix = 0;
    NeAACDecSetConfiguration(d->handle, cfg);
    if (config_size > 0) {
        unsigned long rate = 0;
        unsigned char channels = 0;
        if (NeAACDecInit2(d->handle, const_cast<uint8_t *>(config), config_size, &rate, &channels) < 0) {
            nb_aac_decoder_close(d);
            return NB_STATUS_INVALID_ARGUMENT;
        }
        d->configured = true;
        d->coded_channels = coded_channels(config, config_size);
    }
    *out = d;
    return NB_STATUS_SUCCESS;
}

void nb_aac_decoder_close(nb_aac_decoder_t *decoder) {
    if (!decoder) return;
    if (decoder->handle) NeAACDecClose(decoder->handle);
    nb_mem_free(decoder);
}

nb_status_t nb_aac_decoder_decode(nb_aac_decoder_t *decoder, uint8_t *unit, uint32_t size, int16_t *mono,
                                  int32_t capacity, int32_t *count) {
    *count = 0;
    if (!decoder->configured) return NB_STATUS_INVALID_ARGUMENT;
    NeAACDecFrameInfo info{};
    auto *pcm = static_cast<const int16_t *>(NeAACDecDecode(decoder->handle, &info, unit, size));
    if (info.error != 0) return NB_STATUS_INVALID_ARGUMENT;
    // A unit may be accepted without giving samples yet; that is a success with a count of 0.
    if (!pcm || info.samples == 0) return NB_STATUS_SUCCESS;
    if (info.channels < 1 || info.channels > 2) {
        nb_audio_refuse("its audio has %d channels; only mono and stereo are supported", int(info.channels));
        return NB_STATUS_INVALID_ARGUMENT;
    }
    // `samples` counts all channels together: 2048 samples in stereo are 1024 frames, and
    // `capacity` is compared with frames.
    unsigned long frames = info.samples / info.channels;
    if (frames > static_cast<unsigned long>(capacity)) return NB_STATUS_INVALID_ARGUMENT;
    if (decoder->rate == 0) {
        decoder->rate = int32_t(info.samplerate);
        decoder->channels = info.channels;
    }
    if (info.channels == 2) {
        nb_mix_stereo_s16(pcm, int32_t(frames), mono);
    } else {
        for (unsigned long i = 0; i < frames; ++i) mono[i] = pcm[i];
    }
    *count = int32_t(frames);
    return NB_STATUS_SUCCESS;
}

int32_t nb_aac_decoder_rate(const nb_aac_decoder_t *decoder) { return decoder->rate; }

int32_t nb_aac_decoder_channels(const nb_aac_decoder_t *decoder) {
    // A mono stream may decode as two equal channels; the configured count then still reports 1.
    return decoder->coded_channels > 0 ? decoder->coded_channels : decoder->channels;
}
