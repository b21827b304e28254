// Ogg Opus and Ogg Vorbis readers: files made by opusenc and oggenc, and
// re-muxed copies whose header packets were edited to reach the refusals.
#include <gtest/gtest.h>

#include <ogg/ogg.h>

#include "audio/mp4_test_util.h"
#include "audio/vorbis_codec.h"
#include "platform/nb_alloc.h"
#include "support/external_tools.h"

using namespace audio_test;

namespace {

// Holds a copy of the packet's bytes, because libogg's own packet points into buffers that later
// calls reuse. The granule is -1 for a packet that is not the last to finish on its page, as
// libogg reports it.
struct ogg_packet_t {
    std::string data;
    int64_t granule;
};

// Packets of the first logical stream of an Ogg file.
std::vector<ogg_packet_t> ogg_packets(const std::string &bytes) {
    // The whole file goes into the sync buffer in one piece, so the page loop below has no need to
    // refill it.
    ogg_sync_state sync;
    ogg_stream_state stream;
    ogg_sync_init(&sync);
    char *buf = ogg_sync_buffer(&sync, long(bytes.size()));
    memcpy(buf, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, long(bytes.size()));
    ogg_page page;
    std::vector<ogg_packet_t> packets;
    bool started = false;
    // The result is 1 for a page, 0 when the data runs out and -1 after skipped bytes, so the loop
    // ends at the first gap as well as at the end.
    while (ogg_sync_pageout(&sync, &page) == 1) {
        if (!started) {
            // The serial number is known only once a page has been read, so the stream is set up
            // here. The flag also guards the clear at the end, which must not touch a stream that
            // was never initialised.
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            started = true;
        }
        if (ogg_page_serialno(&page) != stream.serialno) continue;
        ogg_stream_pagein(&stream, &page);
        ogg_packet p;
        // A packet that continues on the next page gives 0 here and comes out complete after that
        // page has been added.
        while (ogg_stream_packetout(&stream, &p) == 1)
            packets.push_back({std::string(reinterpret_cast<char *>(p.packet), size_t(p.bytes)), p.granulepos});
    }
    if (started) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return packets;
}

// Pages of one stream, one packet a page; `pages_out` receives them apart.
std::vector<std::string> ogg_pages(const std::vector<ogg_packet_t> &packets, int serial) {
    ogg_stream_state s;
    ogg_stream_init(&s, serial);
    std::vector<std::string> pages;
    for (size_t i = 0; i < packets.size(); ++i) {
        ogg_packet p{};
        // libogg wants a non-const pointer, but ogg_stream_packetin copies the bytes and does not
        // change them.
        p.packet = reinterpret_cast<unsigned char *>(const_cast<char *>(packets[i].data.data()));
        p.bytes = long(packets[i].data.size());
        // The first and last packets of the list get the stream's begin and end marks whatever
        // they hold, so a shortened list still makes a stream that is properly opened and closed.
        p.b_o_s = i == 0;
        p.e_o_s = i + 1 == packets.size();
        p.granulepos = packets[i].granule;
        p.packetno = int64_t(i);
        ogg_stream_packetin(&s, &p);
        ogg_page page;
        // Flushing after each packet is what gives it a page of its own; the loop covers a packet
        // too long for one page. The page checksum is computed here, after any edit to the packet,
        // so readers meet a changed header on an intact page. Header and body point into the
        // stream's buffers and are copied before the next call.
        while (ogg_stream_flush(&s, &page))
            pages.push_back(std::string(reinterpret_cast<char *>(page.header), size_t(page.header_len)) +
                            std::string(reinterpret_cast<char *>(page.body), size_t(page.body_len)));
    }
    ogg_stream_clear(&s);
    return pages;
}

// A count beyond the number of pages means all of them, which is what the default relies on.
std::string joined(const std::vector<std::string> &pages, size_t count = SIZE_MAX) {
    std::string s;
    for (size_t i = 0; i < pages.size() && i < count; ++i) s += pages[i];
    return s;
}

// Cases that share a name overwrite one another, so each file has to be read before the next is
// written.
std::string write_case(const std::string &name, const std::string &bytes) {
    std::string path = work_dir() + "/" + name;
    write_file(path, bytes);
    return path;
}

// Writes the test signal as a WAV file and has the tool encode it. An empty path reports that the
// tool failed, so check it before use. Any tool name other than "opusenc" runs oggenc.
std::string encode(const std::string &name, int rate, int channels, double seconds, const std::string &tool) {
    std::string dir = work_dir();
    std::string wav = dir + "/" + name + ".src.wav";
    std::string out = dir + "/" + name;
    write_wav(wav, test_signal(rate, channels, seconds), rate, channels);
    std::string cmd = tool == "opusenc" ? "opusenc --quiet " + wav + " " + out : "oggenc -Q -o " + out + " " + wav;
    return run(cmd) ? out : "";
}

// Rebuilds the source signal instead of reading it back, so rate, channels and seconds must be
// those given to encode. Both codecs are lossy, hence the comparison by length, correlation and
// loudness instead of sample by sample. A failed ASSERT leaves only this helper, not the calling
// test.
void expect_matches_source(const decoded_t &d, int rate, int channels, double seconds, int slack) {
    ASSERT_EQ(d.open_status, NB_STATUS_SUCCESS);
    ASSERT_EQ(d.read_status, NB_STATUS_SUCCESS);
    EXPECT_EQ(d.rate, rate);
    EXPECT_EQ(d.channels, channels);
    std::vector<int16_t> want = to_mono(test_signal(rate, channels, seconds), channels);
    EXPECT_NEAR(double(d.samples.size()), double(want.size()), slack);
    EXPECT_GT(best_correlation(want, d.samples, 2000), 0.9);
    EXPECT_NEAR(rms(d.samples), rms(want), rms(want) * 0.25);
}

} // namespace

TEST(OggOpusReader, DecodesAtTheAnnouncedRate) {
    QUILL_SKIP_WITHOUT_TOOLS("opusenc");
    struct {
        int rate, channels;
    } cases[] = {{48000, 2}, {16000, 1}, {8000, 2}, {24000, 1}};
    // The allowed length difference grows with the rate: 960 + 480 + 1 = 1441 samples at 48000 Hz,
    // 160 + 80 + 1 = 241 at 8000 Hz.
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        std::string path = encode("tones.opus", c.rate, c.channels, 1.0, "opusenc");
        ASSERT_FALSE(path.empty());
        // Pre-skip and end padding stay in: up to one 20 ms frame more plus the pre-skip.
        expect_matches_source(decode_all(nb_ogg_opus_reader_open, path), c.rate, c.channels, 1.0,
                              c.rate / 50 + c.rate / 100 + 1);
    }
}

TEST(OggOpusReader, HeaderRefusals) {
    QUILL_SKIP_WITHOUT_TOOLS("opusenc");
    std::string path = encode("head.opus", 48000, 2, 0.5, "opusenc");
    ASSERT_FALSE(path.empty());
    std::vector<ogg_packet_t> packets = ogg_packets(read_file(path));
    // Two packets are headers, so at least two audio packets remain for the headless case below.
    ASSERT_GT(packets.size(), 3u);
    // Opus decodes only at 8, 12, 16, 24 or 48 kHz, so other announced rates are expected to move
    // up: 22050 to 24000 and 44100 to 48000. 12000 is expected at 16000 although Opus has that
    // rate, and 0, meaning unstated, at 48000. The last field is not looked at for refused
    // headers.
    struct {
        const char *name;
        int channels;
        uint32_t rate;
        nb_status_t status;
        int32_t decoded_at;
    } cases[] = {
        {"44100 Hz", 2, 44100, NB_STATUS_SUCCESS, 48000},     {"22050 Hz", 2, 22050, NB_STATUS_SUCCESS, 24000},
        {"unstated", 2, 0, NB_STATUS_SUCCESS, 48000},         {"3 channels", 3, 48000, NB_STATUS_INVALID_ARGUMENT, 0},
        {"0 channels", 0, 48000, NB_STATUS_INVALID_STATE, 0}, {"12000 Hz", 2, 12000, NB_STATUS_SUCCESS, 16000}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ogg_packet_t> edited = packets;
        std::string &head = edited[0].data;
        // In the OpusHead packet byte 9 is the channel count and bytes 12 to 15 are the input
        // rate, lowest byte first: 44100 is 0xAC44 and is stored as 44 AC 00 00. The edits go to a
        // copy, so each case starts from the untouched packets.
        head[9] = char(c.channels);
        for (int i = 0; i < 4; ++i) head[size_t(12 + i)] = char((c.rate >> (8 * i)) & 0xFF);
        decoded_t d = decode_all(nb_ogg_opus_reader_open, write_case("edited.opus", joined(ogg_pages(edited, 7))));
        EXPECT_EQ(d.open_status, c.status);
        if (c.status == NB_STATUS_SUCCESS) {
            EXPECT_EQ(d.rate, c.decoded_at);
        }
    }
    // Audio with no header before it.
    std::vector<ogg_packet_t> headless(packets.begin() + 2, packets.end());
    // Both header packets are gone, so the page marked as the beginning of the stream carries
    // audio.
    EXPECT_EQ(
        decode_all(nb_ogg_opus_reader_open, write_case("headless.opus", joined(ogg_pages(headless, 7)))).open_status,
        NB_STATUS_INVALID_ARGUMENT);
    // Headers only: nothing to transcribe.
    std::vector<ogg_packet_t> empty(packets.begin(), packets.begin() + 2);
    EXPECT_EQ(decode_all(nb_ogg_opus_reader_open, write_case("empty.opus", joined(ogg_pages(empty, 7)))).open_status,
              NB_STATUS_INVALID_ARGUMENT);
    // A file that cannot be opened has its own status, apart from those for bad content.
    EXPECT_EQ(decode_all(nb_ogg_opus_reader_open, work_dir() + "/missing.opus").open_status, NB_STATUS_IO_ERROR);
}

// Pages of another logical stream in the middle are skipped, and so is a
// stream of another codec chained after ours.
TEST(OggOpusReader, ForeignStreamPagesAreSkipped) {
    QUILL_SKIP_WITHOUT_TOOLS("opusenc", "oggenc");
    std::string path = encode("two.opus", 16000, 1, 1.0, "opusenc");
    ASSERT_FALSE(path.empty());
    std::vector<ogg_packet_t> packets = ogg_packets(read_file(path));
    // Both streams hold the same Opus packets and differ in serial number. A reader that ignored
    // the serial would therefore decode the foreign audio page and give different samples.
    std::vector<std::string> own = ogg_pages(packets, 11), other = ogg_pages(packets, 12);
    // The split after ten pages needs audio on both sides of it.
    ASSERT_GT(own.size(), 12u);
    // A page of another stream after ten pages, and another stream's first
    // page (it would be a second stream multiplexed with ours).
    std::string mixed =
        joined(own, 10) + other[5] + other[0] + joined(std::vector<std::string>(own.begin() + 10, own.end()));
    decoded_t d = decode_all(nb_ogg_opus_reader_open, write_case("mixed.opus", mixed));
    // The reference is re-muxed in the same way, so the inserted pages are the only difference and
    // the samples can be compared exactly.
    decoded_t whole = decode_all(nb_ogg_opus_reader_open, write_case("whole.opus", joined(own)));
    ASSERT_EQ(d.open_status, NB_STATUS_SUCCESS);
    ASSERT_EQ(d.read_status, NB_STATUS_SUCCESS);
    EXPECT_EQ(d.total, whole.total);
    EXPECT_EQ(d.samples, whole.samples);
    // A chained Vorbis stream after the end of ours is not decoded as Opus.
    std::string vorbis = encode("chain.ogg", 16000, 1, 0.5, "oggenc");
    ASSERT_FALSE(vorbis.empty());
    decoded_t chained =
        decode_all(nb_ogg_opus_reader_open, write_case("opus-vorbis.opus", joined(own) + read_file(vorbis)));
    ASSERT_EQ(chained.open_status, NB_STATUS_SUCCESS);
    EXPECT_EQ(chained.samples, whole.samples);
}

TEST(OggVorbisReader, DecodesMonoAndStereo) {
    QUILL_SKIP_WITHOUT_TOOLS("oggenc");
    struct {
        int rate, channels;
    } cases[] = {{44100, 2}, {16000, 1}, {8000, 1}, {48000, 2}};
    // The allowed difference is 2048 samples at every rate, which is 256 ms at 8000 Hz and about
    // 43 ms at 48000 Hz.
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        std::string path = encode("tones.ogg", c.rate, c.channels, 1.0, "oggenc");
        ASSERT_FALSE(path.empty());
        expect_matches_source(decode_all(nb_ogg_vorbis_reader_open, path), c.rate, c.channels, 1.0, 2048);
    }
}

TEST(OggVorbisReader, HeaderRefusals) {
    QUILL_SKIP_WITHOUT_TOOLS("oggenc");
    std::string path = encode("head.ogg", 16000, 1, 0.5, "oggenc");
    ASSERT_FALSE(path.empty());
    std::vector<ogg_packet_t> packets = ogg_packets(read_file(path));
    // Vorbis starts with three header packets: identification, comment and setup. More than four
    // packets means that at least two carry audio.
    ASSERT_GT(packets.size(), 4u);
    // Takes the packets by value, re-muxes them with fresh checksums and returns only the status
    // of opening the result.
    auto status_of = [&](std::vector<ogg_packet_t> edited) {
        return decode_all(nb_ogg_vorbis_reader_open, write_case("edited.ogg", joined(ogg_pages(edited, 3))))
            .open_status;
    };
    // The unedited packets must open after re-muxing, otherwise the refusals below would prove
    // nothing about the edits.
    EXPECT_EQ(status_of(packets), NB_STATUS_SUCCESS);
    std::vector<ogg_packet_t> comment = packets;
    // Byte 0 of a Vorbis header is its type and bytes 1 to 6 spell the codec name, so index 3 is
    // the "r".
    comment[1].data[3] = 'X'; // "voXbis"
    EXPECT_EQ(status_of(comment), NB_STATUS_INVALID_ARGUMENT);
    std::vector<ogg_packet_t> type = packets;
    type[0].data[0] = 3; // identification header replaced by a comment type
    EXPECT_EQ(status_of(type), NB_STATUS_INVALID_ARGUMENT);
    std::vector<ogg_packet_t> broken = packets;
    broken[2].data.resize(20); // setup header cut short: the decoder refuses it
    EXPECT_EQ(status_of(broken), NB_STATUS_INVALID_STATE);
    std::vector<ogg_packet_t> channels = packets;
    // Byte 11 of the identification header is the channel count, after the type, the name and a
    // four-byte version.
    channels[0].data[11] = 3;
    EXPECT_EQ(status_of(channels), NB_STATUS_INVALID_ARGUMENT);
    std::vector<ogg_packet_t> headers_only(packets.begin(), packets.begin() + 3);
    EXPECT_EQ(status_of(headers_only), NB_STATUS_INVALID_ARGUMENT);
}

// The first three inputs are written as the average of two channels, the way stereo folds to mono.
// Full scale 1.0 maps to 32767 and -1.0 to -32767, so -32768 is reached only by clamping, as with
// -2.0. The value 1.5 / 32767 scales back to 1.5 and must give 2, where truncation would give 1.
TEST(OggVorbisReader, SampleConversion) {
    EXPECT_EQ(nb_vorbis_sample_s16((0.5f + -0.5f) * 0.5f), 0);
    EXPECT_EQ(nb_vorbis_sample_s16((1.0f + 1.0f) * 0.5f), 32767);
    EXPECT_EQ(nb_vorbis_sample_s16((-1.0f + -1.0f) * 0.5f), -32767);
    EXPECT_EQ(nb_vorbis_sample_s16(-2.0f), -32768);
    EXPECT_EQ(nb_vorbis_sample_s16(1.5f / 32767.0f), 2); // half away from zero
    EXPECT_EQ(nb_vorbis_sample_s16(-1.5f / 32767.0f), -2);
}

TEST(OggReaders, AllocationFailuresLeakNothing) {
    QUILL_SKIP_WITHOUT_TOOLS("opusenc", "oggenc");
    std::string opus = encode("oom.opus", 16000, 2, 0.3, "opusenc");
    std::string vorbis = encode("oom.ogg", 16000, 2, 0.3, "oggenc");
    // The first entry spells out its type, and the type of the braced second entry follows from
    // it.
    for (auto [open, path] :
         {std::pair<open_fn, std::string>{nb_ogg_opus_reader_open, opus}, {nb_ogg_vorbis_reader_open, vorbis}}) {
        expect_open_survives_allocation_failures(open, path);
    }
}

TEST(OggReaders, DamagedFilesEndWithAStatus) {
    QUILL_SKIP_WITHOUT_TOOLS("opusenc", "oggenc");
    std::string opus = encode("fuzz.opus", 48000, 2, 0.5, "opusenc");
    std::string vorbis = encode("fuzz.ogg", 16000, 1, 0.5, "oggenc");
    mutate_and_read(nb_ogg_opus_reader_open, opus, 300, 4);
    mutate_and_read(nb_ogg_vorbis_reader_open, vorbis, 300, 5);
}
