/*
 * Decodes the packets of one Vorbis stream to mono 16-bit samples through libvorbis. A codec is
 * created empty, takes the stream's three headers in order, is started, and then decodes audio
 * packets one by one. The synthesis_ready flag records whether the block and dsp states exist, and
 * cleanup and decoding both depend on it. Clearing returns the codec to its state before the
 * headers, ready for another stream.
 */
#include "audio/vorbis_codec.h"

#include <cmath>

#include "platform/nb_alloc.h"

nb_status_t nb_vorbis_codec_create(nb_vorbis_codec_t **out) {
    *out = static_cast<nb_vorbis_codec_t *>(nb_calloc(1, sizeof(nb_vorbis_codec_t)));
    if (!*out) return NB_STATUS_OUT_OF_MEMORY;
    vorbis_info_init(&(*out)->info);
    vorbis_comment_init(&(*out)->comment);
    return NB_STATUS_SUCCESS;
}

// The block goes before the dsp state it works on, and info goes last because the dsp state points
// to it.
void nb_vorbis_codec_destroy(nb_vorbis_codec_t *codec) {
    if (!codec) return;
    if (codec->synthesis_ready) {
        vorbis_block_clear(&codec->block);
        vorbis_dsp_clear(&codec->dsp);
    }
    vorbis_comment_clear(&codec->comment);
    vorbis_info_clear(&codec->info);
    nb_mem_free(codec);
}

void nb_vorbis_codec_clear(nb_vorbis_codec_t *codec) {
    if (codec->synthesis_ready) {
        vorbis_block_clear(&codec->block);
        vorbis_dsp_clear(&codec->dsp);
        codec->synthesis_ready = false;
    }
    vorbis_comment_clear(&codec->comment);
    vorbis_info_clear(&codec->info);
    vorbis_info_init(&codec->info);
    vorbis_comment_init(&codec->comment);
}

nb_status_t nb_vorbis_codec_header(nb_vorbis_codec_t *codec, ogg_packet *packet) {
    return vorbis_synthesis_headerin(&codec->info, &codec->comment, packet) == 0 ? NB_STATUS_SUCCESS
                                                                                 : NB_STATUS_INVALID_STATE;
}

// Needs all three headers. The flag is set only after both initialisations succeed, so each
// failure path must clear the dsp state itself.
nb_status_t nb_vorbis_codec_start(nb_vorbis_codec_t *codec) {
    if (codec->synthesis_ready) return NB_STATUS_SUCCESS;
    if (vorbis_synthesis_init(&codec->dsp, &codec->info) != 0) {
        vorbis_dsp_clear(&codec->dsp);
        return NB_STATUS_INVALID_STATE;
    }
    vorbis_synthesis_restart(&codec->dsp);
    if (vorbis_block_init(&codec->dsp, &codec->block) != 0) {
        vorbis_dsp_clear(&codec->dsp);
        return NB_STATUS_INVALID_STATE;
    }
    codec->synthesis_ready = true;
    return NB_STATUS_SUCCESS;
}

// Keeps the headers but drops the overlap, so the next packet yields no samples.
nb_status_t nb_vorbis_codec_restart(nb_vorbis_codec_t *codec) {
    if (!codec->synthesis_ready || vorbis_synthesis_restart(&codec->dsp) != 0) return NB_STATUS_INVALID_STATE;
    return NB_STATUS_SUCCESS;
}

// Clamps before converting, as lround's result must fit 16 bits: 0.5 gives 16383.5, rounded to
// 16384, and -1.5 gives -32768. The negated comparison is what catches NaN.
int16_t nb_vorbis_sample_s16(float s) {
    float v = s * 32767.0f;
    if (!(v >= -32768.0f)) return -32768; // also NaN
    if (v >= 32767.0f) return 32767;
    return int16_t(std::lround(v));
}

nb_status_t nb_vorbis_decode_packet(nb_vorbis_codec_t *codec, ogg_packet *packet, int16_t *mono, int32_t capacity,
                                    int32_t *count) {
    *count = 0;
    if (!codec->synthesis_ready) return NB_STATUS_INVALID_STATE;
    if (vorbis_synthesis(&codec->block, packet) != 0) return NB_STATUS_INVALID_STATE;
    if (vorbis_synthesis_blockin(&codec->dsp, &codec->block) != 0) return NB_STATUS_INVALID_STATE;
    float **pcm = nullptr;
    int available = vorbis_synthesis_pcmout(&codec->dsp, &pcm);
    // Not an error: the first packet after a start has no earlier block to overlap with.
    if (available <= 0) return NB_STATUS_SUCCESS;
    int32_t n = available < capacity ? available : capacity;
    if (codec->info.channels == 1) {
        for (int32_t i = 0; i < n; ++i) mono[i] = nb_vorbis_sample_s16(pcm[0][i]);
    } else {
        // Averaged as floats, so two loud channels cannot overflow: 0.5 and 0.25 give 0.375,
        // stored as 12288.
        for (int32_t i = 0; i < n; ++i) mono[i] = nb_vorbis_sample_s16((pcm[0][i] + pcm[1][i]) * 0.5f);
    }
    // libvorbis refuses a new block while samples are pending, so capacity must hold a packet's
    // whole output.
    vorbis_synthesis_read(&codec->dsp, n);
    *count = n;
    return NB_STATUS_SUCCESS;
}
