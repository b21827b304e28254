// The GPU library is optional: it is looked up at run time, and every entry
// of slot 1 forwards to it. Without it, GPU device strings fail at open and
// the device listing shows no GPU.
#include <atomic>
#include <cstring>

#include "compute/nb_accel.h"
#include "compute/nb_device.h"
#include "platform/nb_platform.h"

namespace {
using op_entry = nb_op_fast_fn;

// Loads the GPU library on first use and sends the nb_gpu_ functions through a table of its entry
// points. Each of them asks accel() for the table and falls back to an error, null, zero or no
// action when it gets null. The load happens under a spin lock, and its outcome is kept in
// load_state, so later calls need no lock. The device and tensor entries are required together,
// while operators may be missing one by one. nb_accel_testing::use_library returns everything to
// the untried state.
struct accel_api_t {
    void *library;
    nb_status_t (*open)(uint32_t, void **);
    void (*close)(void *);
    void *(*alloc)(void *, uint32_t);
    void (*free)(void *, void *);
    nb_tensor_t *(*tensor_create)(void *, uint32_t, uint32_t);
    void (*tensor_destroy)(void *, nb_tensor_t *);
    void *(*map)(void *, nb_tensor_t *, int32_t);
    void (*unmap)(void *, nb_tensor_t *, int32_t);
    nb_status_t (*write)(void *, nb_tensor_t *, const void *, int32_t, int32_t);
    int32_t (*size)(void *, nb_tensor_t *);
    nb_status_t (*list_devices)(char ***, uint32_t *);
    void (*free_device_list)(char **, int32_t);
    op_entry ops[NB_OPERATOR_COUNT];
};

// Operator entries in operator order; a missing one means "not handled".
const char *const kOperatorEntries[NB_OPERATOR_COUNT] = {
    "nb_accel_op_copy",       "nb_accel_op_zero",           "nb_accel_op_add",     "nb_accel_op_linear",
    "nb_accel_op_linear_acc", "nb_accel_op_recurrent_cell", "nb_accel_op_softmax", "nb_accel_op_normalise",
};

// kUnavailable is remembered like success, so a missing library is not searched for on every call.
enum : int { kNotTried = 0, kLoaded = 1, kUnavailable = 2 };

// Written only under load_lock; other threads read it without the lock once load_state says
// kLoaded.
accel_api_t api;
std::atomic<int> load_state{kNotTried};
std::atomic_flag load_lock = ATOMIC_FLAG_INIT;
// Holds a path only while library_path_set is true; otherwise the default library name is used.
char library_path[1024];
bool library_path_set = false;

// Acquire here pairs with the release in unlock(), so each holder sees what the previous one
// wrote.
void lock() {
    while (load_lock.test_and_set(std::memory_order_acquire)) nb_thread_yield();
}
void unlock() { load_lock.clear(std::memory_order_release); }

// Fn is deduced from the table member, which gives the symbol its signature; nothing checks that
// the library agrees with it. A missing symbol leaves the entry null.
template <typename Fn> bool resolve(void *library, const char *name, Fn &entry) {
    entry = reinterpret_cast<Fn>(nb_library_symbol(library, name));
    return entry != nullptr;
}

// The caller must hold load_lock.
void load_locked() {
    const char *path = library_path_set ? library_path : nb_accel_library_name();
    memset(&api, 0, sizeof api);
    void *library = nb_library_open(path);
    if (!library) {
        load_state.store(kUnavailable, std::memory_order_release);
        return;
    }
    // The chain stops at the first missing symbol, which leaves the table partly filled.
    bool complete = resolve(library, "nb_accel_open", api.open) && resolve(library, "nb_accel_close", api.close) &&
                    resolve(library, "nb_accel_alloc", api.alloc) && resolve(library, "nb_accel_free", api.free) &&
                    resolve(library, "nb_accel_tensor_create", api.tensor_create) &&
                    resolve(library, "nb_accel_tensor_destroy", api.tensor_destroy) &&
                    resolve(library, "nb_accel_map", api.map) && resolve(library, "nb_accel_unmap", api.unmap) &&
                    resolve(library, "nb_accel_write", api.write) && resolve(library, "nb_accel_size", api.size) &&
                    resolve(library, "nb_accel_list_devices", api.list_devices) &&
                    resolve(library, "nb_accel_free_device_list", api.free_device_list);
    if (!complete) {
        // Once the library is closed its addresses are invalid, so the table is wiped as well.
        nb_library_close(library);
        memset(&api, 0, sizeof api);
        load_state.store(kUnavailable, std::memory_order_release);
        return;
    }
    // The results are ignored on purpose: an operator that is not found stays null, and forward_op
    // turns it down.
    for (int op = 0; op < NB_OPERATOR_COUNT; ++op) resolve(library, kOperatorEntries[op], api.ops[op]);
    api.library = library;
    // Must come last. A thread that reads kLoaded with acquire then also sees the complete table.
    load_state.store(kLoaded, std::memory_order_release);
}

// The loaded library, or null when there is none.
const accel_api_t *accel() {
    int state = load_state.load(std::memory_order_acquire);
    if (state == kNotTried) {
        lock();
        // Another thread may have finished loading while this one waited for the lock. Without the
        // second test the library would be opened twice and the table wiped while in use.
        if (load_state.load(std::memory_order_acquire) == kNotTried) load_locked();
        unlock();
        state = load_state.load(std::memory_order_acquire);
    }
    return state == kLoaded ? &api : nullptr;
}

// op is an index in the order of kOperatorEntries. A missing library and a missing operator give
// the same status.
nb_status_t forward_op(int op, void *handle, void *op_state, const void *args) {
    const accel_api_t *a = accel();
    if (!a || !a->ops[op]) return NB_STATUS_INVALID_ARGUMENT;
    return a->ops[op](handle, op_state, args);
}
} // namespace

// Not a plain query: the first call may load the library.
bool nb_gpu_available() { return accel() != nullptr; }

nb_status_t nb_gpu_open(uint32_t device_index, void **handle) {
    const accel_api_t *a = accel();
    if (!a) return NB_STATUS_RUNTIME_ERROR;
    return a->open(device_index, handle);
}

// The entries below are reached only through a GPU context, which exists
// only while the library is loaded.
void nb_gpu_close(void *handle) {
    if (const accel_api_t *a = accel()) a->close(handle);
}

void *nb_gpu_alloc(void *handle, uint32_t size) {
    const accel_api_t *a = accel();
    return a ? a->alloc(handle, size) : nullptr;
}

void nb_gpu_free(void *handle, void *p) {
    if (const accel_api_t *a = accel()) a->free(handle, p);
}

nb_tensor_t *nb_gpu_tensor_create(void *handle, uint32_t size, uint32_t flags) {
    const accel_api_t *a = accel();
    return a ? a->tensor_create(handle, size, flags) : nullptr;
}

void nb_gpu_tensor_destroy(void *handle, nb_tensor_t *t) {
    if (const accel_api_t *a = accel()) a->tensor_destroy(handle, t);
}

void *nb_gpu_map(void *handle, nb_tensor_t *t, int32_t mode) {
    const accel_api_t *a = accel();
    return a ? a->map(handle, t, mode) : nullptr;
}

void nb_gpu_unmap(void *handle, nb_tensor_t *t, int32_t mode) {
    if (const accel_api_t *a = accel()) a->unmap(handle, t, mode);
}

nb_status_t nb_gpu_write(void *handle, nb_tensor_t *t, const void *src, int32_t offset, int32_t length) {
    const accel_api_t *a = accel();
    return a ? a->write(handle, t, src, offset, length) : NB_STATUS_RUNTIME_ERROR;
}

int32_t nb_gpu_size(void *handle, nb_tensor_t *t) {
    const accel_api_t *a = accel();
    return a ? a->size(handle, t) : 0;
}

// The outputs are cleared first, so without a library the caller gets an empty list and success
// instead of an error.
nb_status_t nb_gpu_list_devices(char ***names, uint32_t *count) {
    *names = nullptr;
    *count = 0;
    const accel_api_t *a = accel();
    return a ? a->list_devices(names, count) : NB_STATUS_SUCCESS;
}

void nb_gpu_free_device_list(char **names, int32_t count) {
    // A null list, as left by a listing without a library, needs no release and should not trigger
    // a load.
    if (!names) return;
    if (const accel_api_t *a = accel()) a->free_device_list(names, count);
}

// The numbers are positions in kOperatorEntries, so 3 must stay the linear operator there.
// Reordering one list means changing the other, along with nb_gpu_op_entries below.
nb_status_t nb_gpu_op_copy(void *h, void *s, const void *args) { return forward_op(0, h, s, args); }
nb_status_t nb_gpu_op_zero(void *h, void *s, const void *args) { return forward_op(1, h, s, args); }
nb_status_t nb_gpu_op_add(void *h, void *s, const void *args) { return forward_op(2, h, s, args); }
nb_status_t nb_gpu_op_linear(void *h, void *s, const void *args) { return forward_op(3, h, s, args); }
nb_status_t nb_gpu_op_linear_acc(void *h, void *s, const void *args) { return forward_op(4, h, s, args); }
nb_status_t nb_gpu_op_recurrent_cell(void *h, void *s, const void *args) { return forward_op(5, h, s, args); }
nb_status_t nb_gpu_op_softmax(void *h, void *s, const void *args) { return forward_op(6, h, s, args); }
nb_status_t nb_gpu_op_normalise(void *h, void *s, const void *args) { return forward_op(7, h, s, args); }

const nb_op_fast_fn nb_gpu_op_entries[NB_OPERATOR_COUNT] = {
    nb_gpu_op_copy,       nb_gpu_op_zero,           nb_gpu_op_add,     nb_gpu_op_linear,
    nb_gpu_op_linear_acc, nb_gpu_op_recurrent_cell, nb_gpu_op_softmax, nb_gpu_op_normalise,
};
static_assert(NB_OPERATOR_COUNT == NB_OP_COUNT, "one state word per operator");

// The lock covers only the switch, not calls already forwarded. No other thread may be using the
// library and no handle from it may still be needed, since its code is unloaded here.
void nb_accel_testing::use_library(const char *path) {
    lock();
    if (load_state.load(std::memory_order_acquire) == kLoaded) nb_library_close(api.library);
    memset(&api, 0, sizeof api);
    // A null path goes back to the default library name.
    library_path_set = path != nullptr;
    if (path) {
        strncpy(library_path, path, sizeof library_path - 1);
        // strncpy adds no terminator when the path fills the space, so one is set here; longer
        // paths are cut to 1023 characters.
        library_path[sizeof library_path - 1] = '\0';
    }
    // The next accel() call loads again, from the new path.
    load_state.store(kNotTried, std::memory_order_release);
    unlock();
}

// Looks up any exported name, loading the library first if that was not yet tried.
void *nb_accel_testing::symbol(const char *name) {
    const accel_api_t *a = accel();
    return a ? nb_library_symbol(a->library, name) : nullptr;
}
