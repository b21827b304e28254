// Several engines used at once from several threads, the way a server would:
// each thread owns one engine (on contexts with and without worker threads,
// with and without diarization) and transcribes again and again, while its
// failing calls must leave their messages on that thread's stack alone.
// Built into the ThreadSanitizer run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nb_quill.h"
#include "support/error_stack.h"
#include "support/scratch_dir.h"
#include "support/test_model.h"

namespace {

// Owns copies of everything the C API returned, so a result can be kept and compared after the
// library's buffers are freed. The defaulted comparison covers every field and compares the floats
// exactly, with no tolerance: a parallel run has to reproduce the same times and confidences as
// the run alone.
struct Transcript {
    nb_status_t status = NB_STATUS_SUCCESS;
    std::string text;
    std::vector<std::string> words;
    std::vector<int32_t> tags;
    std::vector<float> times;
    bool operator==(const Transcript &) const = default;
};

// Turns the raw outputs of a call into a Transcript and releases them. After a failure only the
// status is kept, and neither pointer is read or freed.
Transcript collect(nb_status_t status, char *text, int32_t count, nb_quill_word_t *words) {
    Transcript t;
    t.status = status;
    if (status != NB_STATUS_SUCCESS) return t;
    t.text = text;
    for (int32_t i = 0; i < count; ++i) {
        t.words.emplace_back(words[i].word);
        t.tags.push_back(words[i].speaker_tag);
        // Three floats go in for each word, so word i occupies times[3 * i] to times[3 * i + 2].
        t.times.push_back(words[i].start_sec);
        t.times.push_back(words[i].end_sec);
        t.times.push_back(words[i].confidence);
    }
    nb_quill_transcript_delete(text);
    nb_quill_words_delete(words);
    return t;
}

Transcript process(nb_quill_t *q, const std::vector<int16_t> &pcm) {
    char *text = nullptr;
    int32_t count = 0;
    nb_quill_word_t *words = nullptr;
    nb_status_t status = nb_quill_process(q, pcm.data(), (int32_t)pcm.size(), &text, &count, &words);
    return collect(status, text, count, words);
}

Transcript process_file(nb_quill_t *q, const std::string &path) {
    char *text = nullptr;
    int32_t count = 0;
    nb_quill_word_t *words = nullptr;
    nb_status_t status = nb_quill_process_file(q, path.c_str(), &text, &count, &words);
    return collect(status, text, count, words);
}

// What one transcribing thread works with. The initializers in the test set the first three
// members and leave wav empty; the setup loop fills in the rest before any thread starts, and the
// threads then only read the job. The engine is a plain pointer that the test deletes itself.
struct Job {
    const char *device;
    bool diarization;
    std::vector<std::string> words;
    std::string wav;
    nb_quill_t *engine = nullptr;
    Transcript from_pcm, from_file; // the single-threaded results
};

TEST(ConcurrentEngines, TranscribeInParallelLikeAlone) {
    test_tones::Options options;
    // One model file serves all jobs, and the first of them asks for diarization.
    options.diarization = true;
    const std::string model = test_scratch::path("concurrent.quill");
    ASSERT_TRUE(test_tones::write_file(model, test_tones::build_model(options)));

    std::vector<Job> jobs = {
        {"cpu:2", true, {"hello", "hello", "hello", "world", "world", "world"}, {}},
        {"cpu:1", false, {"hello", "world", "quill", "tone"}, {}},
        {"cpu:2", false, {"tone", "world", "hello"}, {}},
    };
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job &job = jobs[i];
        ASSERT_EQ(nb_quill_init(model.c_str(), job.device, true, job.diarization, &job.engine), NB_STATUS_SUCCESS)
            << testing::PrintToString(take_error_stack());
        job.wav = test_scratch::path("concurrent_" + std::to_string(i) + ".wav");
        ASSERT_TRUE(test_tones::write_file(job.wav, test_tones::wav_bytes(test_tones::speak(job.words))));
        // The reference results are made one after another, before any thread exists. Checking
        // them against the spoken words keeps a wrong result from becoming the standard for the
        // parallel rounds.
        job.from_pcm = process(job.engine, test_tones::speak(job.words));
        job.from_file = process_file(job.engine, job.wav);
        ASSERT_EQ(job.from_pcm.status, NB_STATUS_SUCCESS);
        ASSERT_EQ(job.from_pcm.words, job.words);
        ASSERT_EQ(job.from_file, job.from_pcm);
    }

    constexpr int kRounds = 3;
    // One count for each job plus one for the listing thread: 4 with the three jobs above.
    std::atomic<int> waiting{static_cast<int>(jobs.size()) + 1};
    // Each thread takes one off and then yields until the count is 0, so the last to arrive
    // releases them all. The starting count must match the number of threads: one too many and
    // they would spin forever.
    auto start_together = [&waiting] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
    };
    // One list per thread, the last for the listing thread. No lock is needed, because the outer
    // vector is not resized while threads run and the main thread reads it only after joining
    // them.
    std::vector<std::vector<std::string>> faults(jobs.size() + 1);
    auto run = [&](size_t i) {
        Job &job = jobs[i];
        std::vector<std::string> &fault = faults[i];
        // Synthesized before the common start, so that the rounds consist of API calls and not of
        // preparing input.
        const std::vector<int16_t> pcm = test_tones::speak(job.words);
        start_together();
        for (int round = 0; round < kRounds; ++round) {
            if (process(job.engine, pcm) != job.from_pcm) fault.push_back("pcm result differs");
            if (process_file(job.engine, job.wav) != job.from_file) fault.push_back("file result differs");
            // A call that succeeded pushed nothing: no message of another thread shows here.
            if (!take_error_stack().empty()) fault.push_back("messages after a success");
            // Three failing calls follow with no look at the stack in between. Since only the
            // message of the third is expected, each call has to discard what the previous one
            // left.
            char *text = nullptr;
            int32_t count = 0;
            nb_quill_word_t *words = nullptr;
            if (nb_quill_process(job.engine, nullptr, 512, &text, &count, &words) != NB_STATUS_INVALID_ARGUMENT)
                fault.push_back("null pcm accepted");
            // No file is created under this name, so the call fails while handling the file, not
            // on its arguments.
            const std::string path = job.wav + ".missing";
            nb_quill_process_file(job.engine, path.c_str(), &text, &count, &words);
            nb_quill_process_file(nullptr, path.c_str(), &text, &count, &words);
            // Only this thread's last failure, nothing of the others'.
            if (take_error_stack() != std::vector<std::string>{framed(100, "Argument `object` is NULL.")})
                fault.push_back("foreign or stale messages");
        }
    };
    // Device listing and creation failures race with the transcriptions.
    auto other = [&] {
        std::vector<std::string> &fault = faults.back();
        start_together();
        // Six rounds against the three of the transcribing threads.
        for (int round = 0; round < 2 * kRounds; ++round) {
            char **devices = nullptr;
            int32_t count = 0;
            if (nb_quill_list_hardware_devices(&devices, &count) != NB_STATUS_SUCCESS || count < 1)
                fault.push_back("listing failed");
            nb_quill_free_hardware_devices(devices, count);
            nb_quill_t *q = nullptr;
            // The device string is meant to be rejected. Should an engine be created after all, it
            // is deleted to avoid a leak, and the stack check below decides whether the round
            // counts as a fault.
            if (nb_quill_init(model.c_str(), "cpu:99x", false, false, &q) == NB_STATUS_SUCCESS) nb_quill_delete(q);
            const std::vector<std::string> stack = take_error_stack();
            // Only the last entry is compared; more detailed messages may stand before it.
            if (stack.empty() || stack.back() != framed(300)) fault.push_back("creation messages lost");
        }
    };
    std::vector<std::thread> threads;
    // The threads use the locals of this test by reference, so they must all be joined before it
    // returns. The index is passed by value, since i changes as the loop goes on.
    for (size_t i = 0; i < jobs.size(); ++i) threads.emplace_back(run, i);
    threads.emplace_back(other);
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < faults.size(); ++i)
        EXPECT_TRUE(faults[i].empty()) << i << ": " << testing::PrintToString(faults[i]);
    // Engines may go only now, after the joins, when no thread can still be inside one.
    for (Job &job : jobs) nb_quill_delete(job.engine);
}

} // namespace
