/* Opens a model and an audio file whose names are not ASCII, through the
 * public interface only: the library takes paths in UTF-8 on every system.
 *   utf8_path_test DIR   (DIR holds the two files named below)
 * Prints the transcript and the word count; exits non-zero on a failure. */
#include <stdio.h>
#include <string.h>

#include "nb_quill.h"

int main(int argc, char **argv) {
    if (argc != 2 || strlen(argv[1]) > 3000) {
        fprintf(stderr, "usage: utf8_path_test DIR\n");
        return 2;
    }
    char model[4096], audio[4096];
    /* "modèle-模型.quill" and "tönë-звук.wav" */
    snprintf(model, sizeof model, "%s/mod\xc3\xa8le-\xe6\xa8\xa1\xe5\x9e\x8b.quill", argv[1]);
    snprintf(audio, sizeof audio, "%s/t\xc3\xb6n\xc3\xab-\xd0\xb7\xd0\xb2\xd1\x83\xd0\xba.wav", argv[1]);
    nb_quill_t *engine = NULL;
    nb_status_t status = nb_quill_init(model, "cpu", false, false, &engine);
    if (status != NB_STATUS_SUCCESS) {
        fprintf(stderr, "init: %s\n", nb_status_to_string(status));
        return 1;
    }
    char *transcript = NULL;
    int32_t num_words = 0;
    nb_quill_word_t *words = NULL;
    status = nb_quill_process_file(engine, audio, &transcript, &num_words, &words);
    if (status != NB_STATUS_SUCCESS) {
        fprintf(stderr, "process_file: %s\n", nb_status_to_string(status));
        nb_quill_delete(engine);
        return 1;
    }
    printf("%s\n%d words\n", transcript, (int)num_words);
    nb_quill_transcript_delete(transcript);
    nb_quill_words_delete(words);
    nb_quill_delete(engine);
    return 0;
}
