// The part of the Node-API C interface the add-on uses, declared here so that
// the library builds without Node.js headers and loads without Node.js.
//
// Every function is a weak reference: inside a Node.js process the dynamic
// linker binds it to the runtime's own export; in a plain C program it stays
// null and is never reached, because only the runtime calls the registration
// entry. A system whose loader cannot do that supplies definitions of its own
// that forward to the host process (they include this file with
// NB_NAPI_IMPORT defined empty). Layouts and values follow the stable
// Node-API ABI.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct napi_env__ *napi_env;
typedef struct napi_value__ *napi_value;
typedef struct napi_callback_info__ *napi_callback_info;

typedef enum { napi_ok = 0, napi_generic_failure = 9 } napi_status;

typedef enum {
    napi_int8_array,
    napi_uint8_array,
    napi_uint8_clamped_array,
    napi_int16_array,
    napi_uint16_array,
    napi_int32_array,
    napi_uint32_array,
    napi_float32_array,
    napi_float64_array,
    napi_bigint64_array,
    napi_biguint64_array,
} napi_typedarray_type;

typedef enum { napi_default = 0 } napi_property_attributes;

typedef napi_value (*napi_callback)(napi_env env, napi_callback_info info);

typedef struct {
    const char *utf8name;
    napi_value name;
    napi_callback method;
    napi_callback getter;
    napi_callback setter;
    napi_value value;
    napi_property_attributes attributes;
    void *data;
} napi_property_descriptor;

#ifndef NB_NAPI_IMPORT
#define NB_NAPI_IMPORT __attribute__((weak))
#endif

NB_NAPI_IMPORT napi_status napi_define_properties(napi_env env, napi_value object, size_t property_count,
                                                  const napi_property_descriptor *properties);
NB_NAPI_IMPORT napi_status napi_get_cb_info(napi_env env, napi_callback_info cbinfo, size_t *argc, napi_value *argv,
                                            napi_value *this_arg, void **data);
NB_NAPI_IMPORT napi_status napi_get_value_string_utf8(napi_env env, napi_value value, char *buf, size_t bufsize,
                                                      size_t *result);
NB_NAPI_IMPORT napi_status napi_get_value_bool(napi_env env, napi_value value, bool *result);
NB_NAPI_IMPORT napi_status napi_get_value_int32(napi_env env, napi_value value, int32_t *result);
NB_NAPI_IMPORT napi_status napi_get_value_bigint_uint64(napi_env env, napi_value value, uint64_t *result,
                                                        bool *lossless);
NB_NAPI_IMPORT napi_status napi_get_typedarray_info(napi_env env, napi_value typedarray, napi_typedarray_type *type,
                                                    size_t *length, void **data, napi_value *arraybuffer,
                                                    size_t *byte_offset);
NB_NAPI_IMPORT napi_status napi_create_object(napi_env env, napi_value *result);
NB_NAPI_IMPORT napi_status napi_create_string_utf8(napi_env env, const char *str, size_t length, napi_value *result);
NB_NAPI_IMPORT napi_status napi_create_int32(napi_env env, int32_t value, napi_value *result);
NB_NAPI_IMPORT napi_status napi_create_double(napi_env env, double value, napi_value *result);
NB_NAPI_IMPORT napi_status napi_create_bigint_uint64(napi_env env, uint64_t value, napi_value *result);
NB_NAPI_IMPORT napi_status napi_create_array_with_length(napi_env env, size_t length, napi_value *result);
NB_NAPI_IMPORT napi_status napi_set_named_property(napi_env env, napi_value object, const char *utf8name,
                                                   napi_value value);
NB_NAPI_IMPORT napi_status napi_set_element(napi_env env, napi_value object, uint32_t index, napi_value value);
NB_NAPI_IMPORT napi_status napi_throw_error(napi_env env, const char *code, const char *msg);

#undef NB_NAPI_IMPORT

} // extern "C"

// Length argument of napi_create_string_utf8 for NUL-terminated text.
constexpr size_t nb_napi_auto_length = SIZE_MAX;
