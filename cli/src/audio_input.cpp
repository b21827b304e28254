/*
 * Turns audio from standard input into 16 kHz mono samples, and works out a file's length from its
 * headers. open_stdin_source settles the format first, from a WAV header or the given raw rate.
 * Each read then takes one block, averages the channels of its complete frames and passes them
 * through a Resampler unless the rate is already 16 kHz. Split frames and samples the filter still
 * needs carry over to the next read, so blocks may break anywhere. probe_duration is separate and
 * shares only the little-endian helpers: it picks a parser by the file's first four bytes.
 */
#include "audio_input.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "console.h"

namespace quill_cli {

namespace {

constexpr int32_t engine_rate = 16000;
constexpr size_t read_bytes = 4096;
constexpr uint32_t max_fmt_bytes = 1024;

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: 80 3E 00 00
// gives 0x3E80, 16000.
uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Standard input, read as it comes: a read returns what the pipe holds.
class StdinSource : public AudioSource {
public:
    // Reads exactly `count` bytes unless the input ends first.
    bool read_exact(unsigned char *into, size_t count) {
        size_t got = 0;
        while (got < count) {
            long n = console_read_stdin(into + got, count - got);
            // The end of input leaves error_ empty, which is how the header code tells a short
            // stream from a failed read.
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR) continue;
                error_ = std::string("cannot read standard input: ") + std::strerror(errno);
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }

    // Must succeed before the first read(). Any raw_rate but 0, even a negative one, skips the
    // header and meets the same rate check as a header's rate.
    bool open(int32_t raw_rate) {
        if (raw_rate != 0) {
            channels_ = 1;
            rate_ = raw_rate;
        } else if (!read_wav_header()) {
            return false;
        }
        if (!Resampler::accepts(rate_)) {
            error_ = "sample rate " + std::to_string(rate_) + " Hz is not supported (8000 Hz, or 16000 Hz and above)";
            return false;
        }
        if (rate_ != engine_rate) resampler_ = std::make_unique<Resampler>(rate_);
        return true;
    }

    // True can come with nothing added to `out`, when the block completes no frame or the
    // resampler still waits for later input.
    bool read(std::vector<int16_t> &out) override {
        if (done_) return false;
        unsigned char block[read_bytes];
        size_t want = sizeof block;
        // Stops at the end of the data chunk, as later chunks are not audio. With 0 bytes left
        // nothing is read and n stays 0, which leads to finish().
        if (remaining_ >= 0 && static_cast<int64_t>(want) > remaining_) want = static_cast<size_t>(remaining_);
        long n = 0;
        if (want > 0) {
            // A signal that did not set the flag is retried. With the flag set the loop ends on
            // EINTR, which is not recorded as an error.
            do n = console_read_stdin(block, want);
            while (n < 0 && errno == EINTR && !interrupted());
        }
        if (n < 0) {
            if (errno != EINTR) error_ = std::string("cannot read standard input: ") + std::strerror(errno);
            return finish(out);
        }
        if (n == 0) return finish(out);
        if (remaining_ >= 0) remaining_ -= n;
        pending_.insert(pending_.end(), block, block + n);
        const size_t frame_bytes = 2 * static_cast<size_t>(channels_);
        // A read can stop inside a frame: in stereo, 4095 bytes give 1023 frames of 4 bytes, and
        // the last 3 bytes wait in pending_ for the next block.
        const size_t frames = pending_.size() / frame_bytes;
        mono_.clear();
        for (size_t f = 0; f < frames; ++f) {
            int32_t sum = 0;
            for (int32_t c = 0; c < channels_; ++c)
                sum += static_cast<int16_t>(le16(pending_.data() + f * frame_bytes + 2 * static_cast<size_t>(c)));
            // Even 32 channels at full scale sum to about a million, well within int32_t. The
            // division rounds toward zero: 100 and -3 give 48.
            mono_.push_back(static_cast<int16_t>(sum / channels_));
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(frames * frame_bytes));
        if (resampler_)
            resampler_->push(mono_.data(), mono_.size(), out);
        else
            out.insert(out.end(), mono_.begin(), mono_.end());
        return true;
    }

    bool behind() override { return !done_ && console_stdin_waiting(); }

    static bool interrupted();

private:
    // Flushes once. Samples left in the filter can make this call return true even after a failed
    // read; done_ makes the next read() return false, with error_ still set.
    bool finish(std::vector<int16_t> &out) {
        if (!done_ && resampler_) resampler_->flush(out);
        done_ = true;
        return !out.empty();
    }

    // Walks the chunks and leaves standard input at the first byte of audio, where read() goes on.
    // The format must come before the data, since a pipe cannot be rewound.
    bool read_wav_header() {
        unsigned char head[12];
        if (!read_exact(head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
            std::memcmp(head + 8, "WAVE", 4) != 0) {
            if (error_.empty())
                error_ = "standard input is not a WAV stream (give --raw-rate RATE for raw 16-bit mono PCM)";
            return false;
        }
        bool have_format = false;
        for (;;) {
            unsigned char chunk[8];
            if (!read_exact(chunk, sizeof chunk)) {
                if (error_.empty()) error_ = "the WAV stream ends before its audio";
                return false;
            }
            const uint32_t size = le32(chunk + 4);
            if (std::memcmp(chunk, "data", 4) == 0) {
                if (!have_format) {
                    error_ = "the WAV stream has no format before its audio";
                    return false;
                }
                // Pipes cannot go back to write the length: 0 or the largest size mean "to the end".
                remaining_ = (size == 0 || size >= 0x7FFFFFF0u) ? -1 : static_cast<int64_t>(size);
                return true;
            }
            if (std::memcmp(chunk, "fmt ", 4) == 0) {
                if (size < 16 || size > max_fmt_bytes) {
                    error_ = "the WAV format chunk is malformed";
                    return false;
                }
                unsigned char format[max_fmt_bytes + 1];
                // Chunks are padded to an even length: one of 17 bytes takes 18. Leaving the pad
                // byte unread would shift every later chunk header.
                if (!read_exact(format, size + (size & 1))) {
                    if (error_.empty()) error_ = "the WAV stream ends in its format chunk";
                    return false;
                }
                uint16_t tag = le16(format);
                if (tag == 0xFFFE && size >= 26) tag = le16(format + 24); // the extensible form names its subformat
                channels_ = le16(format + 2);
                // A rate beyond int32_t is capped instead of turning negative, and open() then
                // refuses it.
                rate_ = static_cast<int32_t>(std::min<uint32_t>(le32(format + 4), 0x7FFFFFFF));
                const uint16_t bits = le16(format + 14);
                if (tag != 1 || bits != 16 || channels_ < 1 || channels_ > 32) {
                    error_ = "only 16-bit PCM WAV streams with 1 to 32 channels are supported";
                    return false;
                }
                have_format = true;
                continue;
            }
            // Skip any other chunk (a list of tags, a fact chunk...).
            uint64_t skip = static_cast<uint64_t>(size) + (size & 1);
            unsigned char discard[read_bytes];
            // A pipe cannot seek, so the chunk is read and dropped in blocks. The count is 64-bit
            // because the largest size plus its pad byte overflows 32 bits.
            while (skip > 0) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(skip, sizeof discard));
                if (!read_exact(discard, n)) {
                    if (error_.empty()) error_ = "the WAV stream ends before its audio";
                    return false;
                }
                skip -= n;
            }
        }
    }

    int32_t channels_ = 1;
    int32_t rate_ = engine_rate;
    int64_t remaining_ = -1; // bytes of audio left, -1 when read to the end
    bool done_ = false;
    std::vector<unsigned char> pending_; // bytes of an incomplete frame
    std::vector<int16_t> mono_;
    std::unique_ptr<Resampler> resampler_;
};

// Points at the caller's variable, which must outlive the reads. While it is null, interrupted
// reads are retried.
volatile sig_atomic_t *interrupt_flag = nullptr;

bool StdinSource::interrupted() { return interrupt_flag && *interrupt_flag; }

} // namespace

void set_interrupt_flag(volatile sig_atomic_t *flag) { interrupt_flag = flag; }

std::unique_ptr<AudioSource> open_stdin_source(int32_t raw_rate, std::string &error) {
    auto source = std::make_unique<StdinSource>();
    if (!source->open(raw_rate)) {
        error = source->error();
        return nullptr;
    }
    return source;
}

bool Resampler::accepts(int32_t rate) { return rate == 8000 || (rate >= engine_rate && rate <= 384000); }

// At 32000 Hz step_ is 2, cutoff_ 0.5 and half_width_ 32; at 8000 Hz they are 0.5, 1 and 16.
// position_ starts on the first real sample, just after the silence. Members are initialised in
// the order the class declares them, and later ones here use earlier ones.
Resampler::Resampler(int32_t input_rate)
    : step_(static_cast<double>(input_rate) / engine_rate),
      cutoff_(std::min(1.0, static_cast<double>(engine_rate) / input_rate)),
      half_width_(static_cast<int32_t>(std::ceil(16 / cutoff_))),
      // Silence before the first sample, so that the filter has a past.
      history_(static_cast<size_t>(half_width_), 0.0f), position_(half_width_) {}

void Resampler::push(const int16_t *samples, size_t count, std::vector<int16_t> &out) {
    history_.insert(history_.end(), samples, samples + count);
    inputs_ += static_cast<int64_t>(count);
    filter(out);
}

// Windowed-sinc interpolation; below the input rate the sinc is widened into
// a low-pass at the output's Nyquist rate.
void Resampler::filter(std::vector<int16_t> &out) {
    const double pi = 3.14159265358979323846;
    // An output needs half_width_ inputs on both sides. Without enough later input it waits for
    // the next push or flush, which also keeps `last` inside history_.
    while (position_ + half_width_ < static_cast<double>(history_.size())) {
        const auto first = static_cast<int64_t>(std::ceil(position_ - half_width_));
        const auto last = static_cast<int64_t>(std::floor(position_ + half_width_));
        double sum = 0;
        for (int64_t k = std::max<int64_t>(first, 0); k <= last; ++k) {
            const double t = position_ - static_cast<double>(k);
            const double x = cutoff_ * t;
            const double sinc = x == 0 ? 1.0 : std::sin(pi * x) / (pi * x);
            // A Hann window, 1 at the centre and 0 at half_width_, so the sinc fades out instead
            // of being cut off. The cutoff_ factor in the sum offsets the wider sinc and keeps the
            // level unchanged.
            const double window = 0.5 + 0.5 * std::cos(pi * t / half_width_);
            sum += history_[static_cast<size_t>(k)] * cutoff_ * sinc * window;
        }
        out.push_back(static_cast<int16_t>(std::lround(std::clamp(sum, -32768.0, 32767.0))));
        ++outputs_;
        position_ += step_;
    }
    // Drops inputs no later output reaches and moves position_ by the same whole number, keeping
    // its fraction. At 32000 Hz a first push of 100 samples makes 132 entries and 34 outputs;
    // position_ stops at 100, 68 entries go, and it returns to 32.
    const auto used = static_cast<int64_t>(std::floor(position_)) - half_width_;
    if (used > 0) {
        history_.erase(history_.begin(), history_.begin() + used);
        position_ -= static_cast<double>(used);
    }
}

void Resampler::flush(std::vector<int16_t> &out) {
    // Output n lies at input time n * step: those before the end of the input remain.
    const auto wanted = static_cast<int64_t>(std::ceil(static_cast<double>(inputs_) / step_));
    // Silence stands in for the input after the end, and filter() then runs a little too far. One
    // sample at 8000 Hz wants 2 outputs and gets 4, so 2 are cut; with no input, all are cut.
    history_.insert(history_.end(), static_cast<size_t>(half_width_) + 1, 0.0f);
    const size_t before = out.size();
    filter(out);
    const int64_t extra = outputs_ - wanted;
    if (extra > 0)
        out.resize(before +
                   static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(out.size() - before) - extra)));
    outputs_ = std::min(outputs_, wanted);
}

namespace {

double wav_seconds(const std::vector<uint8_t> &head, uint64_t size) {
    if (head.size() < 12 || std::memcmp(head.data() + 8, "WAVE", 4) != 0) return -1;
    uint32_t rate = 0, block_align = 0;
    for (uint64_t at = 12; at + 8 <= head.size();) {
        const uint8_t *chunk = head.data() + at;
        const uint32_t length = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && at + 24 <= head.size()) {
            rate = le32(chunk + 12);
            block_align = le16(chunk + 20);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (rate == 0 || block_align == 0) return -1;
            // A stream written before its length was known says so with 0 or ~0.
            const uint64_t rest = size - (at + 8);
            // A file cut short counts only the bytes it really has.
            const uint64_t bytes = length == 0 || length == 0xffffffffu ? rest : std::min<uint64_t>(length, rest);
            // 176400 bytes in frames of 4 at 44100 Hz make 1 second; an incomplete last frame is
            // not counted.
            return static_cast<double>(bytes / block_align) / rate;
        }
        at += 8 + static_cast<uint64_t>(length) + (length & 1);
    }
    return -1;
}

double flac_seconds(const std::vector<uint8_t> &head) {
    // STREAMINFO after "fLaC" and its block header: 10 bytes of sizes, then
    // 20 bits rate, 3 bits channels, 5 bits depth, 36 bits total samples.
    if (head.size() < 26 || (head[4] & 0x7f) != 0) return -1;
    const uint8_t *p = head.data() + 18;
    // Bytes 0A C4 and a high half-byte of 4 give 40960 + 3136 + 4 = 44100.
    const uint32_t rate = (static_cast<uint32_t>(p[0]) << 12) | (p[1] << 4) | (p[2] >> 4);
    const uint64_t total = (static_cast<uint64_t>(p[3] & 0x0f) << 32) | (static_cast<uint64_t>(p[4]) << 24) |
                           (static_cast<uint64_t>(p[5]) << 16) | (static_cast<uint64_t>(p[6]) << 8) | p[7];
    // A total of 0 means the encoder did not know the length, so it is reported as unknown.
    return rate && total ? static_cast<double>(total) / rate : -1;
}

double ogg_seconds(const std::vector<uint8_t> &head, const std::vector<uint8_t> &tail) {
    if (head.size() < 28 || tail.size() < 27) return -1;
    uint64_t granule = 0;
    bool found = false;
    // Goes backwards from the last place a 27-byte page header fits, so the first usable match is
    // the latest page.
    for (size_t at = tail.size() - 27 + 1; at-- > 0;) {
        if (std::memcmp(tail.data() + at, "OggS", 4) != 0) continue;
        const uint64_t value = le32(tail.data() + at + 6) | (static_cast<uint64_t>(le32(tail.data() + at + 10)) << 32);
        if (value == ~uint64_t{0}) continue; // no packet ends on this page
        granule = value;
        found = true;
        break;
    }
    if (!found) return -1;
    // The first page holds the identification header right after its segment table.
    const size_t body = 27 + head[26];
    if (body + 12 <= head.size() && std::memcmp(head.data() + body, "OpusHead", 8) == 0) {
        const uint16_t pre_skip = le16(head.data() + body + 10);
        // Opus positions count at 48 kHz whatever the input rate was, and include the pre-skip:
        // 480312 with a pre-skip of 312 is 10 seconds.
        return static_cast<double>(granule > pre_skip ? granule - pre_skip : 0) / 48000;
    }
    if (body + 16 <= head.size() && head[body] == 1 && std::memcmp(head.data() + body + 1, "vorbis", 6) == 0) {
        const uint32_t rate = le32(head.data() + body + 12);
        return rate ? static_cast<double>(granule) / rate : -1;
    }
    return -1;
}

} // namespace

double probe_duration(const std::string &path) {
    constexpr uint64_t window = 64 * 1024;
    // The name is UTF-8 on every system; the console layer opens it as such.
    std::FILE *file = console_open_file(std::filesystem::path(std::u8string(path.begin(), path.end())), "rb");
    if (!file) return -1;
    std::vector<uint8_t> head, tail;
    uint64_t size = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long end = std::ftell(file);
        if (end > 0) {
            size = static_cast<uint64_t>(end);
            head.resize(std::min(window, size));
            tail.resize(std::min(window, size));
            bool ok = std::fseek(file, 0, SEEK_SET) == 0 &&
                      std::fread(head.data(), 1, head.size(), file) == head.size() &&
                      std::fseek(file, static_cast<long>(size - tail.size()), SEEK_SET) == 0 &&
                      std::fread(tail.data(), 1, tail.size(), file) == tail.size();
            // An empty head stands for any failed seek or read, and the size check after fclose
            // turns it into -1.
            if (!ok) head.clear();
        }
    }
    std::fclose(file);
    if (head.size() < 4) return -1;
    double seconds = -1;
    if (std::memcmp(head.data(), "RIFF", 4) == 0)
        seconds = wav_seconds(head, size);
    else if (std::memcmp(head.data(), "fLaC", 4) == 0)
        seconds = flac_seconds(head);
    else if (std::memcmp(head.data(), "OggS", 4) == 0)
        seconds = ogg_seconds(head, tail);
    return std::isfinite(seconds) && seconds >= 0 ? seconds : -1;
}

} // namespace quill_cli
