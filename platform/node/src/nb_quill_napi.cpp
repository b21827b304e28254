// The Node.js add-on: nine JavaScript functions over the C interface.
//
// Engine failures come back as a `status` inside the result object and their
// messages stay on the error stack for "get_error_stack". Only failures of the
// binding itself (wrong argument types, a failed Node-API call, no memory for
// a conversion) throw, with a status name as the error code.
#include <cstdio>
#include <cstring>

#include "live_instances.h"
#include "napi_abi.h"
#include "nb_quill.h"
#include "platform/nb_alloc.h"

namespace {

constexpr const char *unable_to_get_arguments = "Unable to get input arguments";
constexpr const char *unable_to_allocate = "Unable to allocate memory";
constexpr const char *unable_to_get_instance = "Unable to get the address of the instance of Quill properly";
constexpr const char *unable_to_build_result = "Unable to allocate memory for the process result";

// Raises a JavaScript exception with `code` as its code and returns null, so a callback can throw
// and leave in one statement. The script sees the exception only once the callback has returned,
// so a caller must still free what it holds.
napi_value throw_error(napi_env env, const char *code, const char *message) {
    napi_throw_error(env, code, message);
    return nullptr;
}

// Fills all `count` slots of `argv`: Node-API sets the slots of arguments the script left out to
// undefined and drops surplus ones. A missing argument therefore passes here and is refused later,
// by the conversion of its own slot.
bool get_arguments(napi_env env, napi_callback_info info, size_t count, napi_value *argv) {
    size_t argc = count;
    return napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) == napi_ok;
}

// Keeps a refused value apart from a failed allocation, because callers throw the two under
// different codes, INVALID_ARGUMENT and OUT_OF_MEMORY.
enum class conversion_t { ok, failed, out_of_memory };

// Copies a JavaScript string into a zero-filled block released with
// nb_mem_free. Unless `allow_nul` is set, a string with an embedded NUL is
// refused: C would silently see only its first part, and a path or device
// string cut short may name something else.
conversion_t copy_string(napi_env env, napi_value value, char **copy, bool allow_nul = false) {
    *copy = nullptr;
    size_t length = 0;
    // Without a buffer the call only measures: it gives the UTF-8 length in bytes, terminator
    // excluded. A value that is not a string fails here, before anything is allocated.
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return conversion_t::failed;
    // The extra byte holds the terminator. It also means that an empty string still gets a block,
    // so success goes with a non-null pointer.
    auto text = static_cast<char *>(nb_calloc(length + 1, 1));
    if (!text) return conversion_t::out_of_memory;
    size_t copied = 0;
    // strlen stops at the first NUL while `length` counts past it: the text a, b, NUL, c measures
    // 4 but strlen gives 2, so it is refused. The block is freed here because `*copy` is still
    // null and the caller cannot reach it.
    if (napi_get_value_string_utf8(env, value, text, length + 1, &copied) != napi_ok || copied != length ||
        (!allow_nul && strlen(text) != length)) {
        nb_mem_free(text);
        return conversion_t::failed;
    }
    *copy = text;
    return conversion_t::ok;
}

// Converts a string argument or throws; true when `copy` holds the text.
bool string_argument(napi_env env, napi_value value, const char *failure_message, char **copy) {
    // On both failures `*copy` stays null and the exception is already raised, so the caller frees
    // only what earlier arguments allocated and returns.
    switch (copy_string(env, value, copy)) {
    case conversion_t::ok: return true;
    case conversion_t::out_of_memory: throw_error(env, "OUT_OF_MEMORY", unable_to_allocate); return false;
    case conversion_t::failed: break;
    }
    throw_error(env, "INVALID_ARGUMENT", failure_message);
    return false;
}

// The handle must be a BigInt that fits 64 bits without loss.
bool get_handle(napi_env env, napi_value value, uint64_t *handle) {
    // `lossless` turns false when the value had to be truncated. For example 2n ** 64n has 0 in
    // its low 64 bits and would otherwise pass as handle 0.
    bool lossless = false;
    return napi_get_value_bigint_uint64(env, value, handle, &lossless) == napi_ok && lossless;
}

// Null text becomes an empty string, which make_transcription relies on to blank the transcript of
// a failed call. The length is taken from the terminator, so `text` must be NUL-terminated.
bool set_string(napi_env env, napi_value object, const char *name, const char *text) {
    napi_value value;
    return napi_create_string_utf8(env, text ? text : "", nb_napi_auto_length, &value) == napi_ok &&
           napi_set_named_property(env, object, name, value) == napi_ok;
}

bool set_int32(napi_env env, napi_value object, const char *name, int32_t number) {
    napi_value value;
    return napi_create_int32(env, number, &value) == napi_ok &&
           napi_set_named_property(env, object, name, value) == napi_ok;
}

bool set_double(napi_env env, napi_value object, const char *name, double number) {
    napi_value value;
    return napi_create_double(env, number, &value) == napi_ok &&
           napi_set_named_property(env, object, name, value) == napi_ok;
}

// The chain stops at the first failed call, so after false `result` may be unset or half filled
// and must be discarded.
bool make_word(napi_env env, const nb_quill_word_t &word, napi_value *result) {
    return napi_create_object(env, result) == napi_ok && set_string(env, *result, "word", word.word) &&
           set_double(env, *result, "startSec", word.start_sec) && set_double(env, *result, "endSec", word.end_sec) &&
           set_double(env, *result, "confidence", word.confidence) &&
           set_int32(env, *result, "speakerTag", word.speaker_tag);
}

// { transcript, status, words }; a failed call shows an empty transcript and
// no words whatever its outputs hold.
bool make_transcription(napi_env env, nb_status_t status, const char *transcript, int32_t num_words,
                        const nb_quill_word_t *words, napi_value *result) {
    // With a count of 0 the loop below never reads `words`, so a null pointer does no harm. It
    // also keeps a negative count from becoming a huge array length in the size_t cast.
    if (status != NB_STATUS_SUCCESS || !words || num_words < 0) num_words = 0;
    // set_string writes null as an empty string, so the property exists whatever the status.
    if (status != NB_STATUS_SUCCESS) transcript = nullptr;
    napi_value array;
    if (napi_create_object(env, result) != napi_ok || !set_string(env, *result, "transcript", transcript) ||
        !set_int32(env, *result, "status", status) ||
        napi_create_array_with_length(env, static_cast<size_t>(num_words), &array) != napi_ok)
        return false;
    // Each word is copied into JavaScript values, so the result holds no pointer into `words` and
    // transcription_result can free the block afterwards.
    for (int32_t i = 0; i < num_words; ++i) {
        napi_value word;
        if (!make_word(env, words[i], &word) || napi_set_element(env, array, static_cast<uint32_t>(i), word) != napi_ok)
            return false;
    }
    return napi_set_named_property(env, *result, "words", array) == napi_ok;
}

// Last step of both processing calls. It takes ownership of `transcript` and `words`, copies them
// into a JavaScript object and then releases them whether or not the copy worked, so callers must
// not touch either pointer afterwards.
napi_value transcription_result(napi_env env, nb_status_t status, char *transcript, int32_t num_words,
                                nb_quill_word_t *words) {
    napi_value result;
    bool built = make_transcription(env, status, transcript, num_words, words, &result);
    nb_quill_transcript_delete(transcript);
    nb_quill_words_delete(words);
    // `result` may be unset when building failed, so it is read only if `built` is true.
    return built ? result : throw_error(env, "RUNTIME_ERROR", unable_to_build_result);
}

// Takes the model path, the device and two flags, and returns { handle, status }. Arguments are
// converted in order, and the first bad one throws with its own message before the engine is
// called. An engine failure does not throw: the script gets the failing status together with
// handle 0n.
napi_value js_init(napi_env env, napi_callback_info info) {
    napi_value argv[4];
    if (!get_arguments(env, info, 4, argv)) return throw_error(env, "RUNTIME_ERROR", unable_to_get_arguments);
    char *model_path = nullptr;
    char *device = nullptr;
    bool punctuation = false;
    bool diarization = false;
    if (!string_argument(env, argv[0], "Unable to get the path to the model file", &model_path)) return nullptr;
    if (!string_argument(env, argv[1], "Unable to get the device", &device)) {
        nb_mem_free(model_path);
        return nullptr;
    }
    // Both strings are owned by now, so the flag checks only note a message and share one exit
    // that frees them. Node-API accepts real booleans alone here; a number such as 1 is refused,
    // not converted.
    const char *flag_failure = nullptr;
    if (napi_get_value_bool(env, argv[2], &punctuation) != napi_ok)
        flag_failure = "Unable to get 'enable_automatic_punctuation'";
    else if (napi_get_value_bool(env, argv[3], &diarization) != napi_ok)
        flag_failure = "Unable to get 'enable_diarization'";
    if (flag_failure) {
        nb_mem_free(model_path);
        nb_mem_free(device);
        return throw_error(env, "INVALID_ARGUMENT", flag_failure);
    }

    nb_quill_t *instance = nullptr;
    nb_status_t status = nb_quill_init(model_path, device, punctuation, diarization, &instance);
    // Released before any of the exits below, so those paths have only the engine to clean up.
    nb_mem_free(model_path);
    nb_mem_free(device);
    // From here a null `instance` stands for failure: it skips the registration, becomes handle 0n
    // and leaves nothing to delete if building the result fails.
    if (status != NB_STATUS_SUCCESS) instance = nullptr;
    // The engine must be in the table before its address goes out as a handle, because later calls
    // accept only handles found there. If adding fails, this function still owns the engine and
    // deletes it directly; once it is added, deletion goes through nb_live_instance_delete so that
    // the entry goes too.
    if (instance && !nb_live_instance_add(instance)) {
        nb_quill_delete(instance);
        return throw_error(env, "OUT_OF_MEMORY", unable_to_allocate);
    }

    napi_value result, handle;
    if (napi_create_object(env, &result) != napi_ok ||
        napi_create_bigint_uint64(env, reinterpret_cast<uintptr_t>(instance), &handle) != napi_ok ||
        napi_set_named_property(env, result, "handle", handle) != napi_ok ||
        !set_int32(env, result, "status", status)) {
        // The script never sees this handle, so nothing else could delete it.
        if (instance) nb_live_instance_delete(reinterpret_cast<uintptr_t>(instance));
        return throw_error(env, "RUNTIME_ERROR", "Unable to allocate memory for the constructed instance of Quill");
    }
    return result;
}

// Returns undefined to the script. Deleting the same handle twice does not throw; only a value
// that is not a BigInt of 64 bits does.
napi_value js_delete(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    if (!get_arguments(env, info, 1, argv)) return throw_error(env, "RUNTIME_ERROR", unable_to_get_arguments);
    uint64_t handle = 0;
    if (!get_handle(env, argv[0], &handle)) return throw_error(env, "INVALID_ARGUMENT", unable_to_get_instance);
    nb_live_instance_delete(handle);
    return nullptr;
}

// Takes a handle, an Int16Array and its sample count. All checks that can throw come before the
// engine is acquired, so none of those exits has to give it back.
napi_value js_process(napi_env env, napi_callback_info info) {
    napi_value argv[3];
    if (!get_arguments(env, info, 3, argv)) return throw_error(env, "RUNTIME_ERROR", unable_to_get_arguments);
    uint64_t handle = 0;
    if (!get_handle(env, argv[0], &handle)) return throw_error(env, "INVALID_ARGUMENT", unable_to_get_instance);
    int32_t num_samples = 0;
    if (napi_get_value_int32(env, argv[2], &num_samples) != napi_ok)
        return throw_error(env, "INVALID_ARGUMENT", "Unable to get the number of input samples");
    napi_typedarray_type type;
    size_t length = 0;
    void *data = nullptr;
    napi_value buffer;
    size_t byte_offset = 0;
    if (napi_get_typedarray_info(env, argv[1], &type, &length, &data, &buffer, &byte_offset) != napi_ok)
        return throw_error(env, "INVALID_ARGUMENT", "Unable to get the input frame");
    // Must be tested as well as the length, because `length` counts elements, not bytes: a
    // Float32Array of 512 elements would match a count of 512 and then be read as int16_t.
    if (type != napi_int16_array)
        return throw_error(env, "INVALID_ARGUMENT",
                           "Invalid type of input pcm buffer. The input frame has to be 'Int16Array'");
    // The engine reads `num_samples` samples from `data`, so the count has to match the array
    // exactly. An array of 512 with a count of 500 gives "Invalid frame length of 512. Expected
    // 500."
    if (length != static_cast<size_t>(static_cast<int64_t>(num_samples)) || num_samples < 0) {
        auto message = static_cast<char *>(nb_calloc(100, 1));
        if (!message) return throw_error(env, "OUT_OF_MEMORY", unable_to_allocate);
        // The longest text is 57 characters, with ten digits for the length and eleven characters
        // for the lowest int32_t, so 100 bytes are enough.
        snprintf(message, 100, "Invalid frame length of %lu. Expected %d.",
                 static_cast<unsigned long>(static_cast<uint32_t>(length)), num_samples);
        throw_error(env, "INVALID_ARGUMENT", message);
        // napi_throw_error has already made a JavaScript string of the text, so the block is no
        // longer needed.
        nb_mem_free(message);
        return nullptr;
    }
    // The array has to start where its ArrayBuffer starts. A subarray that begins at element 1 has
    // an offset of 2 bytes and is refused even if its length matches.
    if (byte_offset != 0) return throw_error(env, "INVALID_ARGUMENT", "Invalid shape of input frame");

    // A handle that names no live engine reaches the engine as null, which
    // reports the missing "object" like any other caller's null engine.
    nb_quill_t *instance = nb_live_instance_acquire(handle);
    // Preset because nb_quill_process can return early without writing its outputs, and
    // transcription_result is handed all three whatever the status.
    char *transcript = nullptr;
    int32_t num_words = 0;
    nb_quill_word_t *words = nullptr;
    nb_status_t status =
        nb_quill_process(instance, static_cast<const int16_t *>(data), num_samples, &transcript, &num_words, &words);
    // Given back before any JavaScript value is built, so a delete waiting on another thread is
    // not held up by the conversion. The outputs are blocks of their own and outlive the engine.
    nb_live_instance_release(instance);
    return transcription_result(env, status, transcript, num_words, words);
}

// Returns the same object as js_process. The handle is converted before the path, so its failure
// has no string to free, and the engine is acquired only once nothing more can throw before the
// call.
napi_value js_process_file(napi_env env, napi_callback_info info) {
    napi_value argv[2];
    if (!get_arguments(env, info, 2, argv)) return throw_error(env, "RUNTIME_ERROR", unable_to_get_arguments);
    uint64_t handle = 0;
    if (!get_handle(env, argv[0], &handle)) return throw_error(env, "RUNTIME_ERROR", unable_to_get_instance);
    char *audio_path = nullptr;
    if (!string_argument(env, argv[1], "Unable to get the path to the audio file", &audio_path)) return nullptr;

    nb_quill_t *instance = nb_live_instance_acquire(handle);
    char *transcript = nullptr;
    int32_t num_words = 0;
    nb_quill_word_t *words = nullptr;
    nb_status_t status = nb_quill_process_file(instance, audio_path, &transcript, &num_words, &words);
    nb_live_instance_release(instance);
    nb_mem_free(audio_path);
    return transcription_result(env, status, transcript, num_words, words);
}

// The version text is a constant inside the library: it is copied into a JavaScript string and
// must not be freed.
napi_value js_version(napi_env env, napi_callback_info) {
    napi_value result;
    if (napi_create_string_utf8(env, nb_quill_version(), nb_napi_auto_length, &result) != napi_ok)
        return throw_error(env, "RUNTIME_ERROR", unable_to_get_arguments);
    return result;
}

napi_value js_sample_rate(napi_env env, napi_callback_info) {
    napi_value result;
    if (napi_create_int32(env, nb_sample_rate(), &result) != napi_ok)
        return throw_error(env, "RUNTIME_ERROR", unable_to_get_arguments);
    return result;
}

napi_value js_set_sdk(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    if (!get_arguments(env, info, 1, argv)) return throw_error(env, "RUNTIME_ERROR", unable_to_get_arguments);
    char *sdk = nullptr;
    // The tag is only stored, so text after an embedded NUL is merely cut off.
    switch (copy_string(env, argv[0], &sdk, true)) {
    case conversion_t::ok: break;
    case conversion_t::out_of_memory: return throw_error(env, "OUT_OF_MEMORY", unable_to_allocate);
    case conversion_t::failed: return throw_error(env, "INVALID_ARGUMENT", "Unable to get the sdk");
    }
    // nb_set_sdk copies the text into its own fixed buffer, so this copy can be freed right after.
    nb_set_sdk(sdk);
    nb_mem_free(sdk);
    return nullptr;
}

// Returns { status, message_stack }. The message_stack property is present only when the fetch
// succeeded, so a script has to look at the status first.
napi_value js_get_error_stack(napi_env env, napi_callback_info) {
    char **messages = nullptr;
    int32_t depth = 0;
    nb_status_t status = nb_get_error_stack(&messages, &depth);
    // The array is the caller's whatever the status (an out-of-memory fetch
    // still hands it over), so it is released on every path.
    napi_value result, array;
    bool built = napi_create_object(env, &result) == napi_ok && set_int32(env, result, "status", status);
    if (built && status == NB_STATUS_SUCCESS) {
        built = napi_create_array_with_length(env, static_cast<size_t>(depth > 0 ? depth : 0), &array) == napi_ok;
        // Testing `built` on each round stops at the first failed call, while control still
        // reaches the release of the messages below.
        for (int32_t i = 0; built && i < depth; ++i) {
            napi_value message;
            built = napi_create_string_utf8(env, messages[i], nb_napi_auto_length, &message) == napi_ok &&
                    napi_set_element(env, array, static_cast<uint32_t>(i), message) == napi_ok;
        }
        built = built && napi_set_named_property(env, result, "message_stack", array) == napi_ok;
    }
    nb_free_error_stack(messages);
    return built ? result : throw_error(env, "RUNTIME_ERROR", "Unable to allocate memory for error object");
}

// Returns { hardware_devices, status }. After a failed listing the array is there but empty,
// unlike message_stack in js_get_error_stack, which is left out.
napi_value js_list_hardware_devices(napi_env env, napi_callback_info) {
    char **devices = nullptr;
    int32_t count = 0;
    nb_status_t status = nb_quill_list_hardware_devices(&devices, &count);
    if (status != NB_STATUS_SUCCESS || !devices || count < 0) count = 0;
    napi_value result, array;
    bool built = napi_create_object(env, &result) == napi_ok &&
                 napi_create_array_with_length(env, static_cast<size_t>(count), &array) == napi_ok;
    for (int32_t i = 0; built && i < count; ++i) {
        napi_value device;
        built = napi_create_string_utf8(env, devices[i] ? devices[i] : "", nb_napi_auto_length, &device) == napi_ok &&
                napi_set_element(env, array, static_cast<uint32_t>(i), device) == napi_ok;
    }
    built = built && napi_set_named_property(env, result, "hardware_devices", array) == napi_ok &&
            set_int32(env, result, "status", status);
    // Runs after the names have been copied into JavaScript strings, and also when building the
    // result failed, so a successful listing is released on both paths.
    if (status == NB_STATUS_SUCCESS) nb_quill_free_hardware_devices(devices, count);
    return built ? result
                 : throw_error(env, "RUNTIME_ERROR", "Unable to allocate memory for the constructed return value");
}

} // namespace

// Node.js looks this entry up when it loads the file as an add-on. Each
// function becomes a method with default attributes (read-only, not
// enumerable, not configurable), one definition at a time in a fixed order.
extern "C" NB_API napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    // The names here are what scripts call, so changing one breaks its callers. `name` is null
    // because `utf8name` gives the key, and `data` is null because get_arguments never asks for
    // it.
    static const napi_property_descriptor functions[] = {
        {"init", nullptr, js_init, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"delete", nullptr, js_delete, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"process", nullptr, js_process, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"process_file", nullptr, js_process_file, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"version", nullptr, js_version, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"sample_rate", nullptr, js_sample_rate, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"set_sdk", nullptr, js_set_sdk, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"get_error_stack", nullptr, js_get_error_stack, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"list_hardware_devices", nullptr, js_list_hardware_devices, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    for (const napi_property_descriptor &function : functions) napi_define_properties(env, exports, 1, &function);
    // Node.js takes the returned object as the exports of the module, so the methods just defined
    // on it become visible to the script.
    return exports;
}
