/*
 * Checks reading and writing of network records against files built from small test networks. A
 * test fills a network_data, has the model writer turn it into bytes and reads these through
 * nb_record_read; it then compares fields, writes the record back, or damages the input beforehand
 * and expects a given status. The acoustic reader takes the name and version check as its
 * environment, while the embedding, linear and normaliser readers take the device. Leak scopes
 * surround many of the reads, so a record has to be released before its scope closes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "error/nb_error.h"
#include "model/model_bytes.h"
#include "model/nb_model_writer.h"
#include "model/nb_network_record.h"
#include "model/tiny_models.h"
#include "support/error_stack.h"

namespace {

// Opens a CPU context and holds the identity that acoustic files are checked against. The read
// helpers return the status instead of asserting it, because the same calls serve the success and
// the failure tests.
class ModelNetworkRecord : public ::testing::Test {
protected:
    void SetUp() override {
        // The error stack keeps a spare array after its first fetch; make it
        // exist before counting live blocks.
        nb_error_push(&nb_error_nested);
        take_error_stack();
        ASSERT_EQ(nb_device_open("cpu:1", "cpu:1", &ctx), NB_STATUS_SUCCESS);
        check = {ctx, "quill", "3.0.0"};
    }
    void TearDown() override { nb_device_release(ctx); }

    // The position is taken before the file closes and tells how far the reader got. The record is
    // used after fclose, so it must not depend on the open file.
    nb_status_t read_acoustic(const bytes_t &bytes, nb_acoustic_record_t **out, long *consumed = nullptr) {
        FILE *file = file_with(bytes);
        void *record = nullptr;
        nb_status_t status = nb_record_read(&nb_acoustic_record_ops, &check, false, file, &record);
        if (consumed) *consumed = ftell(file);
        fclose(file);
        *out = static_cast<nb_acoustic_record_t *>(record);
        return status;
    }

    nb_status_t read_embedding(const bytes_t &bytes, nb_embedding_record_t **out) {
        FILE *file = file_with(bytes);
        void *record = nullptr;
        nb_status_t status = nb_record_read(&nb_embedding_record_ops, ctx, false, file, &record);
        fclose(file);
        *out = static_cast<nb_embedding_record_t *>(record);
        return status;
    }

    nb_device_t *ctx = nullptr;
    nb_model_check_t check = {};
};

// The defaults match the fixture's check; a test passes another name or version to get a file that
// is refused for its identity.
bytes_t acoustic_file(network_data &net, const char *name = "quill", const char *version = "3.0.0") {
    return written_by([&](FILE *f) {
        nb_model_write_identity(f, name, version);
        nb_acoustic_view_t view = net.acoustic();
        nb_model_write_acoustic(f, &view);
    });
}

// No name and version are written in front here. The two parameters are passed in so that a test
// can also write pairs the reader has to refuse.
bytes_t embedding_file(network_data &net, int32_t param_a, int32_t param_b) {
    return written_by([&](FILE *f) {
        nb_embedding_view_t view = net.embedding(param_a, param_b);
        nb_model_write_embedding(f, &view);
    });
}

// Reads t->data directly, which suits the CPU context used here. The size is in bytes, so the 80
// bytes of a normaliser offset tensor give 40 values of int16_t.
template <typename T> std::vector<T> tensor_values(const nb_tensor_t *t) {
    const T *p = static_cast<const T *>(t->data);
    return std::vector<T>(p, p + t->size / sizeof(T));
}

// The null check is fatal because the lines after it dereference the record, but it leaves just
// this helper and the calling test goes on. Flags are compared for equality, so a further flag
// beside NB_TENSOR_EXTERNAL fails as well.
void expect_linear(const nb_linear_record_t *record, const linear_data &data) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->in_features, data.in);
    EXPECT_EQ(record->out_features, data.out);
    EXPECT_EQ(record->weights->flags, NB_TENSOR_EXTERNAL);
    EXPECT_EQ(tensor_values<int8_t>(record->weights), data.weights);
    EXPECT_EQ(tensor_values<int8_t>(record->bias), data.bias);
}

// The record array comes without a length: layers.size() entries are read, so the record must hold
// at least that many.
void expect_layers(nb_recurrent_record_t *const *records, const std::vector<layer_data> &layers) {
    for (size_t i = 0; i < layers.size(); ++i) {
        expect_linear(records[i]->input, layers[i].input);
        expect_linear(records[i]->recurrent, layers[i].recurrent);
    }
}

TEST_F(ModelNetworkRecord, AcousticRoundTripsByteForByte) {
    for (bool with_normaliser : {true, false}) {
        SCOPED_TRACE(with_normaliser);
        // Declared before the record and destroyed at the end of the pass, after the release
        // below, so each variant is checked for leaks by itself.
        no_leak_scope scope;
        network_data net({3, 2}, 5, with_normaliser);
        bytes_t bytes = acoustic_file(net);
        bytes.push_back(0x5A); // the decoder parameters would start here
        nb_acoustic_record_t *record = nullptr;
        long consumed = 0;
        ASSERT_EQ(read_acoustic(bytes, &record, &consumed), NB_STATUS_SUCCESS);
        // The reader must stop right behind the 3-byte language code and leave the extra byte for
        // whoever reads on from the same file.
        EXPECT_EQ(consumed, long(bytes.size() - 1));
        EXPECT_EQ(record->reserved, 0xC0FFEE01u);
        EXPECT_EQ(record->num_layers, 2);
        EXPECT_STREQ(record->version, "3.0.0");
        EXPECT_EQ(std::string(record->language, 3), std::string("en\0", 3));
        if (with_normaliser) {
            ASSERT_NE(record->normaliser, nullptr);
            EXPECT_EQ(record->normaliser->count, 40);
            EXPECT_EQ(tensor_values<int16_t>(record->normaliser->offset), net.normaliser.offset);
            EXPECT_EQ(tensor_values<int16_t>(record->normaliser->scale), net.normaliser.scale);
        } else {
            EXPECT_EQ(record->normaliser, nullptr);
        }
        expect_layers(record->forward, net.forward);
        expect_layers(record->backward, net.backward);
        expect_linear(record->output, net.output);

        // The expected bytes come from the model writer and these from the record writer, so
        // equality ties the two formats together. The lambda returns void, which ASSERT_EQ needs.
        bytes_t again = written_by([&](FILE *f) {
            ASSERT_EQ(nb_record_write(&nb_acoustic_record_ops, &check, f, record), NB_STATUS_SUCCESS);
        });
        // Drops the extra byte again, which is not part of the record and so is not written back.
        bytes.pop_back();
        EXPECT_EQ(again, bytes);
        nb_acoustic_record_release(ctx, record);
    }
}

TEST_F(ModelNetworkRecord, EmbeddingRoundTripsByteForByte) {
    no_leak_scope scope;
    network_data net({4}, 6);
    bytes_t bytes = embedding_file(net, 50, 10);
    nb_embedding_record_t *record = nullptr;
    ASSERT_EQ(read_embedding(bytes, &record), NB_STATUS_SUCCESS);
    EXPECT_EQ(record->num_layers, 1);
    // The two values differ, so a reader that swapped the fields would be noticed.
    EXPECT_EQ(record->param_a, 50);
    EXPECT_EQ(record->param_b, 10);
    EXPECT_EQ(tensor_values<int16_t>(record->normaliser->scale), net.normaliser.scale);
    expect_layers(record->forward, net.forward);
    expect_layers(record->backward, net.backward);
    expect_linear(record->output, net.output);
    bytes_t again = written_by(
        [&](FILE *f) { ASSERT_EQ(nb_record_write(&nb_embedding_record_ops, ctx, f, record), NB_STATUS_SUCCESS); });
    EXPECT_EQ(again, bytes);
    nb_embedding_record_release(ctx, record);
}

// Linear layers and normalisers also read from a body in memory (framed with
// type 0, version 0) and write through their buffer form.
TEST_F(ModelNetworkRecord, LinearAndNormaliserRoundTripThroughMemory) {
    no_leak_scope scope;
    linear_data layer = make_linear(7, 3, 4);
    normaliser_data norm = make_normaliser(5);
    nb_linear_view_t layer_view = layer.view();
    nb_normaliser_view_t norm_view = norm.view();
    bytes_t body_l = written_by([&](FILE *f) { nb_model_write_linear(f, &layer_view); });
    bytes_t body_n = written_by([&](FILE *f) { nb_model_write_normaliser(f, &norm_view); });
    // Two 4-byte widths, then 3 biases and 7 x 3 weights of one byte each, make 32 bytes. The
    // normaliser has a 4-byte count, then 5 offsets and 5 scales of two bytes each, 24 in total.
    EXPECT_EQ(body_l.size(), size_t(8 + 3 + 21));
    EXPECT_EQ(body_n.size(), size_t(4 + 20));
    for (auto [ops, body] : {std::pair{&nb_linear_record_ops, body_l}, std::pair{&nb_normaliser_record_ops, body_n}}) {
        bytes_t framed_bytes;
        // The size field counts the 16 header bytes too: 4 for itself, 8 for the type and 4 for
        // the version. The 32-byte linear body is thus framed as 48. Passing true to
        // nb_record_read makes it expect this frame.
        put_u32(framed_bytes, uint32_t(16 + body.size()));
        put_u64(framed_bytes, 0);
        put_u32(framed_bytes, 0);
        framed_bytes.insert(framed_bytes.end(), body.begin(), body.end());
        FILE *file = file_with(framed_bytes);
        void *record = nullptr;
        ASSERT_EQ(nb_record_read(ops, ctx, true, file, &record), NB_STATUS_SUCCESS);
        fclose(file);
        // Written without a frame, so the result is compared with the bare body and not with
        // framed_bytes.
        bytes_t again = written_by([&](FILE *f) { ASSERT_EQ(nb_record_write(ops, ctx, f, record), 0); });
        EXPECT_EQ(again, body);
        // The address of the operations table tells which record type the void pointer holds.
        if (ops == &nb_linear_record_ops) {
            expect_linear(static_cast<nb_linear_record_t *>(record), layer);
            nb_linear_record_release(ctx, static_cast<nb_linear_record_t *>(record));
        } else {
            nb_normaliser_record_release(ctx, static_cast<nb_normaliser_record_t *>(record));
        }
    }
}

TEST_F(ModelNetworkRecord, FileIdentityIsChecked) {
    network_data net({2}, 3);
    struct identity_case {
        const char *name, *version;
        size_t cut; // 0: whole file
        nb_status_t status;
        std::vector<std::string> messages;
    };
    // The two cuts fall inside the identity, which takes five bytes for the name and five for the
    // version: 4 bytes end within the name and 9 within the version. A short file gives an I/O
    // error with no message, while a wrong identity gives a message naming its cause.
    const std::vector<identity_case> cases = {
        {"quilt",
         "3.0.0",
         0,
         NB_STATUS_INVALID_ARGUMENT,
         {framed(105, "Model (.nb) file has incorrect format or belongs to a different platform.")}},
        {"quill",
         "3.0.1",
         0,
         NB_STATUS_INVALID_ARGUMENT,
         {framed(106, "Model (.nb) file belongs to a different version of the library. File is `3.0.1` while "
                      "library is `3.0.0`.")}},
        {"quill", "3.0.0", 4, NB_STATUS_IO_ERROR, {}},
        {"quill", "3.0.0", 9, NB_STATUS_IO_ERROR, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.version + " cut " + std::to_string(c.cut));
        bytes_t bytes = acoustic_file(net, c.name, c.version);
        if (c.cut) bytes.resize(c.cut);
        nb_error_begin_call();
        {
            // Closes before the messages are fetched, so the read is measured and not what the
            // fetch may allocate.
            no_leak_scope scope;
            nb_acoustic_record_t *record = nullptr;
            EXPECT_EQ(read_acoustic(bytes, &record), c.status);
            EXPECT_EQ(record, nullptr);
        }
        EXPECT_EQ(take_error_stack(), c.messages);
    }
}

// Every prefix of a valid file is a short read, wherever it stops: inside the
// identity, a count, a normaliser, any layer's weights or the language code.
TEST_F(ModelNetworkRecord, EveryTruncationIsAShortRead) {
    network_data net({2}, 3);
    bytes_t bytes = acoustic_file(net);
    no_leak_scope scope;
    // Starts at the empty file and stops one byte short of the whole. With one layer of width 2
    // and 3 outputs, the output layer begins at byte 1223 and takes 17, and the language code
    // takes 3, so 1243 prefixes are read.
    for (size_t length = 0; length < bytes.size(); ++length) {
        nb_acoustic_record_t *record = nullptr;
        ASSERT_EQ(read_acoustic(bytes_t(bytes.begin(), bytes.begin() + long(length)), &record), NB_STATUS_IO_ERROR)
            << "cut at " << length << " of " << bytes.size();
    }
    network_data speaker({2}, 4);
    bytes_t embedding = embedding_file(speaker, 8, 2);
    for (size_t length = 0; length < embedding.size(); ++length) {
        nb_embedding_record_t *record = nullptr;
        ASSERT_EQ(read_embedding(bytes_t(embedding.begin(), embedding.begin() + long(length)), &record),
                  NB_STATUS_IO_ERROR)
            << "cut at " << length;
    }
}

TEST_F(ModelNetworkRecord, CutInsideTheLastLayersWeightsIsAShortRead) {
    network_data net({3, 2}, 4);
    // With 2 inputs and 4 outputs the last layer has 8 weights. Taking off 3 + 4 = 7 bytes leaves
    // half of them, so the read fails after the recurrent layers of both directions have been
    // read.
    bytes_t bytes = acoustic_file(net);
    // The output layer's weights and the language code end the file.
    bytes.resize(bytes.size() - 3 - size_t(net.output.in * net.output.out) / 2);
    nb_error_begin_call();
    nb_acoustic_record_t *record = nullptr;
    EXPECT_EQ(read_acoustic(bytes, &record), NB_STATUS_IO_ERROR);
    auto messages = take_error_stack();
    EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : messages[0]);
}

// Field offsets of the one-layer acoustic file written by acoustic_file().
struct acoustic_layout {
    // The identity takes 10 bytes and 4 more precede the layer count at 14. The flag at 18 is a
    // single byte, which puts the normaliser count at the odd offset 19; set_u32 patches byte by
    // byte and needs no alignment.
    size_t layers = 10 + 4, normaliser_flag = 10 + 8, normaliser_count = 10 + 9;
    size_t forward0;   // the input linear record of forward layer 0
    size_t recurrent0; // its recurrent linear record
    size_t backward0;
    size_t output;
    explicit acoustic_layout(const network_data &net) {
        // The count is followed by 40 offsets and 40 scales of two bytes. A linear record is two
        // 4-byte widths, one bias per output and in x out weights. For hidden width 2, forward0 =
        // 183, recurrent0 = 183 + 8 + 6 x 81 = 677, a layer takes 520 bytes, backward0 = 703 and
        // output = 1223.
        forward0 = normaliser_count + 4 + 4 * 40;
        recurrent0 = forward0 + 8 + net.forward[0].input.out * (1 + net.forward[0].input.in);
        size_t layer_size =
            recurrent0 - forward0 + 8 + size_t(net.forward[0].recurrent.out) * (1 + net.forward[0].recurrent.in);
        backward0 = forward0 + layer_size;
        output = backward0 + layer_size;
    }
};

TEST_F(ModelNetworkRecord, RejectsCorruptCountsAndWidths) {
    network_data net({2}, 3);
    const bytes_t good = acoustic_file(net);
    acoustic_layout at(net);
    struct corruption {
        const char *name;
        size_t offset;
        uint32_t value;
        nb_status_t status;
    };
    // Counts that are zero, negative or too large for the size arithmetic are invalid arguments;
    // amounts that are possible but not in the file are I/O errors. With 80 inputs, 0x00100000
    // outputs ask for 83,886,080 weights, which are merely missing, while 0x7FFFFFFF inputs by 6
    // outputs exceed 32 bits.
    const std::vector<corruption> cases = {
        {"no layers", at.layers, 0, NB_STATUS_INVALID_ARGUMENT},
        {"negative layers", at.layers, 0xFFFFFFFFu, NB_STATUS_INVALID_ARGUMENT},
        {"more layers than the file holds", at.layers, 0x7FFFFFFFu, NB_STATUS_IO_ERROR},
        {"normaliser count 0", at.normaliser_count, 0, NB_STATUS_INVALID_ARGUMENT},
        {"normaliser count beyond the file", at.normaliser_count, 0x10000000u, NB_STATUS_IO_ERROR},
        {"normaliser count overflowing", at.normaliser_count, 0x7FFFFFFFu, NB_STATUS_INVALID_ARGUMENT},
        {"in_features 0", at.forward0, 0, NB_STATUS_INVALID_ARGUMENT},
        {"out_features 0", at.forward0 + 4, 0, NB_STATUS_INVALID_ARGUMENT},
        {"out_features negative", at.forward0 + 4, 0x80000000u, NB_STATUS_INVALID_ARGUMENT},
        {"weights beyond the file", at.forward0 + 4, 0x00100000u, NB_STATUS_IO_ERROR},
        {"weights beyond 32 bits", at.forward0, 0x7FFFFFFFu, NB_STATUS_INVALID_ARGUMENT},
        {"recurrent out_features 0", at.recurrent0 + 4, 0, NB_STATUS_INVALID_ARGUMENT},
        {"output in_features 0", at.output, 0, NB_STATUS_INVALID_ARGUMENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        no_leak_scope scope;
        // A fresh copy for each case, so one patch does not carry over into the next.
        bytes_t bad = good;
        set_u32(bad, c.offset, c.value);
        nb_acoustic_record_t *record = nullptr;
        EXPECT_EQ(read_acoustic(bad, &record), c.status);
        EXPECT_EQ(record, nullptr);
    }
}

// Networks whose records are each well formed but do not fit together.
TEST_F(ModelNetworkRecord, RejectsWidthsThatDoNotChain) {
    struct mismatch {
        const char *name;
        // Changes the network before it is written, so the counts in the file still agree with the
        // data behind them and the widths alone are at odds. A plain function pointer is enough,
        // as the lambdas below capture nothing.
        void (*spoil)(network_data &);
    };
    // The base network has widths 3 and 2: layer 0 takes 80 values, two hops of 40, into 3 x 3 = 9
    // gate rows, layer 1 takes 3 into 6, and the output layer takes 2. So 7 rows cannot be three
    // gates of width 3, and a second layer taking 4 does not follow a first of width 3.
    const std::vector<mismatch> cases = {
        {"input gates not 3H", [](network_data &n) { n.forward[0].input = make_linear(80, 7, 1); }},
        {"recurrent gates not 3H", [](network_data &n) { n.backward[1].recurrent = make_linear(2, 9, 1); }},
        {"layer 0 not two hops", [](network_data &n) { n.forward[0].input = make_linear(81, 9, 1); }},
        {"layer 1 not the hidden width", [](network_data &n) { n.backward[1] = make_layer(4, 2, 5); }},
        {"directions of different widths", [](network_data &n) { n.backward[1] = make_layer(3, 4, 5); }},
        {"output not the last hidden width", [](network_data &n) { n.output = make_linear(3, 5, 2); }},
        {"normaliser not one hop", [](network_data &n) { n.normaliser = make_normaliser(80); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        no_leak_scope scope;
        network_data net({3, 2}, 5);
        c.spoil(net);
        nb_acoustic_record_t *record = nullptr;
        EXPECT_EQ(read_acoustic(acoustic_file(net), &record), NB_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(record, nullptr);
    }
}

TEST_F(ModelNetworkRecord, EmbeddingParametersAreChecked) {
    network_data net({2}, 3);
    struct params_case {
        int32_t a, b;
        nb_status_t status;
    };
    // The accepted pairs satisfy 1 <= b <= a: 5/6 breaks the upper bound, 0/0, 5/0 and 5/-1 the
    // lower one, and 5/5 and 1/1 sit on the limits.
    for (auto c : {params_case{5, 6, NB_STATUS_INVALID_ARGUMENT}, params_case{0, 0, NB_STATUS_INVALID_ARGUMENT},
                   params_case{5, 0, NB_STATUS_INVALID_ARGUMENT}, params_case{5, -1, NB_STATUS_INVALID_ARGUMENT},
                   params_case{5, 5, NB_STATUS_SUCCESS}, params_case{1, 1, NB_STATUS_SUCCESS}}) {
        SCOPED_TRACE(std::to_string(c.a) + "/" + std::to_string(c.b));
        no_leak_scope scope;
        nb_embedding_record_t *record = nullptr;
        EXPECT_EQ(read_embedding(embedding_file(net, c.a, c.b), &record), c.status);
        nb_embedding_record_release(ctx, record);
    }
}

TEST_F(ModelNetworkRecord, EveryAllocationFailureIsReportedWithoutLeak) {
    network_data net({3, 2}, 4);
    bytes_t bytes = acoustic_file(net);
    // Each pass fails one allocation, counted from 1, and the next pass fails the one after it.
    // The loop ends when n is past the last allocation, since the read then succeeds.
    long n = 1;
    for (;; ++n) {
        no_leak_scope scope;
        nb_acoustic_record_t *record = nullptr;
        nb_alloc_testing::fail_at(n);
        nb_status_t status = read_acoustic(bytes, &record);
        // Switched off before the status is looked at, so that the release and the checks below
        // are not hit by a pending failure.
        nb_alloc_testing::fail_at(0);
        // If no failure were injected, the very first read would end up here with n at 1, which
        // the lower bound after the loop catches.
        if (status == NB_STATUS_SUCCESS) {
            nb_acoustic_record_release(ctx, record);
            break;
        }
        ASSERT_EQ(status, NB_STATUS_OUT_OF_MEMORY) << "allocation " << n;
        EXPECT_EQ(record, nullptr);
    }
    // record, name, version, normaliser (3), 2 x 2 layers (3 each + 2 x 3 tensors), arrays, output (3)
    EXPECT_GT(n, 30);
}

} // namespace
