/*
 * Creating an engine here pushes an error record and returns a runtime error; freeing one releases
 * its block.
 */
#include "api/engine.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"

nb_status_t nb_quill_create(const char *, const char *, bool, bool, nb_quill_t **) {
    static const nb_error_record_t not_built = {310, "%s"};
    nb_error_push(&not_built, "0e4a1c2");
    return NB_STATUS_RUNTIME_ERROR;
}

void nb_quill_free(nb_quill_t *object) { nb_mem_free(object); }
