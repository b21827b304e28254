// Engine creation and teardown: every step that can give up, with its status
// and the message that ends the stack, and no allocation left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nb_quill.h"
#include "platform/nb_alloc.h"
#include "support/error_stack.h"
#include "support/test_model.h"
#include "support/scratch_dir.h"
#include "support/test_system.h"

namespace {

// Checks that engine creation either succeeds or fails with the right status, a given last message
// and no block left allocated. Tests write a model built in memory to a scratch file, whole, cut
// short or with one option changed, and pass its path to create(). That helper runs the init call,
// collects status, error stack and output pointer, and compares the live block count before and
// after. The error stack must be warmed before that first count, or its lasting buffers would look
// like a leak.
std::string temp_path(const std::string &name) { return test_scratch::path("engine_test_" + name); }

struct Attempt {
    nb_status_t status;
    std::vector<std::string> stack;
    bool object_null;
};

// The error stack keeps its buffers once a thread first uses it.
void warm_error_stack() {
    // A call with null arguments is the cheapest way to put an error on the stack; the entries are
    // then taken off so that they do not mix with the next call's.
    nb_quill_process(nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    take_error_stack();
}

Attempt create(const std::string &path, const char *device = "cpu:1", bool diarization = false) {
    warm_error_stack();
    long live = nb_alloc_testing::live_blocks();
    // A marker that is neither null nor a real object. It shows whether init wrote null to the
    // output or returned before touching it.
    nb_quill_t *q = reinterpret_cast<nb_quill_t *>(0x1);
    Attempt a;
    a.status = nb_quill_init(path.c_str(), device, true, diarization, &q);
    a.object_null = q == nullptr;
    a.stack = take_error_stack();
    // Deleted only on success, since after a failure `q` may still hold the marker.
    if (a.status == NB_STATUS_SUCCESS) nb_quill_delete(q);
    EXPECT_EQ(nb_alloc_testing::live_blocks(), live) << path;
    return a;
}

// Takes the bytes by value, so the good model stays whole for the next case. A size beyond the end
// would pad with zeros instead of cutting.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, long size) {
    bytes.resize((size_t)size);
    return bytes;
}

} // namespace

TEST(EngineCreate, GoodModelLoadsAndDeletes) {
    std::string path = temp_path("good.quill");
    ASSERT_TRUE(test_tones::write_file(path, test_tones::build_model()));
    Attempt a = create(path);
    EXPECT_EQ(a.status, NB_STATUS_SUCCESS);
    EXPECT_TRUE(a.stack.empty());
    // Deleting a null engine must be harmless.
    nb_quill_delete(nullptr);
}

TEST(EngineCreate, EachStepGivesUpWithItsStatusAndMessage) {
    test_tones::Layout at;
    const std::vector<uint8_t> good = test_tones::build_model({}, &at);
    auto with = [](auto change) {
        test_tones::Options o;
        change(o);
        return test_tones::build_model(o);
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        nb_status_t status;
        std::string last;
    };
    const std::string missing = temp_path("missing.quill");
    const std::vector<Case> cases = {
        {"empty", {}, NB_STATUS_IO_ERROR, ""},
        {"identity_cut", cut(good, 3), NB_STATUS_IO_ERROR, framed(310, "f7e04ef")},
        {"network_cut", cut(good, at.identity_and_acoustic - 1), NB_STATUS_IO_ERROR, framed(310, "f7e04ef")},
        {"params_cut", cut(good, at.identity_and_acoustic + 3), NB_STATUS_IO_ERROR,
         framed(202, "Failed to read from file.")},
        {"zero_weight_scale", with([](auto &o) { o.weight_scale = 0; }), NB_STATUS_INVALID_ARGUMENT, framed(210)},
        {"negative_penalty", with([](auto &o) { o.blank_penalty = -1; }), NB_STATUS_INVALID_ARGUMENT, framed(210)},
        {"confidence_cut", cut(good, at.decoder_params + 7), NB_STATUS_IO_ERROR, framed(310, "35b36e6")},
        {"language_cut", cut(good, at.confidence + 10), NB_STATUS_IO_ERROR, framed(310, "5c16c4e")},
        {"language_mismatch", with([](auto &o) { o.language_code = "fr"; }), NB_STATUS_INVALID_ARGUMENT,
         framed(104, "Internal languages `en` and `fr` do not match.")},
        {"blob_count_cut", cut(good, at.language + 2), NB_STATUS_IO_ERROR, framed(202, "Failed to read from file.")},
        {"blob_cut", cut(good, at.blob - 1), NB_STATUS_IO_ERROR, framed(310, "3823ba6")},
        {"token_beyond_network", with([](auto &o) { o.spell_quill_with = test_tones::kTokens; }),
         NB_STATUS_INVALID_ARGUMENT, framed(310, "3823ba6")},
    };
    for (const Case &c : cases) {
        std::string path = temp_path(std::string(c.name) + ".quill");
        ASSERT_TRUE(test_tones::write_file(path, c.bytes));
        Attempt a = create(path);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_TRUE(a.object_null) << c.name;
        ASSERT_FALSE(a.stack.empty()) << c.name;
        std::string last = c.last.empty() ? framed(105, path + " file has incorrect format or belongs to a different "
                                                               "platform.")
                                          : c.last;
        EXPECT_EQ(a.stack.back(), last) << c.name;
    }
    // The blob count is bounded by the file, not trusted.
    std::vector<uint8_t> huge = cut(good, at.language);
    for (uint8_t b : {0xF0, 0xFF, 0xFF, 0x7F}) huge.push_back(b);
    std::string path = temp_path("huge_blob.quill");
    ASSERT_TRUE(test_tones::write_file(path, huge));
    Attempt a = create(path);
    EXPECT_EQ(a.status, NB_STATUS_IO_ERROR);
    EXPECT_EQ(a.stack.back(), framed(310, "3823ba6"));
}

TEST(EngineCreate, MissingFileUnknownDeviceAndDiarization) {
    std::string missing = temp_path("does_not_exist.quill");
    Attempt a = create(missing);
    EXPECT_EQ(a.status, NB_STATUS_IO_ERROR);
    EXPECT_EQ(a.stack, (std::vector<std::string>{framed(201, "Failed to open file `" + missing + "`."),
                                                 framed(206, "`" + missing + "` cannot be opened: no such file.")}));

    // A FIFO without a writer would block the open forever; a folder would
    // fail late. Neither is a model file.
    if (test_system::have_fifos) {
        std::string fifo = temp_path("model.fifo");
        std::remove(fifo.c_str());
        ASSERT_TRUE(test_system::make_fifo(fifo));
        a = create(fifo);
        EXPECT_EQ(a.status, NB_STATUS_IO_ERROR);
        EXPECT_EQ(a.stack.back(),
                  framed(206, "`" + fifo + "` cannot be opened: it is not a regular file (a device, FIFO or socket)."));
        std::remove(fifo.c_str());
    }
    // Nor is a device, which reads as empty or waits for input (the console).
    const std::string device = test_system::null_device;
    a = create(device);
    EXPECT_EQ(a.status, NB_STATUS_IO_ERROR);
    EXPECT_EQ(a.stack.back(),
              framed(206, "`" + device + "` cannot be opened: it is not a regular file (a device, FIFO or socket)."));
    std::string folder = temp_path("model.folder");
    std::filesystem::create_directories(folder);
    a = create(folder);
    EXPECT_EQ(a.status, NB_STATUS_IO_ERROR);
    EXPECT_EQ(a.stack.back(), framed(206, "`" + folder + "` cannot be opened: it is a folder."));

    a = create(missing, "tpu");
    EXPECT_NE(a.status, NB_STATUS_SUCCESS);
    EXPECT_FALSE(a.object_null); // given up before the output was touched
    EXPECT_EQ(a.stack.back(), framed(300));

    std::string path = temp_path("no_diarization.quill");
    ASSERT_TRUE(test_tones::write_file(path, test_tones::build_model()));
    a = create(path, "cpu:1", true);
    EXPECT_EQ(a.status, NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(a.stack.back(), framed(530, "The model file `" + path + "` does not support diarization."));
}

TEST(EngineCreate, OutOfMemoryAtEveryAllocation) {
    std::string path = temp_path("sweep.quill");
    ASSERT_TRUE(test_tones::write_file(path, test_tones::build_model()));
    warm_error_stack();
    long n = 1;
    for (;; ++n) {
        // Taken anew in each round, after the warm-up above, so each failed init is checked for
        // its own leaks.
        long live = nb_alloc_testing::live_blocks();
        nb_quill_t *q = nullptr;
        nb_alloc_testing::fail_at(n);
        nb_status_t status = nb_quill_init(path.c_str(), "cpu:1", true, false, &q);
        // Disarmed before the stack is read and the engine deleted, so the forced failure hits
        // nothing but init.
        nb_alloc_testing::fail_at(0);
        take_error_stack();
        if (status == NB_STATUS_SUCCESS) {
            nb_quill_delete(q);
            EXPECT_EQ(nb_alloc_testing::live_blocks(), live);
            break;
        }
        EXPECT_EQ(status, NB_STATUS_OUT_OF_MEMORY) << n;
        EXPECT_EQ(q, nullptr) << n;
        EXPECT_EQ(nb_alloc_testing::live_blocks(), live) << n;
        // Ends the sweep if init never succeeds, however late the failure is placed.
        ASSERT_LT(n, 5000);
    }
    // If the forced failures had no effect, init would succeed at n = 1 and the loop would have
    // tested nothing.
    EXPECT_GT(n, 10);
}
