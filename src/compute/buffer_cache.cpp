// Per-context cache of working buffers: repeated requests of the same size
// are served without allocating, and idle buffers are dropped after a while.
#include "compute/nb_tensor.h"

namespace {
// A cached buffer survives this many give-backs of other buffers.
constexpr int32_t kMaxAge = 128;
} // namespace

// Reuses tensors through the slots of ctx->buffer_cache. Taking prefers an exact size, then the
// smallest larger tensor, and creates one only if neither exists; a request for 100 with 400 and
// 150 cached gets 150. The slot is emptied, so the caller owns the tensor until it gives it back.
nb_tensor_t *nb_buffer_cache_take(nb_device_t *ctx, int32_t size) {
    if (size < 0) return nullptr;
    nb_buffer_cache_entry_t *best = nullptr;
    int32_t best_size = 0;
    for (auto &entry : ctx->buffer_cache) {
        if (!entry.tensor) continue;
        int32_t held = nb_tensor_size(ctx, entry.tensor);
        if (held == size) {
            nb_tensor_t *t = entry.tensor;
            entry.tensor = nullptr;
            return t;
        }
        if (held > size && (!best || held < best_size)) {
            best = &entry;
            best_size = held;
        }
    }
    if (best) {
        nb_tensor_t *t = best->tensor;
        best->tensor = nullptr;
        return t;
    }
    return nb_tensor_create(ctx, static_cast<uint32_t>(size), 0);
}

void nb_buffer_cache_give(nb_device_t *ctx, nb_tensor_t *t) {
    if (!t) return;
    for (auto &entry : ctx->buffer_cache) {
        if (!entry.tensor) continue;
        // Ageing happens before the new tensor is stored, so an entry is destroyed at the 129th
        // give after its own.
        if (++entry.age > kMaxAge) {
            nb_tensor_destroy(ctx, entry.tensor);
            entry.tensor = nullptr;
        }
    }
    nb_buffer_cache_entry_t *chosen = nullptr;
    for (auto &entry : ctx->buffer_cache) {
        if (!entry.tensor) {
            chosen = &entry;
            break;
        }
        // The oldest entry is replaced only if no slot is free.
        if (!chosen || entry.age > chosen->age) chosen = &entry;
    }
    if (chosen->tensor) nb_tensor_destroy(ctx, chosen->tensor);
    chosen->tensor = t;
    chosen->age = 0;
}

// Tensors of exactly keep_up_to stay; only larger ones are destroyed.
void nb_buffer_cache_trim(nb_device_t *ctx, int32_t keep_up_to) {
    for (auto &entry : ctx->buffer_cache) {
        if (entry.tensor && nb_tensor_size(ctx, entry.tensor) > keep_up_to) {
            nb_tensor_destroy(ctx, entry.tensor);
            entry.tensor = nullptr;
        }
    }
}
