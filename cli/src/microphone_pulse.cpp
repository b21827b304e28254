/*
 * Records live audio through a PulseAudio stream and hands it on in blocks of 16-bit samples. The
 * factory at the end opens the stream before it returns the source, so read() and behind() can
 * count on stream_ being set. A failed call leaves its text in error_, and the factory passes that
 * on before the source is destroyed.
 */
#include "audio_input.h"

#include <cstring>

#include <pulse/error.h>
#include <pulse/simple.h>

namespace quill_cli {

namespace {

constexpr uint32_t engine_rate = 16000;

// PulseAudio's simple API: a blocking reader of the default source that the
// server converts to 16 kHz mono for us. PipeWire serves the same API.
class MicrophoneSource : public AudioSource {
public:
    ~MicrophoneSource() override {
        if (stream_) pa_simple_free(stream_);
    }

    bool open(const std::string &application) {
        const pa_sample_spec format{PA_SAMPLE_S16LE, engine_rate, 1};
        pa_buffer_attr attributes;
        std::memset(&attributes, 0xFF, sizeof attributes); // the server's defaults...
        attributes.fragsize = block_samples * 2;           // ...but hand out 50 ms at a time
        int code = 0;
        stream_ = pa_simple_new(nullptr, application.c_str(), PA_STREAM_RECORD, nullptr, "live transcription", &format,
                                nullptr, &attributes, &code);
        if (!stream_) {
            error_ = std::string("cannot open the microphone through PulseAudio: ") + pa_strerror(code);
            return false;
        }
        return true;
    }

    bool read(std::vector<int16_t> &out) override {
        int16_t block[block_samples];
        int code = 0;
        // Blocks until the whole array is filled, so after a success all 800 samples are valid and
        // can be appended without a count.
        if (pa_simple_read(stream_, block, sizeof block, &code) < 0) {
            error_ = std::string("cannot read the microphone: ") + pa_strerror(code);
            return false;
        }
        out.insert(out.end(), block, block + block_samples);
        return true;
    }

    bool behind() override {
        int code = 0;
        pa_usec_t latency = pa_simple_get_latency(stream_, &code);
        // The error value -1 becomes the largest unsigned number, so without the first test a
        // failed query would count as being behind.
        return latency != static_cast<pa_usec_t>(-1) && latency > behind_usec;
    }

private:
    // 16000 / 20 = 800 samples, at two bytes each a fragment of 1600 bytes.
    static constexpr size_t block_samples = engine_rate / 20;
    static constexpr pa_usec_t behind_usec = 150000;
    pa_simple *stream_ = nullptr;
};

} // namespace

std::unique_ptr<AudioSource> open_microphone_source(const std::string &application, std::string &error) {
    auto source = std::make_unique<MicrophoneSource>();
    if (!source->open(application)) {
        error = source->error();
        return nullptr;
    }
    return source;
}

} // namespace quill_cli
