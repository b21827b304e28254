// Each operator's CPU fast path, at every instruction-set level the processor
// has, against its generic implementation, on the shapes of the recognition
// network: three bidirectional layers of H = 384 over 80-value frame inputs,
// 40 outputs. Linear operators report multiply-accumulates per second
// ("MAC/s"), the others elements per second; "frame" runs one whole network
// frame (both directions of every layer, output layer, softmax).
//
// Arguments: the usual Google Benchmark flags, e.g. --benchmark_filter=linear.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "compute/ops_generic.h"
#include "compute/ops_operators.h"

namespace {

// Times each operator, and then a whole network frame, once per variant of instruction set, thread
// count and implementation. main picks the variants from the detected instruction sets and
// registers a benchmark for each; none runs until all are registered. A run builds its own
// Workspace, which owns the device context and the tensors, and Call records that point into them.
// The calls are tried once untimed, then repeated in the timed loop through either the kGeneric
// table or nb_op_run.
constexpr int32_t kHidden = 384;
constexpr int32_t kGates = 3 * kHidden;
constexpr int32_t kFrameInput = 80; // two 40-value feature rows per network frame
constexpr int32_t kOutputs = 40;
constexpr int32_t kLayers = 3;
constexpr int32_t kNormaliseRows = 2000; // 32 s of audio, two feature rows per frame

// Indexed by Call::op, so the entries must stand in the numeric order of the NB_OP_ values; a
// swapped pair would hand an argument record to the wrong function.
const nb_op_generic_fn kGeneric[NB_OP_COUNT] = {
    nb_op_copy_generic,       nb_op_zero_generic,           nb_op_add_generic,     nb_op_linear_generic,
    nb_op_linear_acc_generic, nb_op_recurrent_cell_generic, nb_op_softmax_generic, nb_op_normalise_generic,
};

// One context and the tensors of the calls, filled with random values in the
// range of real activations.
class Workspace {
public:
    Workspace(int threads, uint32_t isa) {
        std::string device = "cpu:" + std::to_string(threads);
        if (nb_device_open(device.c_str(), "cpu:1", &ctx_) != NB_STATUS_SUCCESS) {
            std::fprintf(stderr, "cannot open %s\n", device.c_str());
            return;
        }
        nb_device_testing::set_isa(ctx_, isa);
    }
    ~Workspace() {
        // Tensors go first: nb_tensor_destroy takes the context that is released after them.
        for (nb_tensor_t *t : tensors_) nb_tensor_destroy(ctx_, t);
        if (ctx_) nb_device_release(ctx_);
    }
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    nb_device_t *ctx() const { return ctx_; }

    // The size is in bytes while the fill is in 16-bit values, lo and hi inclusive: 768 bytes take
    // 384 draws. An odd last byte would be left unfilled. The workspace keeps ownership, so
    // callers must not destroy the result.
    nb_tensor_t *tensor(uint32_t bytes, int lo = -2048, int hi = 2047) {
        nb_tensor_t *t = nb_tensor_create(ctx_, bytes, 0);
        std::uniform_int_distribution<int> d(lo, hi);
        auto *p = static_cast<uint8_t *>(t->data);
        for (uint32_t i = 0; i + 1 < bytes; i += 2) {
            auto v = static_cast<int16_t>(d(rng_));
            std::memcpy(p + i, &v, 2);
        }
        tensors_.push_back(t);
        return t;
    }
    nb_tensor_t *weights(uint32_t bytes) {
        nb_tensor_t *t = nb_tensor_create(ctx_, bytes, 0);
        std::uniform_int_distribution<int> d(-128, 127);
        for (uint32_t i = 0; i < bytes; i++) static_cast<int8_t *>(t->data)[i] = static_cast<int8_t>(d(rng_));
        tensors_.push_back(t);
        return t;
    }

private:
    nb_device_t *ctx_ = nullptr;
    std::vector<nb_tensor_t *> tensors_;
    // The fixed seed gives each workspace the same sequence, and braced lists are evaluated left
    // to right, so the variants of one operator start from identical data.
    std::mt19937 rng_{7};
};

// One operator call: its number, its argument record and the work it does.
struct Call {
    int op;
    // The members share one address, so &c.args can go to nb_op_run or a generic function
    // whichever record is filled; op tells which one that is.
    union {
        nb_binary_args_t binary;
        nb_linear_args_t linear;
        nb_cell_args_t cell;
        nb_softmax_args_t softmax;
        nb_normalise_args_t normalise;
    } args;
    double work; // multiply-accumulates for linear operators, elements otherwise
};

// Outputs and inputs take two bytes per value, weights one. For 1152x384 that is 2304 and 768
// bytes of activations, 442368 weights and as many multiply-accumulates per call.
Call linear_call(Workspace &w, int op, int32_t outs, int32_t ins) {
    Call c{op, {}, double(outs) * ins};
    c.args.linear = {w.tensor(2 * outs), w.tensor(2 * ins), w.weights(outs * ins), w.weights(outs), 1, outs, ins, 0, 0};
    return c;
}

// The names must match the operators array in main; a name that no test matches falls through to
// the normalise call at the end.
Call make_call(Workspace &w, const std::string &name) {
    if (name == "add_384") {
        Call c{NB_OP_ADD, {}, kHidden};
        c.args.binary = {w.tensor(2 * kHidden), w.tensor(2 * kHidden), w.tensor(2 * kHidden), kHidden, 0, 0, 0};
        return c;
    }
    if (name == "linear_1152x80") return linear_call(w, NB_OP_LINEAR, kGates, kFrameInput);
    if (name == "linear_1152x384") return linear_call(w, NB_OP_LINEAR, kGates, kHidden);
    if (name == "linear_40x384") return linear_call(w, NB_OP_LINEAR, kOutputs, kHidden);
    if (name == "linear_acc_1152x384") return linear_call(w, NB_OP_LINEAR_ACC, kGates, kHidden);
    if (name == "cell_384") {
        Call c{NB_OP_RECURRENT_CELL, {}, kHidden};
        // The third tensor is three times as wide as the others: 2304 bytes, or three 16-bit
        // values for each of the 384 units.
        c.args.cell = {w.tensor(2 * kHidden), w.tensor(2 * kHidden), w.tensor(6 * kHidden), kHidden, 0, 0, 0};
        return c;
    }
    if (name == "softmax_40") {
        Call c{NB_OP_SOFTMAX, {}, kOutputs};
        c.args.softmax = {w.tensor(4 * kOutputs), w.tensor(2 * kOutputs), 1, kOutputs, 0, 0};
        return c;
    }
    // normalise_2000x40, in place like the pipeline.
    Call c{NB_OP_NORMALISE, {}, double(kNormaliseRows) * 40};
    nb_tensor_t *features = w.tensor(2 * kNormaliseRows * 40);
    c.args.normalise = {features, features, w.tensor(80, -100, 100), w.tensor(80, 900, 1100), kNormaliseRows, 40, 0, 0};
    return c;
}

void run_operator(benchmark::State &state, const std::string &name, int threads, uint32_t isa, bool generic) {
    Workspace w(threads, isa);
    Call c = make_call(w, name);
    // This untimed trial goes through nb_op_run for the generic variant too, so a refused record
    // ends the benchmark before the loop starts.
    if (nb_op_run(w.ctx(), c.op, &c.args) != NB_STATUS_SUCCESS) {
        state.SkipWithError("the operator refused its arguments");
        return;
    }
    for (auto _ : state) {
        nb_status_t s = generic ? kGeneric[c.op](w.ctx(), &c.args) : nb_op_run(w.ctx(), c.op, &c.args);
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
    const char *unit = c.op == NB_OP_LINEAR || c.op == NB_OP_LINEAR_ACC ? "MAC/s" : "elem/s";
    // The flag multiplies the value by the iteration count and divides by the elapsed time, so
    // work must be the amount for a single call.
    state.counters[unit] = benchmark::Counter(c.work, benchmark::Counter::kIsIterationInvariantRate);
}

// One network frame: per layer and direction an input projection, a recurrent
// projection, a cell and (backward only) the add of the two directions; then
// the output layer and the softmax.
void run_frame(benchmark::State &state, int threads, uint32_t isa, bool generic) {
    Workspace w(threads, isa);
    std::vector<Call> calls;
    // Counts the linear operators only. Per direction the first layer needs 92160 + 442368 and the
    // others 442368 twice; with both directions of three layers and 15360 for the output layer,
    // that makes 4623360 per frame.
    double macs = 0;
    for (int layer = 0; layer < kLayers; layer++) {
        int32_t input = layer == 0 ? kFrameInput : kHidden;
        for (int direction = 0; direction < 2; direction++) {
            // This tensor ties three calls together: the input projection and the accumulating one
            // share it as their first tensor, and the cell takes it as its third. They must
            // therefore be pushed in the order in, rec, cell.
            nb_tensor_t *gates = w.tensor(6 * kHidden);
            nb_tensor_t *hidden = w.tensor(2 * kHidden, -1024, 1024);
            // A fresh random input per direction: the layers are not chained, so the loop
            // reproduces a frame's amount of work rather than a meaningful result.
            nb_tensor_t *x = w.tensor(2 * input, -1024, 1024);
            Call in{NB_OP_LINEAR, {}, double(kGates) * input};
            in.args.linear = {gates, x, w.weights(kGates * input), w.weights(kGates), 1, kGates, input, 0, 0};
            Call rec{NB_OP_LINEAR_ACC, {}, double(kGates) * kHidden};
            rec.args.linear = {gates, hidden, w.weights(kGates * kHidden), w.weights(kGates), 1, kGates, kHidden, 0, 0};
            Call cell{NB_OP_RECURRENT_CELL, {}, kHidden};
            cell.args.cell = {hidden, w.tensor(2 * kHidden), gates, kHidden, 0, 0, 0};
            calls.push_back(in);
            calls.push_back(rec);
            calls.push_back(cell);
            macs += in.work + rec.work;
            // One add per layer, once the second direction is there, with y as both first and
            // second tensor. The finished list holds 18 + 3 + 2 = 23 calls.
            if (direction == 1) {
                Call add{NB_OP_ADD, {}, kHidden};
                nb_tensor_t *y = w.tensor(2 * kHidden, -1024, 1024);
                add.args.binary = {y, y, hidden, kHidden, 0, 0, 0};
                calls.push_back(add);
            }
        }
    }
    nb_tensor_t *logits = w.tensor(2 * kOutputs);
    Call out{NB_OP_LINEAR, {}, double(kOutputs) * kHidden};
    out.args.linear = {
        logits, w.tensor(2 * kHidden), w.weights(kOutputs * kHidden), w.weights(kOutputs), 1, kOutputs, kHidden, 0, 0};
    Call softmax{NB_OP_SOFTMAX, {}, kOutputs};
    softmax.args.softmax = {w.tensor(4 * kOutputs), logits, 1, kOutputs, 0, 0};
    calls.push_back(out);
    calls.push_back(softmax);
    macs += out.work;
    for (Call &c : calls) {
        if (nb_op_run(w.ctx(), c.op, &c.args) != NB_STATUS_SUCCESS) {
            state.SkipWithError("an operator refused its arguments");
            return;
        }
    }
    for (auto _ : state) {
        for (Call &c : calls) {
            nb_status_t s = generic ? kGeneric[c.op](w.ctx(), &c.args) : nb_op_run(w.ctx(), c.op, &c.args);
            benchmark::DoNotOptimize(s);
        }
        benchmark::ClobberMemory();
    }
    state.counters["MAC/s"] = benchmark::Counter(macs, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["frames/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

struct Variant {
    const char *name;
    uint32_t isa;
    int threads;
    bool generic;
};

} // namespace

int main(int argc, char **argv) {
    uint32_t detected = nb_cpu_isa_detect();
    // A mask of 0 names no optional instruction set but still goes through nb_op_run, whereas the
    // generic variant bypasses nb_op_run in the timed loop.
    std::vector<Variant> variants = {{"generic", detected, 1, true}, {"portable", 0, 1, false}};
    if (detected & NB_ISA_SSE4_1) variants.push_back({"sse41", NB_ISA_SSE4_1, 1, false});
    // Passes the whole detected mask, unlike the SSE4.1 entry, which passes that single bit so
    // that higher levels stay out.
    if (detected & NB_ISA_AVX2) variants.push_back({"avx2", detected, 1, false});
    variants.push_back({"best_2threads", detected, 2, false});

    const char *operators[] = {"add_384",  "linear_1152x80", "linear_1152x384",  "linear_40x384", "linear_acc_1152x384",
                               "cell_384", "softmax_40",     "normalise_2000x40"};
    for (const char *op : operators) {
        for (const Variant &v : variants) {
            std::string name = std::string(op) + "/" + v.name;
            std::string op_name = op;
            // Capturing by value matters: the lambda runs from RunSpecifiedBenchmarks, when
            // op_name has long gone out of scope.
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &state) {
                run_operator(state, op_name, v.threads, v.isa, v.generic);
            });
        }
    }
    for (const Variant &v : variants) {
        std::string name = std::string("frame/") + v.name;
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State &state) { run_frame(state, v.threads, v.isa, v.generic); });
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
