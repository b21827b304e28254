// Where live audio comes from: standard input (a WAV stream or raw PCM) or the
// default microphone. Every source hands out 16 kHz mono 16-bit samples.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quill_cli {

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Appends the next samples to `out` (waiting for them if needed). False at
    // the end of the audio or on an error; error() tells them apart.
    virtual bool read(std::vector<int16_t> &out) = 0;
    // True when more audio is already waiting, so the reader is behind.
    virtual bool behind() = 0;
    const std::string &error() const { return error_; }

protected:
    std::string error_;
};

// 16-bit PCM WAV (any channel count, 8 kHz or 16 kHz and above), or raw
// signed 16-bit little-endian mono PCM at `raw_rate` when it is not 0. A WAV
// stream whose length is unknown (0 or the largest size, as pipes write it) is
// read to the end.
std::unique_ptr<AudioSource> open_stdin_source(int32_t raw_rate, std::string &error);

// Seconds of audio in the file at `path` as its own headers state them: WAV
// (the data size), FLAC (the sample count of its stream information), Ogg Opus
// or Vorbis (the position of the last page); -1 for other formats, or when the
// headers do not add up. Reads at most the first and the last 64 KiB.
double probe_duration(const std::string &path);

// The default microphone of the user's PulseAudio (or PipeWire) server.
std::unique_ptr<AudioSource> open_microphone_source(const std::string &application, std::string &error);

// Converts mono 16-bit PCM at `input_rate` to 16 kHz, a block at a time.
class Resampler {
public:
    explicit Resampler(int32_t input_rate);
    void push(const int16_t *samples, size_t count, std::vector<int16_t> &out);
    // The last outputs, at the end of the input.
    void flush(std::vector<int16_t> &out);
    // Rates taken: 8000, and 16000 up to 384000.
    static bool accepts(int32_t rate);

private:
    void filter(std::vector<int16_t> &out);

    double step_;   // input samples per output sample
    double cutoff_; // of the low-pass, as a fraction of the input Nyquist rate
    int32_t half_width_;
    std::vector<float> history_; // input samples not yet fully used
    double position_ = 0;        // of the next output sample, in history_ indices
    int64_t inputs_ = 0;
    int64_t outputs_ = 0;
};

// A read of standard input that a signal interrupts ends the audio when this
// flag is set (by the signal's handler).
void set_interrupt_flag(volatile sig_atomic_t *flag);

} // namespace quill_cli
