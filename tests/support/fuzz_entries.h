// Entry functions of the fuzz targets: each feeds one untrusted byte string to
// one parser the way the engine does and releases whatever it built. The
// libFuzzer targets in fuzz/ and the regression tests in tests/fuzz/ both call
// these, so a recorded crash input replays through exactly the same path.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/nb_audio.h"
#include "audio/nb_audio_reader.h"
#include "compute/nb_device.h"
#include "error/nb_error.h"
#include "model/nb_language.h"
#include "model/nb_network_record.h"
#include "model/nb_record.h"
#include "platform/nb_alloc.h"
#include "recognition/nb_graph.h"

namespace quill_fuzz {

// The readers take a FILE; a memory stream over a private copy stands in for
// the model file. Null for empty input, which fmemopen refuses.
inline FILE *memory_file(std::vector<uint8_t> &copy) {
    if (copy.empty()) return nullptr;
    return fmemopen(copy.data(), copy.size(), "rb");
}

// One compute context for the whole run: opening it per input would make the
// fuzzer measure the thread pool instead of the readers.
inline nb_device_t *device() {
    static nb_device_t *ctx = [] {
        nb_device_t *c = nullptr;
        return nb_device_open("cpu:1", "cpu:1", &c) == NB_STATUS_SUCCESS ? c : nullptr;
    }();
    return ctx;
}

// Reads one record with the given table and hands it to release.
template <typename Release>
inline nb_status_t read_record(const uint8_t *data, size_t size, const nb_record_ops_t *ops, void *env, bool framed,
                               Release release) {
    nb_error_begin_call();
    std::vector<uint8_t> copy(data, data + size);
    FILE *file = memory_file(copy);
    if (file == nullptr) return NB_STATUS_IO_ERROR;
    void *record = nullptr;
    const nb_status_t status = nb_record_read(ops, env, framed, file, &record);
    fclose(file);
    if (status != NB_STATUS_SUCCESS && record != nullptr) {
        // A failed read must leave nothing behind for the caller.
        __builtin_trap();
    }
    release(record);
    return status;
}

// The model file's recognition network: identity ("quill", "3.0.0") then the acoustic record.
inline nb_status_t acoustic_record(const uint8_t *data, size_t size) {
    nb_device_t *ctx = device();
    if (ctx == nullptr) __builtin_trap();
    nb_model_check_t check = {ctx, "quill", "3.0.0"};
    return read_record(data, size, &nb_acoustic_record_ops, &check, false, [ctx](void *record) {
        nb_acoustic_record_release(ctx, static_cast<nb_acoustic_record_t *>(record));
    });
}

// The speaker embedding network.
inline nb_status_t embedding_record(const uint8_t *data, size_t size) {
    nb_device_t *ctx = device();
    if (ctx == nullptr) __builtin_trap();
    return read_record(data, size, &nb_embedding_record_ops, ctx, false, [ctx](void *record) {
        nb_embedding_record_release(ctx, static_cast<nb_embedding_record_t *>(record));
    });
}

// The framed language record.
inline nb_status_t language_record(const uint8_t *data, size_t size) {
    return read_record(data, size, &nb_language_record_ops, nullptr, true, [](void *record) {
        nb_language_release(static_cast<nb_quill_language_t *>(record));
    });
}

// The recognition blob: vocabulary, lexicon and language model composed into
// the decoding graph, then the token check the engine runs before searching.
inline nb_status_t recognition_graph(const uint8_t *data, size_t size) {
    nb_error_begin_call();
    // A private copy, so that a read past the end is caught even for inputs
    // that libFuzzer hands over inside a larger buffer.
    std::vector<uint8_t> copy(data, data + size);
    char period[] = ".", question[] = "?", end[] = "</s>";
    char *punctuation[] = {period, question};
    char *sentence_end[] = {period, end};
    const nb_quill_word_lists_t lists = {2, punctuation, 2, sentence_end};
    nb_quill_graph_t *graph = nullptr;
    const nb_status_t status =
        nb_quill_graph_build_lists(copy.empty() ? nullptr : copy.data(), int64_t(copy.size()), &lists, &graph);
    if (status == NB_STATUS_SUCCESS) {
        if (graph == nullptr) __builtin_trap();
        nb_quill_graph_check_tokens(graph, 64);
    } else if (graph != nullptr) {
        __builtin_trap();
    }
    nb_quill_graph_release(graph);
    return status;
}

// The readers open files by path (MP4 sniffing reopens it too), so the input
// goes to a file of this process.
inline std::string write_temp(const uint8_t *data, size_t size) {
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/quill_fuzz_audio_" + std::to_string(getpid());
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) __builtin_trap();
    if (size > 0 && fwrite(data, 1, size, file) != size) __builtin_trap();
    fclose(file);
    return path;
}

// The whole file driver: sniffing, the reader of the container found, rate
// conversion to 16 kHz.
inline nb_status_t audio_file(const uint8_t *data, size_t size) {
    nb_error_begin_call();
    const std::string path = write_temp(data, size);
    int16_t *samples = nullptr;
    int32_t count = 0;
    const nb_status_t status = nb_audio_decode_file(path.c_str(), &samples, &count);
    if (status == NB_STATUS_SUCCESS && (samples == nullptr || count < 0)) __builtin_trap();
    if (count > 0) {
        // Touch the last sample: the count must describe the buffer.
        volatile int16_t last = samples[count - 1];
        (void)last;
    }
    nb_mem_free(samples);
    unlink(path.c_str());
    return status;
}

// One container's reader without sniffing, so that the fuzzer can reach a
// reader with inputs whose first bytes would have sent them elsewhere.
inline nb_status_t audio_reader(nb_audio_format_t format, const uint8_t *data, size_t size) {
    nb_error_begin_call();
    const nb_audio_reader_ops_t *ops = nb_audio_reader_ops(format);
    if (ops == nullptr) __builtin_trap();
    const std::string path = write_temp(data, size);
    nb_audio_reader_t reader = {};
    reader.format = format;
    reader.destroy = ops->destroy;
    reader.total_samples = ops->total_samples;
    reader.num_channels = ops->num_channels;
    reader.sample_rate = ops->sample_rate;
    reader.read = ops->read;
    nb_status_t status = ops->open(path.c_str(), &reader);
    int32_t count = 0;
    if (status == NB_STATUS_SUCCESS && reader.state != nullptr) status = nb_audio_prepare(&reader, &count);
    if (status == NB_STATUS_SUCCESS && reader.state != nullptr) {
        int16_t *samples = nullptr;
        status = nb_audio_fill(&reader, count, &samples);
        nb_mem_free(samples);
    }
    nb_audio_reader_release(&reader);
    unlink(path.c_str());
    return status;
}

// The first byte picks the container reader, the rest is the file it reads.
inline nb_status_t audio_any_reader(const uint8_t *data, size_t size) {
    if (size == 0) return NB_STATUS_INVALID_ARGUMENT;
    return audio_reader(static_cast<nb_audio_format_t>(1 + data[0] % 7), data + 1, size - 1);
}

} // namespace quill_fuzz
