#include "audio_input.h"

#include <string>

#include <windows.h>

// After windows.h, whose types it uses.
#include <mmsystem.h>

namespace quill_cli {

namespace {

constexpr DWORD engine_rate = 16000;

// The multimedia wave-in API: the default recording device (the wave mapper
// converts its rate and channels to 16 kHz mono for us) fills a ring of
// 50 ms buffers that the driver hands back one by one, each signalling an
// event; read() waits for the oldest, copies it out and queues it again.
// Two seconds of buffers ride out a slow transcription without losing audio.
class MicrophoneSource : public AudioSource {
public:
    ~MicrophoneSource() override {
        if (device_) {
            waveInReset(device_); // stops recording and hands back every queued buffer
            for (WAVEHDR &header : headers_)
                if (header.dwFlags & WHDR_PREPARED) waveInUnprepareHeader(device_, &header, sizeof header);
            waveInClose(device_);
        }
        if (event_) CloseHandle(event_);
    }

    bool open() {
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!event_) {
            error_ = "cannot open the microphone: no event to wait on (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        WAVEFORMATEX format{};
        format.wFormatTag = WAVE_FORMAT_PCM;
        format.nChannels = 1;
        format.nSamplesPerSec = engine_rate;
        format.wBitsPerSample = 16;
        format.nBlockAlign = 2;
        format.nAvgBytesPerSec = engine_rate * 2;
        MMRESULT code =
            waveInOpen(&device_, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(event_), 0, CALLBACK_EVENT);
        if (code != MMSYSERR_NOERROR) {
            device_ = nullptr;
            return fail("cannot open the microphone", code);
        }
        for (int i = 0; i < block_count; ++i) {
            WAVEHDR &header = headers_[i];
            header = WAVEHDR{};
            header.lpData = reinterpret_cast<LPSTR>(buffers_[i]);
            header.dwBufferLength = sizeof buffers_[i];
            if ((code = waveInPrepareHeader(device_, &header, sizeof header)) != MMSYSERR_NOERROR ||
                (code = waveInAddBuffer(device_, &header, sizeof header)) != MMSYSERR_NOERROR)
                return fail("cannot open the microphone", code);
        }
        if ((code = waveInStart(device_)) != MMSYSERR_NOERROR) return fail("cannot start the microphone", code);
        return true;
    }

    bool read(std::vector<int16_t> &out) override {
        WAVEHDR &header = headers_[next_];
        // A device that stops delivering (unplugged, taken away) must not
        // leave the command waiting for ever.
        int waited_ms = 0;
        while (!done(header)) {
            if (waited_ms >= silent_limit_ms) {
                error_ = "the microphone stopped delivering audio";
                return false;
            }
            if (WaitForSingleObject(event_, wait_ms) == WAIT_FAILED) {
                error_ = "cannot read the microphone (error " + std::to_string(GetLastError()) + ")";
                return false;
            }
            waited_ms += wait_ms;
        }
        const size_t samples = header.dwBytesRecorded / sizeof(int16_t);
        out.insert(out.end(), buffers_[next_], buffers_[next_] + (samples < block_samples ? samples : block_samples));
        header.dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
        header.dwBytesRecorded = 0;
        const MMRESULT code = waveInAddBuffer(device_, &header, sizeof header);
        if (code != MMSYSERR_NOERROR) return fail("cannot read the microphone", code);
        next_ = (next_ + 1) % block_count;
        return true;
    }

    // Behind when more than 150 ms of recorded buffers wait to be read.
    bool behind() override {
        int waiting = 0;
        for (int i = 0; i < block_count && done(headers_[(next_ + i) % block_count]); ++i) ++waiting;
        return waiting > behind_blocks;
    }

private:
    static constexpr size_t block_samples = engine_rate / 20;
    static constexpr int block_count = 40;
    static constexpr int behind_blocks = 3;
    static constexpr DWORD wait_ms = 100;
    static constexpr int silent_limit_ms = 5000;

    // The driver sets the flag from its own thread.
    static bool done(const WAVEHDR &header) {
        return (*static_cast<const volatile DWORD *>(&header.dwFlags) & WHDR_DONE) != 0;
    }

    bool fail(const char *what, MMRESULT code) {
        char text[MAXERRORLENGTH] = {};
        error_ = std::string(what) + ": ";
        if (waveInGetErrorTextA(code, text, sizeof text) == MMSYSERR_NOERROR && text[0])
            error_ += text;
        else
            error_ += "error " + std::to_string(code);
        return false;
    }

    HWAVEIN device_ = nullptr;
    HANDLE event_ = nullptr;
    WAVEHDR headers_[block_count] = {};
    int16_t buffers_[block_count][block_samples] = {};
    int next_ = 0;
};

} // namespace

std::unique_ptr<AudioSource> open_microphone_source(const std::string &, std::string &error) {
    auto source = std::make_unique<MicrophoneSource>();
    if (!source->open()) {
        error = source->error();
        return nullptr;
    }
    return source;
}

} // namespace quill_cli
