// Hardware device listing: every backend of the slot table lists its own
// devices, and the lines are copied into one caller-owned array.
#include <cstdio>
#include <cstring>

#include "compute/nb_accel.h"
#include "compute/nb_device.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {
using list_fn = nb_status_t (*)(char ***names, uint32_t *count);
using release_fn = void (*)(char **names, int32_t count);

// Yields one line for the whole CPU, in an array of one element. The outputs are written only on
// success.
nb_status_t cpu_list_devices(char ***names, uint32_t *count) {
    int n = nb_processor_count();
    auto array = static_cast<char **>(nb_calloc(1, sizeof(char *)));
    if (!array) {
        nb_error_push(&nb_error_out_of_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    // The first snprintf only measures. With 8 processors the line is "cpu:[0-8] - CPU (8
    // threads)", 27 characters, so 28 bytes are allocated. The format here and in the second call
    // must stay identical.
    int length = snprintf(nullptr, 0, "cpu:[0-%d] - CPU (%d threads)", n, n);
    array[0] = static_cast<char *>(nb_malloc(static_cast<size_t>(length) + 1));
    if (!array[0]) {
        nb_error_push(&nb_error_out_of_memory);
        nb_mem_free(array);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    snprintf(array[0], static_cast<size_t>(length) + 1, "cpu:[0-%d] - CPU (%d threads)", n, n);
    *names = array;
    *count = 1;
    return NB_STATUS_SUCCESS;
}

void cpu_free_device_list(char **names, int32_t count) {
    if (!names) return;
    for (int32_t i = 0; i < count; ++i) nb_mem_free(names[i]);
    nb_mem_free(names);
}

// Both tables are indexed by the same slot, so a list is released by the backend that made it.
// Keep their order equal; a slot without an initializer is null and gets skipped.
const list_fn kListEntries[NB_DEVICE_KIND_SLOTS] = {cpu_list_devices, nb_gpu_list_devices};
const release_fn kReleaseEntries[NB_DEVICE_KIND_SLOTS] = {cpu_free_device_list, nb_gpu_free_device_list};

struct backend_lists_t {
    char **names[NB_DEVICE_KIND_SLOTS];
    uint32_t counts[NB_DEVICE_KIND_SLOTS];
};

void release_lists(backend_lists_t &lists) {
    for (int slot = 0; slot < NB_DEVICE_KIND_SLOTS; ++slot) {
        if (lists.names[slot] && kReleaseEntries[slot])
            kReleaseEntries[slot](lists.names[slot], static_cast<int32_t>(lists.counts[slot]));
        // Clearing the pointer makes a second call skip this slot.
        lists.names[slot] = nullptr;
    }
}
} // namespace

extern "C" NB_API nb_status_t nb_quill_list_hardware_devices(char ***hardware_devices, int32_t *num_hardware_devices) {
    if (!hardware_devices) {
        nb_error_push(&nb_error_null_argument, "hardware_devices");
        return NB_STATUS_INVALID_ARGUMENT;
    }
    if (!num_hardware_devices) {
        nb_error_push(&nb_error_null_argument, "num_hardware_devices");
        return NB_STATUS_INVALID_ARGUMENT;
    }
    *hardware_devices = nullptr;
    *num_hardware_devices = 0;

    // Zeroed, so release_lists can run after any slot and passes over those not filled yet.
    backend_lists_t lists = {};
    for (int slot = 0; slot < NB_DEVICE_KIND_SLOTS; ++slot) {
        if (!kListEntries[slot]) continue;
        nb_status_t status = kListEntries[slot](&lists.names[slot], &lists.counts[slot]);
        // One failing backend fails the whole listing. Lists from earlier slots are released and
        // the backend's own status is returned.
        if (status != NB_STATUS_SUCCESS) {
            nb_error_push(&nb_error_device_list);
            release_lists(lists);
            return status;
        }
        // The copy loop trusts the count, so a missing list must count as empty.
        if (!lists.names[slot]) lists.counts[slot] = 0;
    }

    // Summed in 64 bits because adding two 32-bit counts could wrap.
    uint64_t total = 0;
    for (uint32_t count : lists.counts) total += count;
    // The count goes out as a signed 32-bit number.
    if (total > INT32_MAX) total = INT32_MAX;
    // Finding no device is a success with a null array and a count of zero.
    if (total < 1) {
        release_lists(lists);
        return NB_STATUS_SUCCESS;
    }
    auto array = static_cast<char **>(nb_calloc(total, sizeof(char *)));
    if (!array) {
        nb_error_push(&nb_error_out_of_memory);
        release_lists(lists);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    uint64_t copied = 0;
    for (int slot = 0; slot < NB_DEVICE_KIND_SLOTS; ++slot) {
        for (uint32_t i = 0; i < lists.counts[slot] && copied < total; ++i) {
            const char *name = lists.names[slot][i];
            // Null names are skipped, so fewer lines than `total` may be copied. With 3 names of
            // which one is null, the array has 3 slots, but the reported count is 2 and the used
            // entries are contiguous.
            if (!name) continue;
            size_t length = strlen(name);
            auto copy = static_cast<char *>(nb_malloc(length + 1));
            if (!copy) {
                nb_error_push(&nb_error_out_of_memory);
                release_lists(lists);
                for (uint64_t k = 0; k < copied; ++k) nb_mem_free(array[k]);
                nb_mem_free(array);
                return NB_STATUS_OUT_OF_MEMORY;
            }
            memcpy(copy, name, length + 1);
            array[copied++] = copy;
        }
    }
    // The outputs are set only after the last step that can fail, so a failing call leaves them
    // null and zero.
    release_lists(lists);
    *hardware_devices = array;
    *num_hardware_devices = static_cast<int32_t>(copied);
    return NB_STATUS_SUCCESS;
}

// Takes exactly the array and count that the listing returned: a smaller count would leak the
// remaining lines. A null array is accepted, which covers the case of no devices.
extern "C" NB_API void nb_quill_free_hardware_devices(char **hardware_devices, int32_t num_hardware_devices) {
    if (!hardware_devices) return;
    for (int32_t i = 0; i < num_hardware_devices; ++i) nb_mem_free(hardware_devices[i]);
    nb_mem_free(hardware_devices);
}
