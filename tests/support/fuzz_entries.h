// Entry functions of the fuzz targets: each feeds one untrusted byte string to
// one parser the way the engine does and releases whatever it built. The
// libFuzzer targets in fuzz/ and the regression tests in tests/fuzz/ both call
// these, so a recorded crash input replays through exactly the same path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <cmath>

#include "audio/amr_decoder.h"
#include "audio/box.h"
#include "audio/nb_audio.h"
#include "audio/nb_audio_reader.h"
#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "diarization/nb_diarizer.h"
#include "error/nb_error.h"
#include "model/nb_language.h"
#include "model/nb_network_record.h"
#include "model/nb_record.h"
#include "platform/nb_alloc.h"
#include "recognition/nb_graph.h"
#include "support/test_system.h"

namespace quill_fuzz {

// The readers take a FILE; a memory stream over a private copy stands in for
// the model file. Null for empty input, which fmemopen refuses.
inline FILE *memory_file(std::vector<uint8_t> &copy) { return test_system::memory_file(copy); }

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
template <typename Release> inline nb_status_t read_record(const uint8_t *data, size_t size, const nb_record_ops_t *ops,
                                                           void *env, bool framed, Release release) {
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
    return read_record(data, size, &nb_language_record_ops, nullptr, true,
                       [](void *record) { nb_language_release(static_cast<nb_quill_language_t *>(record)); });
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
inline std::string write_temp(const uint8_t *data, size_t size, const char *kind = "audio") {
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/quill_fuzz_" + kind + "_" +
                       std::to_string(test_system::process_id());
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
    std::remove(path.c_str());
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
    reader.ops = ops;
    nb_status_t status = ops->open(path.c_str(), &reader);
    int32_t count = 0;
    if (status == NB_STATUS_SUCCESS && reader.state != nullptr) status = nb_audio_prepare(&reader, &count);
    if (status == NB_STATUS_SUCCESS && reader.state != nullptr) {
        int16_t *samples = nullptr;
        status = nb_audio_fill(&reader, &count, &samples);
        nb_mem_free(samples);
    }
    nb_audio_reader_release(&reader);
    std::remove(path.c_str());
    return status;
}

// The first byte picks the container reader, the rest is the file it reads.
inline nb_status_t audio_any_reader(const uint8_t *data, size_t size) {
    if (size == 0) return NB_STATUS_INVALID_ARGUMENT;
    return audio_reader(static_cast<nb_audio_format_t>(1 + data[0] % 7), data + 1, size - 1);
}

// Speech of the tone model, to run a model that loaded: silence, tones 1
// and 2, silence (one second).
inline const std::vector<int16_t> &tone_speech() {
    static const std::vector<int16_t> pcm = [] {
        std::vector<int16_t> out(16000, 0);
        for (int i = 0; i < 2560; ++i) {
            out[4096 + i] = int16_t(8000 * std::sin(2 * M_PI * 1062.5 * i / 16000.0));
            out[4096 + 2560 + i] = int16_t(8000 * std::sin(2 * M_PI * 1562.5 * i / 16000.0));
        }
        return out;
    }();
    return pcm;
}

// A whole model file through engine creation, with diarization when the file
// has a speaker section; a model that loads also transcribes a second of
// speech, so that whatever it let through is used.
inline nb_status_t model_file(const uint8_t *data, size_t size) {
    nb_error_begin_call();
    const std::string path = write_temp(data, size, "model");
    static const char tag[] = "mirlow";
    const bool diarization = size >= 6 && std::search(data, data + size, tag, tag + 6) != data + size;
    nb_quill_t *engine = nullptr;
    const nb_status_t status = nb_quill_init(path.c_str(), "cpu:1", true, diarization, &engine);
    std::remove(path.c_str());
    if (status != NB_STATUS_SUCCESS) {
        if (engine != nullptr) __builtin_trap();
        return status;
    }
    if (engine == nullptr) __builtin_trap();
    const std::vector<int16_t> &pcm = tone_speech();
    char *text = nullptr;
    int32_t count = 0;
    nb_quill_word_t *words = nullptr;
    if (nb_quill_process(engine, pcm.data(), int32_t(pcm.size()), &text, &count, &words) == NB_STATUS_SUCCESS) {
        if (text == nullptr || count < 0 || (count > 0 && words == nullptr)) __builtin_trap();
        for (int32_t i = 0; i < count; ++i) {
            volatile size_t length = strlen(words[i].word);
            (void)length;
        }
        nb_quill_transcript_delete(text);
        nb_quill_words_delete(words);
    }
    nb_quill_delete(engine);
    return status;
}

// The diarization section alone; a diarizer that builds also labels a run
// of synthetic blocks (silence, then two alternating band patterns) and tags
// a few word spans.
inline nb_status_t diarization_section(const uint8_t *data, size_t size) {
    nb_error_begin_call();
    std::vector<uint8_t> copy(data, data + size);
    FILE *file = memory_file(copy);
    if (file == nullptr) return NB_STATUS_IO_ERROR;
    // A context of its own: the buffers a run leaves in its cache go with it.
    nb_device_t *ctx = nullptr;
    if (nb_device_open("cpu:1", "cpu:1", &ctx) != NB_STATUS_SUCCESS) __builtin_trap();
    nb_quill_diarizer_t *diarizer = nullptr;
    nb_status_t status = nb_diarizer_create(ctx, file, &diarizer);
    fclose(file);
    if (status != NB_STATUS_SUCCESS) {
        if (diarizer != nullptr) __builtin_trap();
        nb_device_release(ctx);
        return status;
    }
    if (diarizer == nullptr) __builtin_trap();
    constexpr int32_t blocks = 90;
    nb_tensor_t *features = nb_tensor_create(ctx, blocks * 80 * 2, 0);
    if (features != nullptr) {
        auto rows = static_cast<int16_t *>(nb_tensor_map(ctx, features, NB_MAP_DISCARD));
        if (rows != nullptr) {
            for (int32_t b = 0; b < blocks; ++b)
                for (int c = 0; c < 80; ++c)
                    rows[b * 80 + c] = b < 10 ? -32768 : ((c % 40) / 20 == (b / 20) % 2 ? -2000 : -12000);
            nb_tensor_unmap(ctx, features, NB_UNMAP_CHANGED);
            int32_t *labels = nullptr;
            if (nb_diarizer_label(diarizer, features, blocks, &labels) == NB_STATUS_SUCCESS) {
                int32_t tag = 0;
                for (int32_t first : {0, 15, 40, 89})
                    nb_diarizer_tag_word(diarizer, labels, first, first + 10 < blocks ? first + 10 : blocks - 1, &tag);
                nb_diarizer_finish(diarizer);
                nb_mem_free(labels);
            }
        } else {
            nb_tensor_unmap(ctx, features, NB_UNMAP_UNCHANGED);
        }
        nb_tensor_destroy(ctx, features);
    }
    nb_diarizer_release(diarizer);
    nb_device_release(ctx);
    return status;
}

// The MP4 "moov" box parser alone, then every sample size and edit it
// claims to have checked.
inline nb_status_t mp4_moov(const uint8_t *data, size_t size) {
    nb_error_begin_call();
    std::vector<uint8_t> copy(data, data + size);
    nb_mp4_moov_t moov = {};
    const nb_status_t status = nb_mp4_moov_parse(copy.empty() ? nullptr : copy.data(), copy.size(), &moov);
    if (status == NB_STATUS_SUCCESS) {
        volatile uint64_t sum = 0;
        for (uint32_t t = 0; t < moov.trak_count; ++t) {
            const nb_mp4_trak_t &trak = moov.traks[t];
            // A uniform size needs no table, so its count is bounded by nothing here.
            const uint32_t tabled = trak.sizes != nullptr ? trak.sample_count : 0;
            for (uint32_t i = 0; i < tabled; ++i) sum = sum + nb_mp4_trak_sample_size(&trak, i);
            for (uint32_t i = 0; i < trak.edit_count; ++i) sum = sum + uint64_t(nb_mp4_trak_edit_media_time(&trak, i));
            for (uint32_t i = 0; i < trak.stsc_count * 12; ++i) sum = sum + trak.stsc[i];
            for (uint32_t i = 0; i < trak.chunk_count * trak.chunk_bytes; ++i) sum = sum + trak.chunks[i];
            for (uint32_t i = 0; i < trak.entry.config_size; ++i) sum = sum + trak.entry.config[i];
        }
    }
    nb_mp4_moov_release(&moov);
    return status;
}

// AMR-NB storage frames one after another, as the MP4 reader feeds them:
// the header byte says how long the body is; a frame cut short ends the run.
inline nb_status_t amr_frames(const uint8_t *data, size_t size) {
    nb_amr_decoder_t *decoder = nullptr;
    const nb_status_t status = nb_amr_decoder_open(&decoder);
    if (status != NB_STATUS_SUCCESS) return status;
    int16_t out[NB_AMR_FRAME_SAMPLES];
    size_t pos = 0;
    while (pos < size) {
        const size_t body = nb_amr_frame_body_size(data[pos]);
        if (size - pos - 1 < body) break;
        // Each frame in a buffer of its own length, so a read past it is caught.
        std::vector<uint8_t> frame(data + pos, data + pos + 1 + body);
        nb_amr_decoder_decode(decoder, frame.data(), out);
        pos += 1 + body;
    }
    nb_amr_decoder_close(decoder);
    return NB_STATUS_SUCCESS;
}

} // namespace quill_fuzz
