#include <cstdio>

#include "error/nb_error.h"
#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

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
    int n = nb_processor_count();
    auto array = static_cast<char **>(nb_calloc(1, sizeof(char *)));
    if (!array) {
        nb_error_push(&nb_error_out_of_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    int length = snprintf(nullptr, 0, "cpu:[0-%d] - CPU (%d threads)", n, n);
    array[0] = static_cast<char *>(nb_malloc(length + 1));
    if (!array[0]) {
        nb_mem_free(array);
        nb_error_push(&nb_error_out_of_memory);
        return NB_STATUS_OUT_OF_MEMORY;
    }
    snprintf(array[0], length + 1, "cpu:[0-%d] - CPU (%d threads)", n, n);
    *hardware_devices = array;
    *num_hardware_devices = 1;
    return NB_STATUS_SUCCESS;
}

extern "C" NB_API void nb_quill_free_hardware_devices(char **hardware_devices, int32_t num_hardware_devices) {
    if (!hardware_devices) return;
    for (int32_t i = 0; i < num_hardware_devices; ++i) nb_mem_free(hardware_devices[i]);
    nb_mem_free(hardware_devices);
}
