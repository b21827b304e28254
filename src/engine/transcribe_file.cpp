// Transcription of an audio file: the samples the audio layer decodes, then
// the transcription of PCM.
#include "audio/nb_audio.h"
#include "engine/engine.h"
#include "engine/nb_transcribe.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

nb_status_t nb_quill_transcribe_file(nb_quill_t *object, const char *audio_path, char **transcript, int32_t *num_words,
                                     nb_quill_word_t **words) {
    // Speaker labels are clustered over the whole input at once, which needs
    // its samples whole; anything else reads the file piece by piece.
    if (!object->diarizer) {
        nb_audio_stream_t *stream = nullptr;
        int32_t announced = 0;
        nb_status_t status = nb_audio_stream_open(audio_path, &stream, &announced);
        if (status != NB_STATUS_SUCCESS) return status;
        status = nb_quill_transcribe_stream(object, stream, announced, transcript, num_words, words);
        nb_audio_stream_close(stream);
        if (announced > 60 * 16000) nb_heap_give_back();
        if (status == NB_STATUS_SUCCESS) nb_error_settle();
        return status;
    }
    int16_t *samples = nullptr;
    int32_t count = 0;
    const nb_status_t status = nb_audio_decode_file(audio_path, &samples, &count);
    if (status != NB_STATUS_SUCCESS) {
        return status;
    }
    const nb_status_t transcribed = nb_quill_transcribe(object, samples, count, transcript, num_words, words);
    nb_mem_free(samples);
    // A long file's samples may have come from the heap, which keeps them.
    if (count > 60 * 16000) nb_heap_give_back();
    // A complete result leaves an empty stack, a partial one only its warning,
    // whatever an earlier call left there.
    if (transcribed == NB_STATUS_SUCCESS) nb_error_settle();
    return transcribed;
}
