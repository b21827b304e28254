// Node-API for the add-on on Windows. A DLL cannot leave imports unresolved,
// and importing them from "node.exe" would stop the library from loading
// anywhere else (a plain C program, a host with another executable name). So
// each function the add-on calls is defined here and forwards to the export
// of the same name of the process's executable, looked up on first use; only
// the runtime calls the registration entry, so outside Node.js none of these
// is ever reached.
#define NB_NAPI_IMPORT
#include "napi_abi.h"

#include <windows.h>

namespace {
void *host_entry(const char *name) {
    // The executable itself (node.exe, or an embedder that exports Node-API).
    if (FARPROC entry = GetProcAddress(GetModuleHandleW(nullptr), name)) return reinterpret_cast<void *>(entry);
    // Builds of Node.js that keep the runtime in a DLL beside the executable.
    if (HMODULE runtime = GetModuleHandleW(L"libnode.dll"))
        return reinterpret_cast<void *>(GetProcAddress(runtime, name));
    return nullptr;
}
} // namespace

#define NB_NAPI_FORWARD(name, params, args)                                        \
    extern "C" napi_status name params {                                           \
        using entry_t = napi_status(*) params;                                     \
        static const entry_t entry = reinterpret_cast<entry_t>(host_entry(#name)); \
        return entry ? entry args : napi_generic_failure;                          \
    }

NB_NAPI_FORWARD(napi_define_properties,
                (napi_env env, napi_value object, size_t property_count, const napi_property_descriptor *properties),
                (env, object, property_count, properties))
NB_NAPI_FORWARD(napi_get_cb_info,
                (napi_env env, napi_callback_info cbinfo, size_t *argc, napi_value *argv, napi_value *this_arg,
                 void **data),
                (env, cbinfo, argc, argv, this_arg, data))
NB_NAPI_FORWARD(napi_get_value_string_utf8, (napi_env env, napi_value value, char *buf, size_t bufsize, size_t *result),
                (env, value, buf, bufsize, result))
NB_NAPI_FORWARD(napi_get_value_bool, (napi_env env, napi_value value, bool *result), (env, value, result))
NB_NAPI_FORWARD(napi_get_value_int32, (napi_env env, napi_value value, int32_t *result), (env, value, result))
NB_NAPI_FORWARD(napi_get_value_bigint_uint64, (napi_env env, napi_value value, uint64_t *result, bool *lossless),
                (env, value, result, lossless))
NB_NAPI_FORWARD(napi_get_typedarray_info,
                (napi_env env, napi_value typedarray, napi_typedarray_type *type, size_t *length, void **data,
                 napi_value *arraybuffer, size_t *byte_offset),
                (env, typedarray, type, length, data, arraybuffer, byte_offset))
NB_NAPI_FORWARD(napi_create_object, (napi_env env, napi_value *result), (env, result))
NB_NAPI_FORWARD(napi_create_string_utf8, (napi_env env, const char *str, size_t length, napi_value *result),
                (env, str, length, result))
NB_NAPI_FORWARD(napi_create_int32, (napi_env env, int32_t value, napi_value *result), (env, value, result))
NB_NAPI_FORWARD(napi_create_double, (napi_env env, double value, napi_value *result), (env, value, result))
NB_NAPI_FORWARD(napi_create_bigint_uint64, (napi_env env, uint64_t value, napi_value *result), (env, value, result))
NB_NAPI_FORWARD(napi_create_array_with_length, (napi_env env, size_t length, napi_value *result), (env, length, result))
NB_NAPI_FORWARD(napi_set_named_property, (napi_env env, napi_value object, const char *utf8name, napi_value value),
                (env, object, utf8name, value))
NB_NAPI_FORWARD(napi_set_element, (napi_env env, napi_value object, uint32_t index, napi_value value),
                (env, object, index, value))
NB_NAPI_FORWARD(napi_throw_error, (napi_env env, const char *code, const char *msg), (env, code, msg))
