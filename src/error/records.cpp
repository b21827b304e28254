/*
 * Supplies the constant code and format pairs from which nb_error_push builds its messages.
 * Callers pass a record by address with the values its format expects, and format_message prints
 * the code as eight hex digits before the detail, so code 100 appears as 00000064. Nothing checks
 * those values against the format, so changing a placeholder means changing the callers that push
 * the record.
 */
#include "error/nb_error.h"

const nb_error_record_t nb_error_null_argument = {100, "Argument `%s` is NULL."};
const nb_error_record_t nb_error_below_minimum = {
    101, "Argument `%s` value `%d` is less than the minimum acceptable value of `%d`."};
const nb_error_record_t nb_error_language_mismatch = {104, "Internal languages `%s` and `%s` do not match."};
const nb_error_record_t nb_error_bad_format = {105, "%s file has incorrect format or belongs to a different platform."};
const nb_error_record_t nb_error_bad_version = {
    106, "%s file belongs to a different version of the library. File is `%s` while library is `%s`."};
// With a null format the pushed values are ignored and the text is "Nimbic Error.", here after
// 0000006E.
const nb_error_record_t nb_error_unusable_request = {110, nullptr};
const nb_error_record_t nb_error_record_mismatch = {111, nullptr};
const nb_error_record_t nb_error_out_of_memory = {200, "Failed to allocate, out of memory."};
const nb_error_record_t nb_error_open_failed = {201, "Failed to open file `%s`."};
const nb_error_record_t nb_error_read_failed = {202, "Failed to read from file."};
// The seconds must arrive as a floating-point value, after the path.
const nb_error_record_t nb_error_audio_truncated = {
    203, "Audio file `%s` ends early (cut short): the transcript covers its first %.2f seconds."};
const nb_error_record_t nb_error_audio_reason = {205, "Audio file `%s`: %s."};
// Shares its text with 202, so only the code, 000000CC against 000000CA, tells them apart.
const nb_error_record_t nb_error_seek_failed = {204, "Failed to read from file."};
const nb_error_record_t nb_error_out_of_range = {210, nullptr};
const nb_error_record_t nb_error_nested = {300, nullptr};
// Tags go through "%s", so their text is never read as a format.
const nb_error_record_t nb_error_at = {310, "%s"};
const nb_error_record_t nb_error_no_diarization = {530, "The model file `%s` does not support diarization."};
const nb_error_record_t nb_error_device_list = {800, nullptr};
const nb_error_record_t nb_error_operator = {801, "Failed to %s operator"};
const nb_error_record_t nb_error_bad_device = {802, "%s is not a valid device string"};
const nb_error_record_t nb_error_engine_busy = {
    600, "The engine is in use by another call; an engine serves one call at a time."};
const nb_error_record_t nb_error_open_reason = {206, "`%s` cannot be opened: %s."};
const nb_error_record_t nb_error_device_memory = {803, "Failed to allocate, out of memory."};
const nb_error_record_t nb_error_tensor_memory = {804, "Failed to allocate, out of memory."};
