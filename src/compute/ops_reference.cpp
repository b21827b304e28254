/*
 * Computes the operators in integer fixed point, with no state kept between calls. Products are
 * formed in 32 bits or wider, shifted back to the output's format and then saturated where they
 * could leave it. The cell and softmax take their nonlinear functions from the shared table
 * helpers and use arrays they were given as scratch: the gates in one, the output row in the
 * other.
 */
#include "compute/ops_reference.h"

#include "compute/ops_tables.h"

void nb_reference_add(int16_t *out, const int16_t *a, const int16_t *b, int64_t count) {
    for (int64_t i = 0; i < count; i++) out[i] = nb_sat16(int32_t{a[i]} + b[i]);
}

void nb_reference_linear(int16_t *out, const int16_t *in, const int8_t *weights, const int8_t *bias, int32_t rows,
                         int32_t out_features, int32_t in_features, bool accumulate) {
    for (int64_t r = 0; r < rows; r++) {
        const int16_t *x = in + r * in_features;
        int16_t *y = out + r * out_features;
        for (int64_t o = 0; o < out_features; o++) {
            const int8_t *w = weights + o * in_features;
            // The sum wraps at 32 bits like the vector multiply-add lanes do;
            // nothing saturates before the final shift.
            uint32_t acc = static_cast<uint32_t>(1024 * int32_t{bias[o]});
            for (int64_t k = 0; k < in_features; k++) acc += static_cast<uint32_t>(int32_t{w[k]} * x[k]);
            // The factor 1024 gave the Q7 bias the products' Q17 scale; adding 64 rounds the shift
            // back to Q10. With zero inputs, bias 64 gives (65536 + 64) >> 7 = 512, which is 0.5.
            int32_t shifted = static_cast<int32_t>(acc + 64) >> 7;
            y[o] = nb_sat16(accumulate ? y[o] + shifted : shifted);
        }
    }
}

void nb_reference_cell(int16_t *hidden, int16_t *cell, int16_t *gates, int32_t count) {
    int16_t *z = gates;
    int16_t *g = gates + count;
    int16_t *o = gates + 2 * static_cast<int64_t>(count);
    for (int32_t i = 0; i < count; i++) z[i] = nb_sigmoid_q15(z[i]);
    for (int32_t i = 0; i < count; i++) g[i] = nb_tanh_q15(g[i]);
    for (int32_t i = 0; i < count; i++) o[i] = nb_sigmoid_q15(o[i]);
    for (int32_t i = 0; i < count; i++) {
        // 32767 - z is the kept fraction: cell 1024 with z 16384 keeps 512. In the next line z = g
        // = 16384 admits 256, a Q30 product rounded to Q10.
        int32_t keep = (cell[i] * (32767 - z[i]) + 16384) >> 15;
        int32_t admit = (z[i] * g[i] + 524288) >> 20;
        cell[i] = nb_sat16(keep + admit);
    }
    // z becomes scratch here, so this must follow the cell update, which still needs the gate
    // values.
    for (int32_t i = 0; i < count; i++) z[i] = nb_tanh_q15(cell[i]);
    for (int32_t i = 0; i < count; i++) hidden[i] = static_cast<int16_t>((z[i] * o[i] + 524288) >> 20);
}

void nb_reference_softmax(int32_t *out, const int16_t *in, int32_t rows, int32_t cols) {
    if (cols < 1) return; // a row without columns has no maximum and no output
    for (int64_t r = 0; r < rows; r++) {
        const int16_t *x = in + r * cols;
        int32_t *y = out + r * cols;
        int16_t m = x[0];
        for (int32_t c = 1; c < cols; c++)
            if (x[c] > m) m = x[c];
        int64_t sum = 0;
        for (int32_t c = 0; c < cols; c++) {
            int32_t delta = int32_t{x[c]} - m;
            int32_t v;
            if (delta < -32767) {
                v = 242;
            } else {
                // Capping at 16383 keeps the coarse table index at 127, its last entry.
                int32_t g = -delta < 16383 ? -delta : 16383;
                v = nb_exp_q31(g);
            }
            y[c] = v;
            sum += v;
        }
        // The scale needs the whole row's sum, so y holds raw exponentials until this second pass.
        int64_t q = nb_softmax_scale(sum);
        for (int32_t c = 0; c < cols; c++) y[c] = nb_softmax_apply(q, y[c]);
    }
}

void nb_reference_normalise(int16_t *out, const int16_t *in, const int16_t *offset, const int16_t *scale, int32_t rows,
                            int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        for (int64_t r = 0; r < rows; r++) {
            int64_t at = r * count + i;
            // The product fits int32 even at its extreme, 65535 * 32768. The shift rounds down:
            // (1500 - 500) * 2048 >> 10 = 2000, but -1 * 1 gives -1.
            out[at] = nb_sat16(((int32_t{in[at]} - offset[i]) * scale[i]) >> 10);
        }
    }
}
