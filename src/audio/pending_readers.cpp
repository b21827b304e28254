// Formats whose reader is not built yet. Each one leaves this file when its
// reader lands: delete its block here and define the constructor and the
// table beside the reader. Until then the format is refused with
// RUNTIME_ERROR, which no real reader returns for an ordinary bad file.
#include "audio/nb_audio_reader.h"

namespace {

void pending_destroy(void *) {}
int32_t pending_zero(void *) { return 0; }
nb_status_t pending_read(void *, int32_t, int16_t *) { return NB_STATUS_IO_ERROR; }

} // namespace

#define NB_PENDING_READER(name)                                                                                   \
    nb_status_t nb_##name##_reader_open(const char *, nb_audio_reader_t *) { return NB_STATUS_RUNTIME_ERROR; }  \
    const nb_audio_reader_ops_t nb_##name##_reader_ops = {nb_##name##_reader_open, pending_destroy, pending_zero, \
                                                          pending_zero, pending_zero, pending_read};

NB_PENDING_READER(ogg_opus)
NB_PENDING_READER(ogg_vorbis)
NB_PENDING_READER(webm)
