/*
 * Quill: offline speech-to-text.
 *
 * This header is the whole public interface of libnb_quill.so. It is plain C
 * and may be included from C or C++.
 *
 * Typical use:
 *
 *     nb_quill_t *engine = NULL;
 *     nb_status_t status = nb_quill_init("model.quill", "best", true, false, &engine);
 *     if (status != NB_STATUS_SUCCESS) { ...fetch messages with nb_get_error_stack... }
 *
 *     char *transcript = NULL;
 *     int32_t num_words = 0;
 *     nb_quill_word_t *words = NULL;
 *     status = nb_quill_process_file(engine, "speech.wav", &transcript, &num_words, &words);
 *     ...
 *     nb_quill_transcript_delete(transcript);
 *     nb_quill_words_delete(words);
 *     nb_quill_delete(engine);
 *
 * Errors: every operation that can fail returns an nb_status_t. Details are
 * kept as human-readable messages on a stack that belongs to the calling
 * thread; fetch them with nb_get_error_stack() on the same thread, right after
 * the failing call.
 *
 * Threads: one engine must be used by one thread at a time. Separate engines
 * are independent and may run on different threads at once. A transcription
 * that enters an engine while another call is still inside it is refused with
 * NB_STATUS_INVALID_STATE (message code 00000258) instead of corrupting it.
 *
 * Ownership: strings passed in are only read during the call. Every block the
 * library hands out through an out-argument belongs to the caller and is
 * released with the matching delete/free function named beside it. Constant
 * strings returned by value belong to the library and must not be freed.
 */
#ifndef NB_QUILL_H
#define NB_QUILL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define NB_API __declspec(dllexport)
#else
#define NB_API __attribute__((visibility("default")))
#endif

/* Result of every operation that can fail. */
typedef enum {
    NB_STATUS_SUCCESS = 0,
    NB_STATUS_OUT_OF_MEMORY = 1,
    NB_STATUS_IO_ERROR = 2,
    NB_STATUS_INVALID_ARGUMENT = 3,
    NB_STATUS_STOP_ITERATION = 4,
    NB_STATUS_KEY_ERROR = 5,
    NB_STATUS_INVALID_STATE = 6,
    NB_STATUS_RUNTIME_ERROR = 7
} nb_status_t;

/* An engine instance. Opaque: callers only hold the pointer. */
typedef struct nb_quill nb_quill_t;

/*
 * One recognised word. Arrays of words are one contiguous allocation.
 *
 * `word` points into the engine's vocabulary: it stays valid until the engine
 * that produced it is deleted, and it is never freed on its own.
 */
typedef struct {
    const char *word;    /* NUL-terminated UTF-8 text of the word */
    float start_sec;     /* start time from the beginning of the input, seconds */
    float end_sec;       /* end time, seconds */
    float confidence;    /* between 0 and 1 */
    int32_t speaker_tag; /* speaker label when diarization is on, otherwise -1 */
} nb_quill_word_t;

/* ---------------------------------------------------------------------------
 * Engine lifecycle
 * ------------------------------------------------------------------------- */

/*
 * Creates an engine from a model file.
 *
 * model_path: UTF-8 path of the model file.
 * device:     "best", or "cpu" / "gpu", optionally followed by ":N" (for the
 *             CPU, N is the number of threads; for the GPU, the device index).
 *             Prefixes are accepted ("c" means "cpu"). See
 *             nb_quill_list_hardware_devices(): "cpu:N" accepts N from 0 to
 *             the processor count it lists ("cpu:[0-8]"); "cpu:0" and "cpu"
 *             take half the logical processors, "cpu:1" and any negative N
 *             run on the calling thread alone. An N above the processor
 *             count is refused with NB_STATUS_INVALID_ARGUMENT and "... is
 *             not a valid device string".
 * enable_automatic_punctuation: insert punctuation and capitalise sentences.
 * enable_diarization: tag every word with a speaker; the model must carry a
 *             diarization section.
 * object:     receives the engine on success (NULL is stored there once the
 *             device string has been accepted, so it is NULL after most
 *             failures). The caller releases it with nb_quill_delete().
 *
 * Returns NB_STATUS_SUCCESS, NB_STATUS_INVALID_ARGUMENT for a NULL argument, a
 * bad device string or a malformed model, NB_STATUS_IO_ERROR when the model
 * cannot be opened or read, NB_STATUS_OUT_OF_MEMORY, or the status of the
 * compute device.
 */
NB_API nb_status_t nb_quill_init(const char *model_path, const char *device, bool enable_automatic_punctuation,
                                 bool enable_diarization, nb_quill_t **object);

/* Releases an engine and everything it owns. NULL does nothing. */
NB_API void nb_quill_delete(nb_quill_t *object);

/*
 * Transcribes 16 kHz, 16-bit, mono PCM.
 *
 * pcm:         num_samples signed 16-bit samples, at least 512.
 * transcript:  receives a NUL-terminated UTF-8 string owned by the caller,
 *              released with nb_quill_transcript_delete() (or nb_free()).
 * num_words:   receives the number of words.
 * words:       receives an array of num_words words owned by the caller,
 *              released with nb_quill_words_delete() (or nb_free()); NULL when
 *              there are no words.
 *
 * The outputs are written only when the arguments are valid. After a failure
 * the engine is ready for the next call.
 */
NB_API nb_status_t nb_quill_process(nb_quill_t *object, const int16_t *pcm, int32_t num_samples, char **transcript,
                                    int32_t *num_words, nb_quill_word_t **words);

/*
 * Transcribes an audio file: WAV, FLAC, MP3, Ogg Opus, Ogg Vorbis, WebM, or
 * MP4/M4A/3GP with AAC or AMR-NB audio. The format is recognised from the
 * content. Mono and stereo audio are accepted (stereo is mixed to mono);
 * three or more channels are refused. 8 kHz and every rate from 16 kHz up are
 * converted to 16 kHz; other rates are refused. Only regular files are read.
 *
 * audio_path is a UTF-8 path. The outputs are as for nb_quill_process() and
 * are left untouched when the file cannot be opened or decoded. A refusal
 * leaves, after the failure's own messages, one that says why in words
 * (message code 000000CD for the file's content, 000000CE when it cannot be
 * opened).
 *
 * A file cut short (a recorder that crashed, an interrupted copy), in any
 * format, is transcribed as far as it goes: the call returns NB_STATUS_SUCCESS
 * with the transcript of what the file holds and leaves exactly one message on
 * the error stack, code 000000CB: "Audio file `PATH` ends early (cut short):
 * the transcript covers its first S seconds." A complete result leaves the
 * stack empty, so nb_get_error_stack() right after a successful call tells the
 * two apart (depth 0: complete). A file is seen as cut short when it ends
 * before its header, index or stream structure says it should (WAV data, FLAC
 * stream length, an Ogg stream without its last page, MP4 samples beyond the
 * end of the file, a WebM cluster cut off, an MP3 frame cut off). Damage
 * inside the data is still a failure.
 */
NB_API nb_status_t nb_quill_process_file(nb_quill_t *object, const char *audio_path, char **transcript,
                                         int32_t *num_words, nb_quill_word_t **words);

/* Releases a transcript returned by a transcription. NULL does nothing. */
NB_API void nb_quill_transcript_delete(char *transcript);

/*
 * Releases a word array returned by a transcription. NULL does nothing. The
 * word strings inside are not released separately.
 */
NB_API void nb_quill_words_delete(nb_quill_word_t *words);

/* ---------------------------------------------------------------------------
 * Library information
 * ------------------------------------------------------------------------- */

/* The library version, "3.0.0". Constant; do not free. */
NB_API const char *nb_quill_version(void);

/* The sample rate every PCM input must have: 16000. */
NB_API int32_t nb_sample_rate(void);

/*
 * Lists the compute devices, one human-readable line each, whose first word is
 * a device string for nb_quill_init(), e.g. "cpu:[0-8] - CPU (8 threads)".
 *
 * hardware_devices:     receives an array of strings owned by the caller.
 * num_hardware_devices: receives its length.
 * Release both with nb_quill_free_hardware_devices().
 */
NB_API nb_status_t nb_quill_list_hardware_devices(char ***hardware_devices, int32_t *num_hardware_devices);

/* Releases a list from nb_quill_list_hardware_devices(). NULL does nothing. */
NB_API void nb_quill_free_hardware_devices(char **hardware_devices, int32_t num_hardware_devices);

/*
 * Sets the SDK tag, a process-wide label (at most 31 characters are kept) that
 * identifies the SDK through which the library is used. It is only stored.
 * sdk must not be NULL. Not synchronised: set it before concurrent use.
 */
NB_API void nb_set_sdk(const char *sdk);

/* The SDK tag buffer itself ("c" until nb_set_sdk() is called). Do not free. */
NB_API const char *nb_get_sdk(void);

/* ---------------------------------------------------------------------------
 * Errors and logging
 * ------------------------------------------------------------------------- */

/*
 * The name of a status ("SUCCESS", "OUT_OF_MEMORY", ...), or NULL for a value
 * that is not a status. Constant; do not free.
 */
NB_API const char *nb_status_to_string(nb_status_t status);

/*
 * Hands over the calling thread's error messages, root cause first, and
 * empties its stack. At most 8 messages are kept per call.
 *
 * message_stack:       receives an array of strings owned by the caller,
 *                      released with nb_free_error_stack().
 * message_stack_depth: receives the number of valid strings.
 *
 * Returns NB_STATUS_INVALID_STATE (with NULL and 0) when the thread has no
 * messages, NB_STATUS_OUT_OF_MEMORY when the messages were handed over but the
 * library could not prepare for the next fetch.
 */
NB_API nb_status_t nb_get_error_stack(char ***message_stack, int32_t *message_stack_depth);

/* Releases an array from nb_get_error_stack(). NULL does nothing. */
NB_API void nb_free_error_stack(char **message_stack);

/* Releases any block the library handed to the caller. NULL does nothing. */
NB_API void nb_free(void *ptr);

/* Turns the diagnostic console log ("[ERROR] ..." lines on standard output) on. It is on at load. */
NB_API void nb_log_enable(void);

/* Turns the diagnostic console log off. */
NB_API void nb_log_disable(void);

#ifdef __cplusplus
}
#endif

#endif /* NB_QUILL_H */
