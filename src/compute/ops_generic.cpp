#include "compute/ops_generic.h"

#include <cstring>

#include "compute/nb_tensor.h"
#include "compute/ops_reference.h"

namespace {

// The tensors of one call with their host pointers. Inputs are mapped for
// reading and left unchanged; outputs are mapped for reading only when the
// operator reads them too, and are unmapped as changed. A tensor that appears
// twice (in-place work, or two regions of one scratch buffer) is mapped once:
// a backend may hand out a fresh host view per map. Callers therefore map
// everything they read before anything they only overwrite.
class Mapping {
public:
    explicit Mapping(nb_device_t *ctx) : ctx_(ctx) {}
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() {
        for (int i = count_ - 1; i >= 0; i--)
            if (hosts_[i]) nb_tensor_unmap(ctx_, tensors_[i], changed_[i] ? NB_UNMAP_CHANGED : NB_UNMAP_UNCHANGED);
    }

    // Host address of byte `offset` of t, or null when the backend cannot map it.
    uint8_t *input(nb_tensor_t *t, int32_t offset) { return add(t, offset, NB_MAP_READ, false); }
    uint8_t *output(nb_tensor_t *t, int32_t offset) { return add(t, offset, NB_MAP_DISCARD, true); }
    uint8_t *read_write(nb_tensor_t *t, int32_t offset) { return add(t, offset, NB_MAP_READ, true); }

    bool ok() const { return ok_; }

private:
    uint8_t *add(nb_tensor_t *t, int32_t offset, int32_t mode, bool changed) {
        void *host = nullptr;
        int i = 0;
        while (i < count_ && tensors_[i] != t) i++;
        if (i < count_) {
            host = hosts_[i];
            changed_[i] = changed_[i] || changed;
        } else {
            host = nb_tensor_map(ctx_, t, mode);
            tensors_[count_] = t;
            hosts_[count_] = host;
            changed_[count_] = changed;
            count_++;
        }
        if (!host) {
            ok_ = false;
            return nullptr;
        }
        return static_cast<uint8_t *>(host) + offset;
    }

    nb_device_t *ctx_;
    nb_tensor_t *tensors_[4] = {};
    void *hosts_[4] = {};
    bool changed_[4] = {};
    int count_ = 0;
    bool ok_ = true;
};

template <typename T> T *as(uint8_t *p) { return reinterpret_cast<T *>(p); }

nb_status_t linear(nb_device_t *ctx, const nb_linear_args_t *a, bool accumulate) {
    Mapping m(ctx);
    const uint8_t *in = m.input(a->in, a->in_offset);
    const uint8_t *w = m.input(a->weights, 0);
    const uint8_t *bias = m.input(a->bias, 0);
    uint8_t *out = accumulate ? m.read_write(a->out, a->out_offset) : m.output(a->out, a->out_offset);
    if (!m.ok()) return NB_STATUS_RUNTIME_ERROR;
    nb_reference_linear(as<int16_t>(out), reinterpret_cast<const int16_t *>(in), reinterpret_cast<const int8_t *>(w),
                        reinterpret_cast<const int8_t *>(bias), a->rows, a->out_features, a->in_features, accumulate);
    return NB_STATUS_SUCCESS;
}

} // namespace

nb_status_t nb_op_copy_generic(nb_device_t *ctx, const void *args) {
    auto *a = static_cast<const nb_unary_args_t *>(args);
    Mapping m(ctx);
    const uint8_t *in = m.input(a->in, a->in_offset);
    // Copy may write only part of out, so the rest must survive the round trip.
    uint8_t *out = m.read_write(a->out, a->out_offset);
    if (!m.ok()) return NB_STATUS_RUNTIME_ERROR;
    std::memmove(out, in, static_cast<size_t>(a->count));
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_op_zero_generic(nb_device_t *ctx, const void *args) {
    auto *a = static_cast<const nb_fill_args_t *>(args);
    Mapping m(ctx);
    uint8_t *p = m.output(a->tensor, a->offset);
    if (!m.ok()) return NB_STATUS_RUNTIME_ERROR;
    std::memset(p, 0, static_cast<size_t>(a->length));
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_op_add_generic(nb_device_t *ctx, const void *args) {
    auto *a = static_cast<const nb_binary_args_t *>(args);
    Mapping m(ctx);
    const uint8_t *x = m.input(a->a, a->a_offset);
    const uint8_t *y = m.input(a->b, a->b_offset);
    uint8_t *out = m.output(a->out, a->out_offset);
    if (!m.ok()) return NB_STATUS_RUNTIME_ERROR;
    nb_reference_add(as<int16_t>(out), reinterpret_cast<const int16_t *>(x), reinterpret_cast<const int16_t *>(y),
                     a->count);
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_op_linear_generic(nb_device_t *ctx, const void *args) {
    return linear(ctx, static_cast<const nb_linear_args_t *>(args), false);
}

nb_status_t nb_op_linear_acc_generic(nb_device_t *ctx, const void *args) {
    return linear(ctx, static_cast<const nb_linear_args_t *>(args), true);
}

nb_status_t nb_op_recurrent_cell_generic(nb_device_t *ctx, const void *args) {
    auto *a = static_cast<const nb_cell_args_t *>(args);
    Mapping m(ctx);
    // The gates are read as well as clobbered.
    uint8_t *gates = m.read_write(a->gates, a->gates_offset);
    uint8_t *cell = m.read_write(a->cell, a->cell_offset);
    uint8_t *hidden = m.output(a->hidden, a->hidden_offset);
    if (!m.ok()) return NB_STATUS_RUNTIME_ERROR;
    nb_reference_cell(as<int16_t>(hidden), as<int16_t>(cell), as<int16_t>(gates), a->count);
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_op_softmax_generic(nb_device_t *ctx, const void *args) {
    auto *a = static_cast<const nb_softmax_args_t *>(args);
    Mapping m(ctx);
    const uint8_t *in = m.input(a->in, a->in_offset);
    uint8_t *out = m.output(a->out, a->out_offset);
    if (!m.ok()) return NB_STATUS_RUNTIME_ERROR;
    nb_reference_softmax(as<int32_t>(out), reinterpret_cast<const int16_t *>(in), a->rows, a->cols);
    return NB_STATUS_SUCCESS;
}

nb_status_t nb_op_normalise_generic(nb_device_t *ctx, const void *args) {
    auto *a = static_cast<const nb_normalise_args_t *>(args);
    Mapping m(ctx);
    const uint8_t *offset = m.input(a->offset, 0);
    const uint8_t *scale = m.input(a->scale, 0);
    const uint8_t *in = m.input(a->in, a->in_offset);
    uint8_t *out = m.output(a->out, a->out_offset);
    if (!m.ok()) return NB_STATUS_RUNTIME_ERROR;
    nb_reference_normalise(as<int16_t>(out), reinterpret_cast<const int16_t *>(in),
                           reinterpret_cast<const int16_t *>(offset), reinterpret_cast<const int16_t *>(scale), a->rows,
                           a->count);
    return NB_STATUS_SUCCESS;
}
