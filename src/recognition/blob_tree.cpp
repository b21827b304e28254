/*
 * Replays preorder tree bits as node depths: a 0 bit opens a child below the current node, a 1 bit
 * closes it.
 */
#include "recognition/blob_format.h"

nb_status_t nb_blob_read_tree(const uint8_t *bits, int32_t count, int32_t *depth) {
    if (count < 1) return NB_STATUS_INVALID_ARGUMENT;
    const int64_t end = 2 * static_cast<int64_t>(count);
    depth[0] = 0;
    int32_t created = 1;
    int32_t open = 0; // depth of the node being completed
    for (int64_t bit = 1;; ++bit) {
        if (bit >= end) return NB_STATUS_INVALID_ARGUMENT;
        if (((bits[bit >> 3] >> (bit & 7)) & 1) == 0) {
            // Checked first so that depth[count] is never written.
            if (created == count) return NB_STATUS_INVALID_ARGUMENT;
            depth[created++] = ++open;
        } else if (open == 0) {
            break;
        } else {
            --open;
        }
    }
    // Bits 0 0 1 1 1 with count 3 give depths 0, 1, 2.
    return created == count ? NB_STATUS_SUCCESS : NB_STATUS_INVALID_ARGUMENT;
}
