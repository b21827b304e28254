/*
 * Checks how the language record is framed, written and read back. A fixture builds a record in
 * memory, the writer turns it into bytes, and tests patch or cut those bytes before handing them
 * to the reader through a temporary file. The framing is a 16-byte header of size, type and
 * version, where the size counts the header too. Bad input must give a status, leave no record and
 * leak nothing, even when an allocation fails midway. The closing tests use made-up record types
 * to check the container code itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/nb_error.h"
#include "model/nb_language.h"
#include "model/nb_model_writer.h"
#include "model/nb_record.h"
#include "model/model_bytes.h"
#include "support/error_stack.h"

namespace {

// Holds the strings of a language record built in a test.
struct language_fixture {
    // The strings own the characters; the pointer vectors and the two structs refer into them.
    // Copying a fixture would leave the copy's structs pointing into the original, and changing a
    // string after construction can leave a stale pointer in its list.
    std::vector<std::string> a, b, ends, marks;
    std::vector<char *> a_ptr, b_ptr, ends_ptr, marks_ptr;
    std::string text = "English (test)";
    nb_quill_punctuation_t punctuation = {};
    nb_quill_language_t language = {};

    // Returns a view, not a copy: it stays valid while both vectors live and are not resized. It
    // takes the strings by non-const reference because the list needs writable char pointers.
    static nb_string_list_t list(std::vector<std::string> &strings, std::vector<char *> &pointers) {
        pointers.clear();
        for (auto &s : strings) pointers.push_back(s.data());
        return {int32_t(pointers.size()), pointers.data()};
    }

    language_fixture(bool with_a, bool with_punctuation) {
        // The empty string in the middle checks that a lone terminator is kept as an entry and not
        // taken as the end of the list.
        a = {"alpha", "", "beta"};
        b = {"x"};
        ends = {".", "?", "!"};
        marks = {",", ".", "?"};
        // Three bytes, so that the terminator of the code is stored as well.
        memcpy(language.code, "en", 3);
        language.text = text.data();
        if (with_a) {
            language.has_word_list_a = 1;
            language.word_list_a = list(a, a_ptr);
        }
        if (with_punctuation) {
            punctuation.word_list_b = list(b, b_ptr);
            // A negative value shows that the sign survives the round trip.
            punctuation.value = -7;
            punctuation.sentence_end = list(ends, ends_ptr);
            punctuation.punctuation = list(marks, marks_ptr);
            punctuation.flag = 1;
            punctuation.spaces_between_words = 1;
            language.punctuation = &punctuation;
        }
    }
};

std::vector<std::string> strings_of(const nb_string_list_t &list) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.count; ++i) out.emplace_back(list.strings[i]);
    return out;
}

nb_status_t read_language(FILE *file, nb_quill_language_t **out) {
    // Starts as null so that a reader which fails without touching its output still gives the
    // caller null.
    void *record = nullptr;
    nb_status_t status = nb_record_read(&nb_language_record_ops, nullptr, true, file, &record);
    *out = static_cast<nb_quill_language_t *>(record);
    return status;
}

TEST(ModelLanguageRecord, RoundTripsEveryPart) {
    // Bit 0 selects list A and bit 1 the punctuation, so 0 to 3 cover neither, list A alone,
    // punctuation alone and both.
    for (int variant = 0; variant < 4; ++variant) {
        // Declared before the fixture, so it is destroyed after it, once the record read below has
        // been released.
        no_leak_scope scope;
        language_fixture fixture(variant & 1, variant & 2);
        bytes_t bytes = written_by([&](FILE *f) { ASSERT_EQ(nb_model_write_language(f, &fixture.language), 0); });
        int32_t body = nb_language_record_ops.size(nullptr, &fixture.language);
        ASSERT_EQ(bytes.size(), size_t(16 + body));
        // The code takes 3 bytes, the 14-character text 15 with its terminator, and the two flags
        // 2, which makes 20. List A adds a 4-byte count and 6 + 1 + 5 bytes of strings, 16 in all.
        // Punctuation adds 18 fixed bytes, 12 of them for three counts, and 2 + 6 + 6 of strings,
        // 32 in all. Variant 3 is therefore 68 bytes, or 84 with the header.
        int32_t expected = 3 + int32_t(fixture.text.size()) + 1 + 2 + ((variant & 1) ? 4 + 6 + 1 + 5 : 0) +
                           ((variant & 2) ? 18 + 2 + 6 + 6 : 0);
        EXPECT_EQ(body, expected);

        bytes.push_back(0xAB); // the next section must start right after the record
        FILE *file = file_with(bytes);
        nb_quill_language_t *language = nullptr;
        ASSERT_EQ(read_language(file, &language), NB_STATUS_SUCCESS);
        // The position must be that of the 0xAB byte: the reader took the whole record and nothing
        // beyond it.
        EXPECT_EQ(ftell(file), long(bytes.size() - 1));
        fclose(file);
        EXPECT_STREQ(language->code, "en");
        EXPECT_EQ(language->text, fixture.text);
        EXPECT_EQ(language->has_word_list_a, (variant & 1) ? 1 : 0);
        if (variant & 1) {
            EXPECT_EQ(strings_of(language->word_list_a), fixture.a);
        }
        if (variant & 2) {
            ASSERT_NE(language->punctuation, nullptr);
            EXPECT_EQ(strings_of(language->punctuation->word_list_b), fixture.b);
            EXPECT_EQ(language->punctuation->value, -7);
            EXPECT_EQ(strings_of(language->punctuation->sentence_end), fixture.ends);
            EXPECT_EQ(strings_of(language->punctuation->punctuation), fixture.marks);
            EXPECT_EQ(language->punctuation->flag, 1);
            EXPECT_EQ(language->punctuation->spaces_between_words, 1);
        } else {
            EXPECT_EQ(language->punctuation, nullptr);
        }
        nb_language_release(language);
    }
}

TEST(ModelLanguageRecord, HeaderIsSizeTypeAndVersion) {
    language_fixture fixture(false, false);
    bytes_t bytes = written_by([&](FILE *f) { nb_model_write_language(f, &fixture.language); });
    bytes_t expected;
    // The size includes the header: 4 for the size, 8 for the terminated type and 4 for the
    // version, plus a body of 20, gives 36.
    put_u32(expected, uint32_t(bytes.size()));
    put_str(expected, "LANGINF");
    put_u32(expected, 1);
    expected.insert(expected.end(), {'e', 'n', 0});
    put_str(expected, fixture.text);
    expected.insert(expected.end(), {0, 0});
    EXPECT_EQ(bytes, expected);
}

// One damaged input with the status and the exact messages, in order, that reading it must leave.
struct framing_case {
    const char *name;
    bytes_t bytes;
    nb_status_t status;
    std::vector<std::string> messages;
};

std::vector<framing_case> framing_cases() {
    language_fixture fixture(true, true);
    bytes_t good = written_by([&](FILE *f) { nb_model_write_language(f, &fixture.language); });
    std::vector<framing_case> cases;
    bytes_t v2 = good;
    set_u32(v2, 12, 2);
    cases.push_back({"version 2", v2, NB_STATUS_INVALID_ARGUMENT, {framed(111)}});
    bytes_t other_type = good;
    other_type[4] = 'X';
    cases.push_back({"other type", other_type, NB_STATUS_INVALID_ARGUMENT, {framed(111)}});
    // These cuts fall within the 16 header bytes: before the size, inside it, right after it, one
    // byte short of the full type and one byte short of the full version.
    for (size_t cut : {0, 3, 4, 11, 15})
        cases.push_back({"header cut",
                         bytes_t(good.begin(), good.begin() + long(cut)),
                         NB_STATUS_IO_ERROR,
                         {framed(310, "c8cd6c1")}});
    // The header still announces the full size, so the missing last byte shows up as a failed read
    // and not as a malformed body.
    cases.push_back({"body cut",
                     bytes_t(good.begin(), good.end() - 1),
                     NB_STATUS_IO_ERROR,
                     {framed(202, "Failed to read from file.")}});
    bytes_t huge = good;
    set_u32(huge, 0, 0xFFFFFFF0u);
    cases.push_back({"size beyond the file", huge, NB_STATUS_IO_ERROR, {framed(202, "Failed to read from file.")}});
    bytes_t tiny = good;
    // One less than the header's own 16 bytes, which would make the body length negative.
    set_u32(tiny, 0, 15);
    cases.push_back({"size below the header", tiny, NB_STATUS_INVALID_ARGUMENT, {framed(111)}});
    return cases;
}

TEST(ModelLanguageRecord, RejectsBadFraming) {
    for (const auto &c : framing_cases()) {
        SCOPED_TRACE(c.name);
        nb_error_begin_call();
        {
            // The inner block ends the leak check before the messages are fetched.
            no_leak_scope scope;
            FILE *file = file_with(c.bytes);
            nb_quill_language_t *language = reinterpret_cast<nb_quill_language_t *>(1);
            EXPECT_EQ(read_language(file, &language), c.status);
            EXPECT_EQ(language, nullptr);
            fclose(file);
        }
        EXPECT_EQ(take_error_stack(), c.messages);
    }
}

// Every shortened body, with the header's size adjusted to it, is malformed
// (never read past the announced bytes); so is a body with a corrupted count.
TEST(ModelLanguageRecord, RejectsEveryTruncatedOrCorruptBody) {
    language_fixture fixture(true, true);
    bytes_t good = written_by([&](FILE *f) { nb_model_write_language(f, &fixture.language); });
    // Starts at 16, a header with no body, and stops one byte short of the full record. Because
    // the size field matches each cut, the file read succeeds and the parser itself has to notice
    // the missing data.
    for (size_t length = 16; length < good.size(); ++length) {
        SCOPED_TRACE(length);
        no_leak_scope scope;
        bytes_t cut(good.begin(), good.begin() + long(length));
        set_u32(cut, 0, uint32_t(length));
        FILE *file = file_with(cut);
        nb_quill_language_t *language = nullptr;
        EXPECT_EQ(read_language(file, &language), NB_STATUS_INVALID_ARGUMENT);
        fclose(file);
    }
    // List A's count sits right after code, text and the two flags.
    size_t count_at = 16 + 3 + fixture.text.size() + 1 + 2;
    // As signed 32-bit numbers the first and last are negative and the second is the largest
    // possible. A count of 4 is one more than the three strings present, so the fourth would be
    // taken from the punctuation bytes and everything after it misread.
    for (uint32_t count : {0x80000000u, 0x7FFFFFFFu, 4u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        no_leak_scope scope;
        bytes_t bad = good;
        set_u32(bad, count_at, count);
        FILE *file = file_with(bad);
        nb_quill_language_t *language = nullptr;
        EXPECT_EQ(read_language(file, &language), NB_STATUS_INVALID_ARGUMENT);
        fclose(file);
    }
}

TEST(ModelLanguageRecord, LongerSizeFieldConsumesTheExtraBytes) {
    language_fixture fixture(false, true);
    bytes_t bytes = written_by([&](FILE *f) { nb_model_write_language(f, &fixture.language); });
    bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
    // The record is 68 bytes and five more make 73, so the size field says 71: three extra bytes
    // belong to the record and are skipped, while the last two are left for the next reader.
    set_u32(bytes, 0, uint32_t(bytes.size() - 2));
    FILE *file = file_with(bytes);
    nb_quill_language_t *language = nullptr;
    ASSERT_EQ(read_language(file, &language), NB_STATUS_SUCCESS);
    EXPECT_EQ(ftell(file), long(bytes.size() - 2));
    nb_language_release(language);
    fclose(file);
}

TEST(ModelLanguageRecord, EveryAllocationFailureIsReportedWithoutLeak) {
    language_fixture fixture(true, true);
    bytes_t bytes = written_by([&](FILE *f) { nb_model_write_language(f, &fixture.language); });
    // Each pass fails a later allocation, until n lies beyond the last one the reader makes and
    // the read succeeds. A status other than out of memory ends the test, so the loop cannot run
    // on after an unexpected result.
    for (long n = 1;; ++n) {
        no_leak_scope scope;
        FILE *file = file_with(bytes);
        nb_quill_language_t *language = nullptr;
        // Set after the file is built, so that counting starts with the reader's own allocations.
        nb_alloc_testing::fail_at(n);
        nb_status_t status = read_language(file, &language);
        nb_alloc_testing::fail_at(0);
        fclose(file);
        if (status == NB_STATUS_SUCCESS) {
            // Success at a small n would mean that the injected failures hardly reached the
            // reader.
            EXPECT_GT(n, 10);
            nb_language_release(language);
            break;
        }
        ASSERT_EQ(status, NB_STATUS_OUT_OF_MEMORY) << n;
        EXPECT_EQ(language, nullptr);
    }
}

TEST(ModelStringList, ParsesAndReportsConsumedBytes) {
    bytes_t bytes;
    put_u32(bytes, 3);
    put_str(bytes, "one");
    put_str(bytes, "");
    put_str(bytes, "three");
    bytes.push_back('z');
    void **strings = nullptr;
    int32_t count = -1, consumed = -1;
    ASSERT_EQ(nb_string_list_parse(&strings, &count, reinterpret_cast<const char *>(bytes.data()),
                                   int32_t(bytes.size()), &consumed),
              NB_STATUS_SUCCESS);
    EXPECT_EQ(count, 3);
    // The count takes 4 bytes, "one" 4, the empty string 1 and "three" 6, 15 in all; the trailing
    // 'z' is not consumed.
    EXPECT_EQ(consumed, 4 + 4 + 1 + 6);
    EXPECT_STREQ(static_cast<char *>(strings[2]), "three");
    nb_string_list_free(reinterpret_cast<char **>(strings), count);

    // The last string has no terminator inside the bytes.
    bytes.pop_back();
    // Dropping 'z' and overwriting the terminator of "three" leaves a last string that runs to the
    // very end of the bytes.
    bytes.back() = 'e';
    no_leak_scope scope;
    EXPECT_EQ(nb_string_list_parse(&strings, &count, reinterpret_cast<const char *>(bytes.data()),
                                   int32_t(bytes.size()), &consumed),
              NB_STATUS_INVALID_ARGUMENT);
    // The variable still held the list freed above, so null here proves that a failed parse resets
    // its output.
    EXPECT_EQ(strings, nullptr);
}

// A record type whose file callbacks disagree with its size.
int32_t four_bytes(void *, const void *) { return 4; }
// Reports success although it writes one byte more than four_bytes announces, so the mismatch can
// be caught by the container alone.
nb_status_t writes_five(void *, FILE *file, const void *) {
    return fwrite("12345", 1, 5, file) == 5 ? NB_STATUS_SUCCESS : NB_STATUS_IO_ERROR;
}
nb_status_t reads_two(void *, const nb_record_header_t *, FILE *file, void **out) {
    char bytes[2];
    *out = nullptr;
    // Also claims success, having left two of the four body bytes unread.
    return fread(bytes, 1, 2, file) == 2 ? NB_STATUS_SUCCESS : NB_STATUS_IO_ERROR;
}
const nb_record_ops_t lying_ops = {nullptr, nullptr, four_bytes, nullptr, nullptr, writes_five, reads_two};
const nb_record_ops_t empty_ops = {};

TEST(ModelContainer, ChecksTheBytesEachRecordMoves) {
    nb_error_begin_call();
    FILE *file = tmpfile();
    EXPECT_EQ(nb_record_write(&lying_ops, nullptr, file, nullptr), NB_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(111)});

    bytes_t framed_record;
    // A complete record of 20 bytes, 16 of header and 4 of body, so the failure comes from the
    // callback's short read and not from the file.
    put_u32(framed_record, 16 + 4);
    put_u64(framed_record, 0);
    put_u32(framed_record, 0);
    put_u32(framed_record, 0);
    FILE *in = file_with(framed_record);
    void *out = nullptr;
    EXPECT_EQ(nb_record_read(&lying_ops, nullptr, true, in, &out), NB_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(take_error_stack(), std::vector<std::string>{framed(111)});
    fclose(in);
    fclose(file);
}

TEST(ModelContainer, RecordTypeWithoutReaderOrWriterIsRefused) {
    nb_error_begin_call();
    bytes_t header(32, 0);
    // The size field says 16, a header with an empty body.
    header[0] = 16;
    FILE *file = file_with(header);
    void *out = nullptr;
    EXPECT_EQ(nb_record_read(&empty_ops, nullptr, false, file, &out), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nb_record_read(&empty_ops, nullptr, true, file, &out), NB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nb_record_write(&empty_ops, nullptr, file, nullptr), NB_STATUS_INVALID_ARGUMENT);
    // No new call begins between the three refusals, so their messages pile up in order.
    EXPECT_EQ(take_error_stack(), (std::vector<std::string>{framed(110), framed(110), framed(110)}));
    fclose(file);
}

} // namespace
