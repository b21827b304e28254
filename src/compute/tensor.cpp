// Device buffers and the upload of model parameters, through the tables of
// the context's kind.
#include <cstring>

#include "compute/device_tables.h"
#include "error/nb_error.h"

// The context's kind picks the table entry, and that backend's own state goes along with the call;
// the wrappers below dispatch the same way.
nb_tensor_t *nb_tensor_create(nb_device_t *ctx, uint32_t size, uint32_t flags) {
    return nb_device_tables.tensor_create[ctx->kind](ctx->backend, size, flags);
}

void nb_tensor_destroy(nb_device_t *ctx, nb_tensor_t *t) {
    if (t) nb_device_tables.tensor_destroy[ctx->kind](ctx->backend, t);
}

void *nb_tensor_map(nb_device_t *ctx, nb_tensor_t *t, int32_t mode) {
    return nb_device_tables.map[ctx->kind](ctx->backend, t, mode);
}

void nb_tensor_unmap(nb_device_t *ctx, nb_tensor_t *t, int32_t mode) {
    nb_device_tables.unmap[ctx->kind](ctx->backend, t, mode);
}

nb_status_t nb_tensor_write(nb_device_t *ctx, nb_tensor_t *t, const void *src, int32_t offset, int32_t length) {
    return nb_device_tables.write[ctx->kind](ctx->backend, t, src, offset, length);
}

int32_t nb_tensor_size(nb_device_t *ctx, nb_tensor_t *t) { return nb_device_tables.size[ctx->kind](ctx->backend, t); }

nb_tensor_t *nb_param_tensor_create(nb_device_t *ctx, int32_t length) {
    // Checked before the casts to unsigned, where -1 would become 4294967295.
    if (length < 0) return nullptr;
    auto t = static_cast<nb_tensor_t *>(nb_device_alloc(ctx, sizeof(nb_tensor_t)));
    if (!t) return nullptr;
    t->data = nb_device_alloc(ctx, static_cast<uint32_t>(length));
    if (!t->data) {
        nb_device_free(ctx, t);
        return nullptr;
    }
    t->size = static_cast<uint32_t>(length);
    // This flag lets nb_tensor_upload hand the tensor itself back on a CPU context instead of
    // copying it.
    t->flags = NB_TENSOR_EXTERNAL;
    memset(t->data, 0, static_cast<size_t>(length));
    return t;
}

// The result may be src itself or a new tensor, so a caller must compare the two before destroying
// the result as its own. Null means failure, with an error already pushed.
nb_tensor_t *nb_tensor_upload(nb_device_t *ctx, const nb_tensor_t *src) {
    if (!src) {
        nb_error_push(&nb_error_tensor_memory);
        return nullptr;
    }
    // On the CPU the model's parameter buffers are used where they are.
    if (src->data && (src->flags & NB_TENSOR_EXTERNAL) && ctx->kind == NB_DEVICE_KIND_CPU)
        return const_cast<nb_tensor_t *>(src);
    // The copy drops the external flag because its storage comes from the backend, unlike a
    // parameter buffer.
    nb_tensor_t *t = nb_tensor_create(ctx, src->size, src->flags & ~NB_TENSOR_EXTERNAL);
    if (!t) {
        nb_error_push(&nb_error_tensor_memory);
        return nullptr;
    }
    // A source without data still yields a tensor of its size, with nothing written to it. If the
    // write fails, the new tensor is destroyed first, so the caller has nothing to release.
    if (src->data && nb_tensor_write(ctx, t, src->data, 0, static_cast<int32_t>(src->size)) != NB_STATUS_SUCCESS) {
        nb_tensor_destroy(ctx, t);
        nb_error_push(&nb_error_at, nb_tag_tensor_upload);
        return nullptr;
    }
    return t;
}
