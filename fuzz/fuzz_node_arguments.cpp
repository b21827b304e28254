// libFuzzer target: the Node.js binding's argument conversion, driven from C.
//
// The binding reaches Node-API only through weak references, so this target
// defines the functions itself: a small stand-in runtime whose values come
// from the fuzz input. The first byte picks one of the nine JavaScript
// functions, the second which Node-API call (if any) fails, and the rest
// describes the arguments: strings with any bytes (embedded NULs included),
// booleans, numbers, BigInt handles (one kind names a live engine on the
// tone model), typed arrays of any type, length and offset, or undefined.
//
// Every string reaches the binding behind a directory that does not exist,
// so no path or device string can open a real file or start worker threads.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "napi_abi.h"
#include "live_instances.h"
#include "nb_quill.h"

namespace {

enum class Kind { undefined, string, boolean, int32, bigint, typedarray, object };

struct FakeValue {
    Kind kind = Kind::undefined;
    std::string text;
    bool flag = false;
    int32_t number = 0;
    uint64_t big = 0;
    bool lossless = true;
    napi_typedarray_type type = napi_int16_array;
    size_t length = 0, byte_offset = 0;
    std::vector<int16_t> storage;
};

struct FakeEnv {
    std::deque<FakeValue> values;
    std::vector<napi_value> argv;
    long calls = 0;
    long fail_call = 0; // 0: no call fails
    int throws = 0;
    napi_callback functions[9] = {};
    int registered = 0;
};

FakeEnv *current = nullptr;
constexpr napi_status napi_failed = static_cast<napi_status>(1);
const char kPrefix[] = "/nonexistent-quill-fuzz/";

bool failing() { return ++current->calls == current->fail_call; }

napi_value make(FakeValue value) {
    current->values.push_back(std::move(value));
    return reinterpret_cast<napi_value>(&current->values.back());
}

FakeValue *as_value(napi_value value) { return reinterpret_cast<FakeValue *>(value); }

napi_status created(napi_value *result) {
    if (result == nullptr) __builtin_trap();
    if (failing()) return napi_failed;
    FakeValue v;
    v.kind = Kind::object;
    *result = make(v);
    return napi_ok;
}

napi_status stored(napi_value object, napi_value value) {
    if (object == nullptr || value == nullptr) return napi_failed; // as Node-API: invalid argument
    return failing() ? napi_failed : napi_ok;
}

// Reads the input front to back; past the end everything is zero.
struct Input {
    const uint8_t *data;
    size_t size, pos = 0;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint64_t bytes(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t(byte()) << (8 * i);
        return v;
    }
    bool done() const { return pos >= size; }
};

nb_quill_t *engine = nullptr;

// A live engine on the tone model for the handle kind that names one; made
// again when an input deleted it.
uint64_t engine_handle() {
    if (engine != nullptr) {
        nb_quill_t *live = nb_live_instance_acquire(reinterpret_cast<uintptr_t>(engine));
        nb_live_instance_release(live);
        if (live == nullptr) engine = nullptr;
    }
    if (engine == nullptr) {
        nb_quill_t *q = nullptr;
        if (nb_quill_init(QUILL_SOURCE_DIR "/models/test-tones.quill", "cpu:1", true, false, &q) != NB_STATUS_SUCCESS)
            __builtin_trap();
        if (!nb_live_instance_add(q)) __builtin_trap();
        engine = q;
    }
    return reinterpret_cast<uintptr_t>(engine);
}

FakeValue argument(Input &in) {
    FakeValue v;
    switch (in.byte() % 7) {
    case 0: {
        v.kind = Kind::string;
        size_t length = in.byte();
        v.text = kPrefix;
        for (size_t i = 0; i < length && !in.done(); ++i) v.text.push_back(char(in.byte()));
        break;
    }
    case 1:
        v.kind = Kind::boolean;
        v.flag = in.byte() & 1;
        break;
    case 2:
        v.kind = Kind::int32;
        v.number = int32_t(uint32_t(in.bytes(4)));
        break;
    case 3:
        v.kind = Kind::bigint;
        v.big = in.bytes(8);
        v.lossless = in.byte() & 1;
        break;
    case 4: {
        v.kind = Kind::typedarray;
        v.type = static_cast<napi_typedarray_type>(in.byte() % 11);
        v.length = size_t(in.bytes(2)) % 20000;
        v.byte_offset = in.byte() % 4 == 0 ? 0 : in.byte();
        // Room for the widest element type; the samples repeat the input.
        v.storage.resize(v.length * 4 + 1);
        const uint8_t seed = in.byte();
        for (size_t i = 0; i < v.storage.size(); ++i)
            v.storage[i] = int16_t(uint16_t(seed * 131u + i * 977u) & (seed & 1 ? 0x1FFF : 0xFFFF));
        break;
    }
    case 5:
        v.kind = Kind::bigint;
        v.big = engine_handle();
        break;
    default: break;
    }
    return v;
}

} // namespace

extern "C" {

napi_status napi_define_properties(napi_env, napi_value, size_t count, const napi_property_descriptor *properties) {
    for (size_t i = 0; i < count; ++i)
        if (current->registered < 9) current->functions[current->registered++] = properties[i].method;
    return napi_ok;
}

napi_status napi_get_cb_info(napi_env, napi_callback_info, size_t *argc, napi_value *argv, napi_value *this_arg,
                             void **data) {
    if (failing()) return napi_failed;
    const size_t wanted = argc ? *argc : 0;
    for (size_t i = 0; i < wanted && argv; ++i) {
        if (i < current->argv.size()) {
            argv[i] = current->argv[i];
        } else {
            argv[i] = make(FakeValue{}); // missing arguments read as undefined
        }
    }
    if (argc) *argc = current->argv.size();
    if (this_arg) *this_arg = nullptr;
    if (data) *data = nullptr;
    return napi_ok;
}

napi_status napi_get_value_string_utf8(napi_env, napi_value value, char *buf, size_t bufsize, size_t *result) {
    FakeValue *v = as_value(value);
    if (failing() || v->kind != Kind::string) return napi_failed;
    if (buf == nullptr) {
        if (result) *result = v->text.size();
        return napi_ok;
    }
    if (bufsize == 0) {
        if (result) *result = 0;
        return napi_ok;
    }
    const size_t copied = v->text.size() < bufsize - 1 ? v->text.size() : bufsize - 1;
    memcpy(buf, v->text.data(), copied);
    buf[copied] = '\0';
    if (result) *result = copied;
    return napi_ok;
}

napi_status napi_get_value_bool(napi_env, napi_value value, bool *result) {
    FakeValue *v = as_value(value);
    if (failing() || v->kind != Kind::boolean) return napi_failed;
    *result = v->flag;
    return napi_ok;
}

napi_status napi_get_value_int32(napi_env, napi_value value, int32_t *result) {
    FakeValue *v = as_value(value);
    if (failing() || v->kind != Kind::int32) return napi_failed;
    *result = v->number;
    return napi_ok;
}

napi_status napi_get_value_bigint_uint64(napi_env, napi_value value, uint64_t *result, bool *lossless) {
    FakeValue *v = as_value(value);
    if (failing() || v->kind != Kind::bigint) return napi_failed;
    *result = v->big;
    *lossless = v->lossless;
    return napi_ok;
}

napi_status napi_get_typedarray_info(napi_env, napi_value typedarray, napi_typedarray_type *type, size_t *length,
                                     void **data, napi_value *arraybuffer, size_t *byte_offset) {
    FakeValue *v = as_value(typedarray);
    if (failing() || v->kind != Kind::typedarray) return napi_failed;
    if (type) *type = v->type;
    if (length) *length = v->length;
    if (data) *data = v->storage.data();
    if (arraybuffer) *arraybuffer = typedarray;
    if (byte_offset) *byte_offset = v->byte_offset;
    return napi_ok;
}

napi_status napi_create_object(napi_env, napi_value *result) { return created(result); }

napi_status napi_create_string_utf8(napi_env, const char *str, size_t length, napi_value *result) {
    if (str == nullptr) return napi_failed;
    // Reads the whole text, as the runtime would.
    volatile size_t n = length == nb_napi_auto_length ? strlen(str) : length;
    for (size_t i = 0; i < n; ++i) {
        volatile char c = str[i];
        (void)c;
    }
    return created(result);
}

napi_status napi_create_int32(napi_env, int32_t, napi_value *result) { return created(result); }
napi_status napi_create_double(napi_env, double, napi_value *result) { return created(result); }
napi_status napi_create_bigint_uint64(napi_env, uint64_t, napi_value *result) { return created(result); }
napi_status napi_create_array_with_length(napi_env, size_t, napi_value *result) { return created(result); }

napi_status napi_set_named_property(napi_env, napi_value object, const char *utf8name, napi_value value) {
    if (utf8name == nullptr) return napi_failed;
    volatile size_t n = strlen(utf8name);
    (void)n;
    return stored(object, value);
}

napi_status napi_set_element(napi_env, napi_value object, uint32_t, napi_value value) { return stored(object, value); }

napi_status napi_throw_error(napi_env, const char *code, const char *msg) {
    if (code == nullptr || msg == nullptr) __builtin_trap();
    volatile size_t n = strlen(code) + strlen(msg);
    (void)n;
    ++current->throws;
    return napi_ok;
}

napi_value napi_register_module_v1(napi_env env, napi_value exports);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FakeEnv env;
    current = &env;
    napi_value exports = make(FakeValue{});
    napi_register_module_v1(nullptr, exports);
    if (env.registered != 9) __builtin_trap();

    Input in{data, size};
    const int function = in.byte() % 9;
    env.fail_call = in.byte() % 32;
    for (int i = 0; i < 4 && !in.done(); ++i) env.argv.push_back(make(argument(in)));
    env.calls = 0;
    env.functions[function](nullptr, nullptr);
    // The error stack belongs to this thread; emptied so it cannot fill up.
    char **stack = nullptr;
    int32_t depth = 0;
    if (nb_get_error_stack(&stack, &depth) != NB_STATUS_INVALID_STATE) nb_free_error_stack(stack);
    current = nullptr;
    return 0;
}

} // extern "C"
