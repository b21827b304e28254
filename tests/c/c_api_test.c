/* Uses only the public header and the shared library, as a C user would. */
#include <stdio.h>
#include <string.h>

#include "nb_quill.h"

/* A failed check is counted and the run goes on, so one run reports them all. */
static int failures = 0;

/* The do-while makes the macro one statement, so it can follow an `if` without braces. */
#define EXPECT(cond)                                                           \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                        \
        }                                                                      \
    } while (0)

int main(void) {
    EXPECT(strcmp(nb_quill_version(), "3.0.0") == 0);
    EXPECT(nb_sample_rate() == 16000);
    EXPECT(strcmp(nb_get_sdk(), "c") == 0);
    EXPECT(strcmp(nb_status_to_string(NB_STATUS_RUNTIME_ERROR), "RUNTIME_ERROR") == 0);

    /* A marker that is neither null nor a real engine shows that a failed init leaves the output
       untouched. */
    nb_quill_t *engine = (nb_quill_t *)0x1;
    EXPECT(nb_quill_init(NULL, "cpu", false, false, &engine) == NB_STATUS_INVALID_ARGUMENT);
    EXPECT(engine == (nb_quill_t *)0x1);
    char **stack = NULL;
    int32_t depth = 0;
    EXPECT(nb_get_error_stack(&stack, &depth) == NB_STATUS_SUCCESS);
    EXPECT(depth == 1);
    /* The depth is tested again because EXPECT does not stop the program, and `stack[0]` needs an
       entry. */
    if (depth == 1) EXPECT(strcmp(stack[0], "3585072 00000064: Argument `model_path` is NULL.") == 0);
    nb_free_error_stack(stack);

    char **devices = NULL;
    int32_t num_devices = 0;
    EXPECT(nb_quill_list_hardware_devices(&devices, &num_devices) == NB_STATUS_SUCCESS);
    EXPECT(num_devices >= 1);
    /* Seven characters are compared; what follows depends on the machine's threads. */
    if (num_devices >= 1) EXPECT(strncmp(devices[0], "cpu:[0-", 7) == 0);
    nb_quill_free_hardware_devices(devices, num_devices);

    /* Nothing to check here but that null is accepted without a crash. */
    nb_quill_delete(NULL);
    nb_quill_transcript_delete(NULL);
    nb_quill_words_delete(NULL);
    nb_free(NULL);
    if (failures == 0) printf("c_api: all checks passed\n");
    /* The count itself would not do as an exit status: 256 failures would read as 0. */
    return failures != 0;
}
