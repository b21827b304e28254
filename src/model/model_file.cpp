/*
 * Reads the fixed-size scalar fields of a model file from its current position, leaving range
 * checks to the caller.
 */
#include "model/nb_model_file.h"

bool nb_model_read_decoder_params(FILE *file, nb_model_decoder_params_t *params) {
    unsigned char b[nb_model_decoder_params_bytes];
    if (!nb_file_read(file, b, sizeof b)) return false;
    *params = nb_model_decoder_params_parse(b);
    return true;
}

bool nb_model_read_confidence(FILE *file, int16_t coefficients[nb_model_confidence_count]) {
    unsigned char b[nb_model_confidence_bytes];
    // Returning here leaves the caller's coefficients untouched on a short read.
    if (!nb_file_read(file, b, sizeof b)) return false;
    nb_model_confidence_parse(b, coefficients);
    return true;
}

bool nb_model_read_blob_length(FILE *file, int32_t *length) { return nb_file_read_i32(file, length); }
