/*
 * Serves FLAC through the shared sndfile reader: only opening is specific, passing the flac kind,
 * and the remaining operations are that reader's own functions.
 */
#include "audio/sndfile_reader.h"

nb_status_t nb_flac_reader_open(const char *path, nb_audio_reader_t *reader) {
    return nb_sndfile_reader_open(path, reader, nb_sndfile_kind::flac);
}

// Filled by position, so the entries must stay in the member order of nb_audio_reader_ops_t.
const nb_audio_reader_ops_t nb_flac_reader_ops = {nb_flac_reader_open,
                                                  nb_sndfile_reader_destroy,
                                                  nb_sndfile_reader_total_samples,
                                                  nb_sndfile_reader_num_channels,
                                                  nb_sndfile_reader_sample_rate,
                                                  nb_sndfile_reader_read};
