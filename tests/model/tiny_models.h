// Small networks with deterministic weights, held in vectors, with the views
// the model writer takes.
#pragma once

#include <cstdint>
#include <vector>

#include "model/nb_model_writer.h"
#include "model/nb_network_record.h"

// Builds small recurrent networks whose weights come from fixed arithmetic, so the same shape and
// seed give the same bytes on each run. Vectors own the numbers, and the view() methods only hand
// out raw pointers into them. network_data stacks the layers in its constructor; acoustic() and
// embedding() then rebuild the stored views and return a struct that points into the object, so
// the object must stay alive and in place while that struct is used.
struct linear_data {
    int32_t in = 0, out = 0;
    std::vector<int8_t> bias, weights;
    nb_linear_view_t view() const { return {in, out, bias.data(), weights.data()}; }
};

// Values that differ per position and per seed, spread over the int8 range.
inline linear_data make_linear(int32_t in, int32_t out, int seed) {
    linear_data d;
    d.in = in;
    d.out = out;
    for (int32_t o = 0; o < out; ++o) d.bias.push_back(int8_t((o * 37 + seed * 11) % 255 - 127));
    // For the non-negative seeds used here the remainder is 0 to 254, so values stay within -127
    // to 127 and fit int8_t. With seed 1 the weights start at 60 - 127 = -67, then 89 - 127 = -38.
    for (int32_t k = 0; k < in * out; ++k) d.weights.push_back(int8_t((k * 29 + seed * 53 + 7) % 255 - 127));
    return d;
}

struct layer_data {
    linear_data input, recurrent;
    nb_recurrent_view_t view() const { return {input.view(), recurrent.view()}; }
};

inline layer_data make_layer(int32_t in, int32_t hidden, int seed) {
    return {make_linear(in, 3 * hidden, seed), make_linear(hidden, 3 * hidden, seed + 1)};
}

struct normaliser_data {
    std::vector<int16_t> offset, scale;
    nb_normaliser_view_t view() const { return {int32_t(offset.size()), offset.data(), scale.data()}; }
};

inline normaliser_data make_normaliser(int32_t count) {
    normaliser_data d;
    for (int32_t i = 0; i < count; ++i) {
        // Fits int16_t up to i = 125, which gives 32500; a larger count would wrap.
        d.offset.push_back(int16_t(i * 300 - 5000));
        d.scale.push_back(int16_t(1024 + i * 17));
    }
    return d;
}

// A runnable stack: 80 inputs, hidden widths `hidden` per layer, `outputs` tokens.
struct network_data {
    bool has_normaliser = true;
    normaliser_data normaliser;
    std::vector<layer_data> forward, backward;
    linear_data output;
    std::vector<nb_recurrent_view_t> forward_views, backward_views;
    nb_normaliser_view_t normaliser_view = {};

    network_data(std::vector<int32_t> hidden, int32_t outputs, bool with_normaliser = true)
        : has_normaliser(with_normaliser), normaliser(make_normaliser(NB_MODEL_FEATURE_CHANNELS)) {
        int32_t width = NB_MODEL_INPUT_WIDTH;
        int seed = 1;
        // Each layer's input width is the hidden width of the layer before. With hidden {4, 6} the
        // second layer is 4 wide at its input and the output takes 6; the layers get seeds 1 to 4
        // and the output 5.
        for (int32_t h : hidden) {
            forward.push_back(make_layer(width, h, seed++));
            backward.push_back(make_layer(width, h, seed++));
            width = h;
        }
        output = make_linear(width, outputs, seed);
    }

    void refresh_views() {
        // Clearing first keeps repeated calls from appending the same layers twice, which would
        // leave more views than the layer count.
        forward_views.clear();
        backward_views.clear();
        for (auto &l : forward) forward_views.push_back(l.view());
        for (auto &l : backward) backward_views.push_back(l.view());
        normaliser_view = normaliser.view();
    }

    nb_acoustic_view_t acoustic(uint32_t reserved = 0xC0FFEE01u) {
        refresh_views();
        return {reserved,
                int32_t(forward.size()),
                has_normaliser ? &normaliser_view : nullptr,
                forward_views.data(),
                backward_views.data(),
                output.view(),
                {'e', 'n', 0}};
    }

    nb_embedding_view_t embedding(int32_t param_a, int32_t param_b) {
        refresh_views();
        return {normaliser.view(),
                int32_t(forward.size()),
                forward_views.data(),
                backward_views.data(),
                output.view(),
                param_a,
                param_b};
    }
};
