// The recognition network alone on a long input, as the transcription runs
// it (every bidirectional layer over the whole input, then the output layer
// and softmax frame by frame), under five set-ups measured side by side in
// one process: the generic operators, the frame-by-frame form on the fast
// paths ("steps"), and the block form on the fast paths on one and two
// threads. The machine may be shared, so each set-up runs several times in
// turn and the medians are reported. Real-time factors, MAC rates and the
// ratios to the generic operators come from the process's CPU time (the
// machine may be busy, so wall time says more about the neighbours than
// about the code); only the two-thread gain, which is about wall time, is
// taken from the wall clock.
//
//     build-release/bench/network_bench [seconds] [repeats]
//
// Two shapes: the recognition benchmark's random network (3 layers of 384
// units, 40 outputs) and the shape of the shipped model (2 layers of 384, 43).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "compute/ops_operators.h"
#include "model/nb_layer_run.h"
#include "model/nb_model_writer.h"
#include "model/nb_network.h"
#include "model/nb_network_record.h"
#include "model/nb_record.h"

namespace {

// Times the same random network under several set-ups and prints medians for each shape. For a
// shape, `main` opens one device per thread count and gives each its own record, network and
// features, all from fixed seeds so that the work is equal. The set-ups then pick a device by
// thread count and switch the operator and layer forms through testing flags, which are set before
// a run and cleared after it. `run_network` borrows its buffers from the device's cache and resets
// the layers at the end, so the same network can be run again.
struct Shape {
    const char *name;
    int layers, hidden, outputs;
};

// Owns the bytes that the views in `random_network` point to, so it has to live until the record
// has been written.
struct Layer {
    std::vector<int8_t> in_bias, in_w, rec_bias, rec_w;
};

// Both ends are included, so `range` must stay at or below 127 to fit a signed byte. The draw is
// made in `int` because the standard distribution does not support 8-bit types.
std::vector<int8_t> random_bytes(std::mt19937 &rng, size_t n, int range) {
    std::uniform_int_distribution<int> d(-range, range);
    std::vector<int8_t> v(n);
    for (auto &x : v) x = (int8_t)d(rng);
    return v;
}

// The network record of `shape` with random weights, read back as the engine reads it.
nb_acoustic_record_t *random_network(nb_device_t *ctx, const Shape &shape) {
    std::mt19937 rng(12345);
    const int h = shape.hidden;
    std::vector<Layer> fw, bw;
    std::vector<nb_recurrent_view_t> fv, bv;
    for (int i = 0; i < shape.layers; ++i) {
        int in = i == 0 ? NB_MODEL_INPUT_WIDTH : h;
        for (auto *layers : {&fw, &bw})
            layers->push_back({random_bytes(rng, 3 * h, 16), random_bytes(rng, (size_t)3 * h * in, 6),
                               random_bytes(rng, 3 * h, 16), random_bytes(rng, (size_t)3 * h * h, 6)});
    }
    for (int i = 0; i < shape.layers; ++i) {
        int in = i == 0 ? NB_MODEL_INPUT_WIDTH : h;
        fv.push_back({{in, 3 * h, fw[i].in_bias.data(), fw[i].in_w.data()},
                      {h, 3 * h, fw[i].rec_bias.data(), fw[i].rec_w.data()}});
        bv.push_back({{in, 3 * h, bw[i].in_bias.data(), bw[i].in_w.data()},
                      {h, 3 * h, bw[i].rec_bias.data(), bw[i].rec_w.data()}});
    }
    auto out_bias = random_bytes(rng, shape.outputs, 32), out_w = random_bytes(rng, (size_t)shape.outputs * h, 24);
    nb_acoustic_view_t view = {};
    view.num_layers = shape.layers;
    view.forward = fv.data();
    view.backward = bv.data();
    view.output = {h, shape.outputs, out_bias.data(), out_w.data()};
    memcpy(view.language, "en", 3);
    FILE *f = tmpfile();
    if (!f || nb_model_write_identity(f, "quill", "3.0.0") != 0 || nb_model_write_acoustic(f, &view) != 0)
        return nullptr;
    rewind(f);
    nb_model_check_t check = {ctx, "quill", "3.0.0"};
    void *record = nullptr;
    nb_status_t status = nb_record_read(&nb_acoustic_record_ops, &check, false, f, &record);
    fclose(f);
    return status == NB_STATUS_SUCCESS ? static_cast<nb_acoustic_record_t *>(record) : nullptr;
}

// The network part of a transcription over `frames` input rows.
bool run_network(nb_device_t *ctx, nb_network_t *net, nb_network_state_t *state, nb_tensor_t *features,
                 int64_t frames) {
    nb_tensor_t *x = nullptr;
    nb_layer_fault_t fault;
    bool ok =
        nb_network_forward(ctx, net, state, features, NB_MODEL_INPUT_WIDTH, 0, frames, &x, &fault) == NB_STATUS_SUCCESS;
    const int32_t width = net->output->in_features;
    const int32_t c = net->output->out_features;
    nb_tensor_t *logits = nb_buffer_cache_take(ctx, 2 * c);
    nb_tensor_t *posteriors = nb_buffer_cache_take(ctx, (int32_t)(4 * c * frames));
    for (int64_t t = 0; ok && t < frames; ++t) {
        nb_linear_args_t linear = {logits, x, net->output->weights,    net->output->bias, 1, c,
                                   width,  0, (int32_t)(2 * width * t)};
        nb_softmax_args_t softmax = {posteriors, logits, 1, c, (int32_t)(4 * c * t), 0};
        ok = nb_op_linear(ctx, &linear) == NB_STATUS_SUCCESS && nb_op_softmax(ctx, &softmax) == NB_STATUS_SUCCESS;
    }
    nb_buffer_cache_give(ctx, posteriors);
    nb_buffer_cache_give(ctx, logits);
    nb_buffer_cache_give(ctx, x);
    nb_network_state_reset(ctx, state);
    return ok;
}

// Processor time of all threads of the process together, so with two threads it can exceed the
// wall time.
double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Setup {
    const char *name;
    int threads;
    bool generic, stepwise;
};

// Takes a copy because it sorts. An even count yields the upper of the two middle values: 1, 2, 3,
// 4 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 60.0;
    int repeats = argc > 2 ? atoi(argv[2]) : 3;
    const int64_t frames = (int64_t)(seconds * 16000) / 512;
    const Shape shapes[] = {{"3 x 384 units, 40 outputs", 3, 384, 40}, {"2 x 384 units, 43 outputs", 2, 384, 43}};
    const Setup setups[] = {{"generic cpu:1", 1, true, false},
                            {"fast, frame by frame, cpu:1", 1, false, true},
                            {"fast, frame by frame, cpu:2", 2, false, true},
                            {"fast, blocks, cpu:1", 1, false, false},
                            {"fast, blocks, cpu:2", 2, false, false}};
    constexpr int kSetups = sizeof(setups) / sizeof(setups[0]);
    uint32_t isa = nb_cpu_isa_detect();
    printf("network on %.0f s of input (%lld frames), instruction sets 0x%x, medians of %d runs\n", seconds,
           (long long)frames, isa, repeats);
    for (const Shape &shape : shapes) {
        nb_device_t *ctx[3] = {};
        nb_network_t *net[3] = {};
        nb_network_state_t *state[3] = {};
        nb_acoustic_record_t *record[3] = {};
        nb_tensor_t *features[3] = {};
        for (int threads = 1; threads <= 2; ++threads) {
            std::string device = "cpu:" + std::to_string(threads);
            if (nb_device_open(device.c_str(), "cpu:1", &ctx[threads]) != NB_STATUS_SUCCESS) return 1;
            record[threads] = random_network(ctx[threads], shape);
            nb_acoustic_model_t *model = nullptr;
            if (!record[threads] || nb_acoustic_model_build(ctx[threads], record[threads], &model) != NB_STATUS_SUCCESS)
                return 1;
            net[threads] = model;
            if (nb_network_state_create(ctx[threads], model, &state[threads]) != NB_STATUS_SUCCESS) return 1;
            features[threads] = nb_tensor_create(ctx[threads], (uint32_t)(160 * frames), 0);
            std::mt19937 rng(3);
            std::uniform_int_distribution<int> d(-3000, 3000);
            auto *p = static_cast<int16_t *>(features[threads]->data);
            for (int64_t i = 0; i < 80 * frames; ++i) p[i] = (int16_t)d(rng);
        }
        double macs = 0;
        for (int i = 0; i < shape.layers; ++i) {
            double in = i == 0 ? NB_MODEL_INPUT_WIDTH : shape.hidden;
            macs += 2.0 * 3 * shape.hidden * (in + shape.hidden);
        }
        macs = (macs + (double)shape.outputs * shape.hidden) * frames;
        std::vector<double> wall[kSetups], cpu[kSetups];
        for (int r = 0; r < repeats; ++r) {
            for (int s = 0; s < kSetups; ++s) {
                const Setup &setup = setups[s];
                nb_op_testing::force_generic(setup.generic);
                nb_layer_run_testing::force_stepwise(setup.stepwise || setup.generic);
                double c0 = cpu_seconds();
                auto t0 = std::chrono::steady_clock::now();
                bool ok = run_network(ctx[setup.threads], net[setup.threads], state[setup.threads],
                                      features[setup.threads], frames);
                wall[s].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                cpu[s].push_back(cpu_seconds() - c0);
                nb_op_testing::force_generic(false);
                nb_layer_run_testing::force_stepwise(false);
                if (!ok) {
                    fprintf(stderr, "%s failed\n", setup.name);
                    return 1;
                }
            }
        }
        printf("\n%s: %.2f G multiply-accumulates\n", shape.name, macs * 1e-9);
        printf("  %-30s %9s %9s %9s %9s %10s\n", "set-up", "cpu ms", "wall ms", "CPU RTF", "GMAC/cpu", "vs generic");
        double generic = median(cpu[0]);
        for (int s = 0; s < kSetups; ++s) {
            double c = median(cpu[s]);
            printf("  %-30s %9.1f %9.1f %9.4f %9.1f %9.1fx\n", setups[s].name, c * 1e3, median(wall[s]) * 1e3,
                   c / seconds, macs / c * 1e-9, generic / c);
        }
        printf("  two threads vs one (wall): frame by frame %.2fx, blocks %.2fx\n", median(wall[1]) / median(wall[2]),
               median(wall[3]) / median(wall[4]));
        for (int threads = 1; threads <= 2; ++threads) {
            nb_tensor_destroy(ctx[threads], features[threads]);
            nb_network_state_release(ctx[threads], state[threads]);
            nb_network_release(ctx[threads], net[threads]);
            nb_acoustic_record_release(ctx[threads], record[threads]);
            nb_device_release(ctx[threads]);
        }
    }
    return 0;
}
