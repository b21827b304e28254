/*
 * Maps an audio format to the function table of its reader. An unknown format, or a value outside
 * the enumeration, gives null, so callers must test the result before using it.
 */
#include "audio/nb_audio_reader.h"

const nb_audio_reader_ops_t *nb_audio_reader_ops(nb_audio_format_t format) {
    switch (format) {
    case NB_AUDIO_FORMAT_FLAC: return &nb_flac_reader_ops;
    case NB_AUDIO_FORMAT_MP4: return &nb_mp4_reader_ops;
    case NB_AUDIO_FORMAT_MP3: return &nb_mp3_reader_ops;
    case NB_AUDIO_FORMAT_OGG_OPUS: return &nb_ogg_opus_reader_ops;
    case NB_AUDIO_FORMAT_OGG_VORBIS: return &nb_ogg_vorbis_reader_ops;
    case NB_AUDIO_FORMAT_WAV: return &nb_wav_reader_ops;
    case NB_AUDIO_FORMAT_WEBM: return &nb_webm_reader_ops;
    case NB_AUDIO_FORMAT_UNKNOWN: break;
    }
    return nullptr;
}
