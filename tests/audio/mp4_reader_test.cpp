// MP4/M4A/3GP reader: files made by ffmpeg, and files assembled here box by
// box to reach the structural cases (track choice, edit lists, fragments).
#include <gtest/gtest.h>

#include <opencore-amrnb/interf_enc.h>

#include "audio/mp4_test_util.h"
#include "platform/nb_alloc.h"
#include "support/external_tools.h"

using namespace audio_test;

namespace {

// Emits the low `bytes` bytes of v, most significant first, and drops higher bits: be(1000, 2)
// gives 03 E8. A negative value cast to uint64_t therefore keeps its two's complement form, so -1
// in four bytes becomes FF FF FF FF.
std::string be(uint64_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
}

// The size field counts its own 4 bytes and the 4 of the type, so a 10-byte payload gives a size
// of 18. The type must be exactly four characters or the size no longer matches the content.
// Nesting works by passing finished boxes as the payload.
std::string box(const std::string &type, const std::string &payload) {
    return be(8 + payload.size(), 4) + type + payload;
}

// Version and flags go in front of the payload and are counted in the size, so an empty full box
// is 12 bytes long.
std::string full_box(const std::string &type, uint8_t version, uint32_t flags, const std::string &payload) {
    return box(type, be(version, 1) + be(flags, 3) + payload);
}

// Raw AAC units and their AudioSpecificConfig, from an ADTS stream.
struct aac_stream_t {
    std::string config;
    std::vector<std::string> units;
    int rate = 0;
    int channels = 0;
};

// Walks the stream frame by frame and stops quietly at the first missing sync word or incomplete
// frame, keeping the units found so far. Empty input gives an empty result, which callers have to
// check for.
aac_stream_t split_adts(const std::string &adts) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    aac_stream_t s;
    size_t pos = 0;
    // Seven bytes is the shortest ADTS header, and the fields read below all lie within it.
    while (pos + 7 <= adts.size()) {
        auto b = [&](size_t i) { return uint8_t(adts[pos + i]); };
        if (b(0) != 0xFF || (b(1) & 0xF0) != 0xF0) break;
        // The bit means "protection absent", so a zero announces a CRC, which lengthens the header
        // from 7 to 9 bytes.
        bool crc = !(b(1) & 1);
        // ADTS stores the object type minus one, hence the + 1. The channel field is split: its
        // top bit ends byte 2 and its low two bits begin byte 3.
        int object = (b(2) >> 6) + 1, sf = (b(2) >> 2) & 0xF, ch = ((b(2) & 1) << 2) | (b(3) >> 6);
        // The 13-bit frame length is spread over three bytes as 2 + 8 + 3 bits, and it includes
        // the header.
        size_t length = (size_t(b(3) & 3) << 11) | (size_t(b(4)) << 3) | (b(5) >> 5);
        size_t header = crc ? 9 : 7;
        // A length below the header size would wrap the subtraction in substr, and a length of 0
        // would keep pos in place forever.
        if (length < header || pos + length > adts.size()) break;
        if (s.units.empty()) {
            // Packs 5 bits of object type, 4 of rate index and 4 of channels, leaving three zero
            // bits. Object type 2 at 16000 Hz (index 8) in mono gives 0x1000 | 0x400 | 0x08 =
            // 0x1408. The first frame alone sets this; later frames are taken to agree with it.
            uint16_t asc = uint16_t((object << 11) | (sf << 7) | (ch << 3));
            s.config = be(asc, 2);
            s.rate = rates[sf];
            s.channels = ch;
        }
        s.units.push_back(adts.substr(pos + header, length - header));
        pos += length;
    }
    return s;
}

// One "trak" box. Tracks hold no audio of their own: the units belong to file_spec_t, and the
// tables of all tracks point at the same bytes.
struct track_spec_t {
    std::string handler = "soun";
    // Sample entry types in "stsd" order; audio_entry() builds a body for each.
    std::vector<std::string> entries = {"mp4a"};
    // A value of -1 marks an empty edit, which plays nothing.
    std::vector<int64_t> edit_media_times; // empty: no edit list
    bool url_flag = false;
    bool minf_before_hdlr = false;
};

// Describes a whole file for make_mp4(). The defaults give one mono 8000 Hz sound track with
// 32-bit sizes and offsets, and tests change just the fields they are about.
struct file_spec_t {
    std::vector<track_spec_t> tracks = {track_spec_t{}};
    std::string config; // AAC
    int rate = 8000;
    int channels = 1;
    std::vector<std::string> units;
    int size_box_bits = 32; // 32 "stsz", 4/8/16 "stz2"
    bool co64 = false;
    // Must be at least 1, because make_trak() uses it as its loop step.
    uint32_t units_per_chunk = 5;
    // One "moof" and "mdat" pair is written per number, in this order, and the units are shared
    // out among them.
    std::vector<uint32_t> fragment_sequences; // non-empty: units live in fragments
    bool second_moov = false;
    bool trailing_zero_size_box = false;
};

std::string audio_entry(const std::string &type, const file_spec_t &f, const track_spec_t &t) {
    // The rate is 16.16 fixed point, so 8000 is stored as 0x1F400000. Widening to 64 bits first
    // matters because 44100 << 16 does not fit a signed 32-bit int.
    std::string p = std::string(6, '\0') + be(1, 2) + std::string(8, '\0') + be(uint32_t(f.channels), 2) + be(16, 2) +
                    be(0, 4) + be(uint64_t(f.rate) << 16, 4);
    if (type == "mp4a") {
        // With the URL flag set, a length byte and that many characters must follow the flags,
        // before the next descriptor.
        std::string es = be(1, 2) + be(t.url_flag ? 0x40 : 0, 1);
        if (t.url_flag) es += be(4, 1) + "http";
        // Descriptor lengths are written as a single byte, which holds up to 127 since the top bit
        // would announce a further length byte. A 2-byte configuration makes dc 17 bytes and es
        // 25, well below that.
        std::string dsi = be(5, 1) + be(f.config.size(), 1) + f.config;
        std::string dc = be(0x40, 1) + be(0x15, 1) + be(0, 3) + be(128000, 4) + be(128000, 4) + dsi;
        es += be(4, 1) + be(dc.size(), 1) + dc + be(6, 1) + be(1, 1) + be(2, 1);
        p += full_box("esds", 0, 0, be(3, 1) + be(es.size(), 1) + es);
    } else if (type == "samr") {
        p += box("damr", "FFMP" + be(0, 1) + be(0x81ff, 2) + be(0, 1) + be(1, 1));
    } else {
        // Other types, "avc1" included, keep the audio layout and get a small filler child box.
        p += box("wave", std::string(4, '\0'));
    }
    return box(type, p);
}

// Writes the size table in one of two forms. Sizes must fit the chosen width, since be() cuts off
// the excess: at most 15 bytes per unit for 4 bits, 255 for 8 bits.
std::string sample_sizes(const std::vector<std::string> &units, int bits) {
    if (bits == 32) {
        // The leading zero is the common sample size; zero says that the sizes are listed one by
        // one.
        std::string s = be(0, 4) + be(units.size(), 4);
        for (auto &u : units) s += be(u.size(), 4);
        return full_box("stsz", 0, 0, s);
    }
    std::string s = be(0, 3) + be(uint64_t(bits), 1) + be(units.size(), 4);
    for (size_t i = 0; i < units.size(); i += (bits == 4 ? 2 : 1)) {
        if (bits == 4) {
            // Two sizes share a byte, the earlier one in the high half. An odd count leaves the
            // last low half zero: sizes 13, 13, 5 become DD 50.
            uint8_t hi = uint8_t(units[i].size()), lo = i + 1 < units.size() ? uint8_t(units[i + 1].size()) : 0;
            s += be(uint64_t((hi << 4) | lo), 1);
        } else {
            s += be(units[i].size(), bits / 8);
        }
    }
    return full_box("stz2", 0, 0, s);
}

// data_offset is the absolute file position of the first unit byte. In a fragmented file the
// sample tables are still present but empty, as the units are described by the fragments instead.
std::string make_trak(const file_spec_t &f, const track_spec_t &t, uint32_t id, uint64_t data_offset) {
    const std::vector<std::string> none;
    bool fragmented = !f.fragment_sequences.empty();
    const std::vector<std::string> &units = fragmented ? none : f.units;
    std::string entries;
    for (auto &e : t.entries) entries += audio_entry(e, f, t);
    std::string stsd = full_box("stsd", 0, 0, be(t.entries.size(), 4) + entries);
    // Chunks of units_per_chunk units, the last one possibly shorter.
    std::string stsc_body, offsets;
    uint32_t chunks = 0;
    uint64_t at = data_offset;
    uint32_t runs = 0;
    uint32_t last_per_chunk = 0;
    // "stsc" is run-length coded: an entry is added when the chunk length differs from the
    // previous one. Twelve units at 5 per chunk give chunks of 5, 5 and 2, hence the entries (1,
    // 5, 1) and (3, 2, 1), with chunks numbered from 1.
    for (size_t i = 0; i < units.size(); i += f.units_per_chunk) {
        uint32_t n = uint32_t(std::min<size_t>(f.units_per_chunk, units.size() - i));
        ++chunks;
        if (n != last_per_chunk) {
            stsc_body += be(chunks, 4) + be(n, 4) + be(1, 4);
            ++runs;
            last_per_chunk = n;
        }
        // The offset is stored before `at` moves past the chunk, so it names the chunk's first
        // byte.
        offsets += be(at, f.co64 ? 8 : 4);
        for (size_t k = i; k < i + n; ++k) at += units[k].size();
    }
    // "stts" has no entries, so the file carries no sample durations in this table.
    std::string stbl = stsd + full_box("stts", 0, 0, be(0, 4)) + full_box("stsc", 0, 0, be(runs, 4) + stsc_body) +
                       sample_sizes(units, f.size_box_bits) +
                       full_box(f.co64 ? "co64" : "stco", 0, 0, be(chunks, 4) + offsets);
    std::string minf = box("minf", full_box("smhd", 0, 0, be(0, 4)) + box("stbl", stbl));
    std::string hdlr = full_box("hdlr", 0, 0, be(0, 4) + t.handler + std::string(12, '\0') + std::string(1, '\0'));
    // The time scale equals the sample rate, so one media time unit is one sample; the duration is
    // left at 0.
    std::string mdhd = full_box("mdhd", 0, 0, be(0, 4) + be(0, 4) + be(uint64_t(f.rate), 4) + be(0, 4) + be(0, 4));
    std::string mdia = box("mdia", mdhd + (t.minf_before_hdlr ? minf + hdlr : hdlr + minf));
    std::string edts;
    if (!t.edit_media_times.empty()) {
        std::string e = be(t.edit_media_times.size(), 4);
        // Edits have a fixed duration of 1000 and a rate of 1.0, split into an integer and a
        // fraction half.
        for (int64_t m : t.edit_media_times) e += be(1000, 4) + be(uint64_t(m), 4) + be(1, 2) + be(0, 2);
        edts = box("edts", full_box("elst", 0, 0, e));
    }
    return box("trak", full_box("tkhd", 0, 3, be(0, 8) + be(id, 4) + std::string(68, '\0')) + edts + mdia);
}

// Puts "mdat" ahead of "moov", so chunk offsets are known without first knowing how large "moov"
// will be.
std::string make_mp4(const file_spec_t &f) {
    std::string ftyp = box("ftyp", std::string("M4A ") + be(0, 4) + "isommp42");
    std::string payload;
    for (auto &u : f.units) payload += u;
    bool fragmented = !f.fragment_sequences.empty();
    std::string mdat = fragmented ? "" : box("mdat", payload);
    // The 8 skips the "mdat" header: "ftyp" is 24 bytes, so the first unit starts at byte 32.
    uint64_t data_offset = ftyp.size() + 8;
    std::string traks, mvex;
    for (size_t i = 0; i < f.tracks.size(); ++i) {
        traks += make_trak(f, f.tracks[i], uint32_t(i + 1), data_offset);
        mvex += full_box("trex", 0, 0, be(i + 1, 4) + be(1, 4) + be(1024, 4) + be(0, 4) + be(0, 4));
    }
    std::string moov =
        box("moov", full_box("mvhd", 0, 0, std::string(96, '\0')) + traks + (fragmented ? box("mvex", mvex) : ""));
    std::string file = ftyp + mdat + moov + (f.second_moov ? moov : "");
    if (fragmented) {
        // The audio track is the first "soun" one; fragments carry its ID.
        uint32_t id = 1;
        // IDs are the track index plus 1, as passed to make_trak() above. With a video track in
        // front, the sound track has ID 2.
        for (size_t i = 0; i < f.tracks.size(); ++i)
            if (f.tracks[i].handler == "soun") {
                id = uint32_t(i + 1);
                break;
            }
        // Rounds up so that no unit is left over: 17 units in 3 fragments are split 6, 6, 5. The
        // clamping below lets a late fragment be empty, as with 4 units in 3 fragments: 2, 2, 0.
        size_t per = (f.units.size() + f.fragment_sequences.size() - 1) / f.fragment_sequences.size();
        for (size_t k = 0; k < f.fragment_sequences.size(); ++k) {
            size_t from = std::min(f.units.size(), k * per), to = std::min(f.units.size(), from + per);
            std::string sizes, data;
            for (size_t i = from; i < to; ++i) {
                sizes += be(f.units[i].size(), 4);
                data += f.units[i];
            }
            std::string tfhd = full_box("tfhd", 0, 0, be(id, 4));
            // The data offset is filled once the "moof" size is known.
            auto build = [&](uint32_t offset) {
                // Flags 0x201 announce the two optional parts written here, the data offset and a
                // size per sample. The offset counts from the start of the "moof".
                std::string trun = full_box("trun", 0, 0x201, be(to - from, 4) + be(offset, 4) + sizes);
                return box("moof", full_box("mfhd", 0, 0, be(f.fragment_sequences[k], 4)) + box("traf", tfhd + trun));
            };
            // The first build just measures the box. The offset field is four bytes whatever its
            // value, so the second build has the same size, and adding 8 for the "mdat" header
            // reaches the first unit.
            std::string moof = build(0);
            moof = build(uint32_t(moof.size() + 8));
            file += moof + box("mdat", data);
        }
    }
    // Size 0 means that the box runs to the end of the file, so nothing may be appended after it.
    if (f.trailing_zero_size_box) file += be(0, 4) + "free" + std::string(64, 'x');
    return file;
}

std::string write_case(const std::string &name, const std::string &bytes) {
    std::string path = work_dir() + "/" + name;
    write_file(path, bytes);
    return path;
}

// AAC units of the mono 16 kHz test signal, encoded once.
const aac_stream_t &aac_units() {
    // When ffmpeg fails, the path is empty, the file reads as empty and the stream has no units.
    // That result is kept for later calls too.
    static aac_stream_t stream = [] {
        std::string adts = encode_with_ffmpeg("units.aac", 16000, 1, 1.0, "-c:a aac -b:a 48k -f adts");
        return split_adts(read_file(adts));
    }();
    return stream;
}

// AMR-NB 12.2 kbit/s storage frames of the 8 kHz test signal.
std::vector<std::string> amr_frames(size_t count) {
    // A frame covers 160 samples. The extra 0.01 s, 80 samples, keeps the last frame inside the
    // buffer even if the sample count rounds down.
    std::vector<int16_t> pcm = test_signal(8000, 1, double(count) * 160 / 8000 + 0.01);
    // The 0 turns off discontinuous transmission, so silence does not produce shorter frames and
    // the fixed 32 bytes per frame hold.
    void *enc = Encoder_Interface_init(0);
    std::vector<std::string> frames;
    unsigned char out[64];
    for (size_t i = 0; i < count; ++i) {
        int n = Encoder_Interface_Encode(enc, MR122, pcm.data() + i * 160, out, 0);
        frames.emplace_back(reinterpret_cast<char *>(out), size_t(n));
    }
    Encoder_Interface_exit(enc);
    return frames;
}

file_spec_t aac_spec() {
    file_spec_t f;
    const aac_stream_t &s = aac_units();
    f.config = s.config;
    f.rate = s.rate;
    f.channels = s.channels;
    f.units = s.units;
    return f;
}

// AMR frames regrouped into units of `unit_bytes` so that frames straddle units.
file_spec_t amr_spec(size_t frames, size_t unit_bytes) {
    // The default rate of 8000 Hz and single channel already suit AMR-NB, so just the sample entry
    // changes.
    file_spec_t f;
    f.tracks[0].entries = {"samr"};
    std::string stream;
    for (auto &fr : amr_frames(frames)) stream += fr;
    // With 50-byte units, the second frame (bytes 32 to 63) begins in one unit and ends in the
    // next. The last unit may be shorter.
    for (size_t i = 0; i < stream.size(); i += unit_bytes) f.units.push_back(stream.substr(i, unit_bytes));
    return f;
}

} // namespace

TEST(Mp4Reader, AacFromFfmpegMatchesTheSource) {
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    struct {
        int rate, channels;
        const char *extra;
    } cases[] = {{8000, 1, ""},
                 {16000, 2, ""},
                 {44100, 2, ""},
                 {48000, 1, ""},
                 {44100, 1, "-movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 200000"},
                 {16000, 2, "-f 3gp -brand 3gp5"}};
    int i = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels " + c.extra);
        // The index keeps the file names apart, and ffmpeg picks the container from the extension
        // unless -f overrides it.
        std::string name =
            "aac" + std::to_string(i++) + (std::string(c.extra).find("3gp") != std::string::npos ? ".3gp" : ".m4a");
        std::string path =
            encode_with_ffmpeg(name, c.rate, c.channels, 1.5, std::string("-c:a aac -b:a 96k ") + c.extra);
        ASSERT_FALSE(path.empty());
        decoded_t d = decode_all(nb_mp4_reader_open, path);
        ASSERT_EQ(d.open_status, NB_STATUS_SUCCESS);
        ASSERT_EQ(d.read_status, NB_STATUS_SUCCESS);
        EXPECT_EQ(d.rate, c.rate);
        EXPECT_EQ(d.channels, c.channels);
        // The reader reports the file's channel count but is expected to deliver mono, so a stereo
        // source is mixed down before comparing.
        std::vector<int16_t> want = to_mono(test_signal(c.rate, c.channels, 1.5), c.channels);
        // Encoder delay and padding change the length by whole frames; the margin is three frames
        // of 1024 samples.
        EXPECT_NEAR(double(d.samples.size()), double(want.size()), 2048 + 1024);
        int lag = 0;
        EXPECT_GT(best_correlation(want, d.samples, 2500, &lag), 0.9);
        // Correlation is normalised and cannot see a wrong volume, so the level is checked
        // separately.
        EXPECT_NEAR(rms(d.samples), rms(want), rms(want) * 0.25);
    }
}

TEST(Mp4Reader, AmrTotalComesFromTheStoredBytes) {
    // 100 frames of 32 bytes make 16000 samples at 8000 Hz, wherever the unit
    // boundaries fall.
    for (size_t unit_bytes : {32u, 50u, 3200u}) {
        SCOPED_TRACE(unit_bytes);
        decoded_t d = decode_all(nb_mp4_reader_open, write_case("amr.3gp", make_mp4(amr_spec(100, unit_bytes))));
        ASSERT_EQ(d.open_status, NB_STATUS_SUCCESS);
        ASSERT_EQ(d.read_status, NB_STATUS_SUCCESS);
        EXPECT_EQ(d.total, 16000);
        EXPECT_EQ(d.rate, 8000);
        EXPECT_EQ(d.channels, 1);
        std::vector<int16_t> want = test_signal(8000, 1, 2.0);
        EXPECT_GT(best_correlation(want, d.samples, 400), 0.8);
    }
}

TEST(Mp4Reader, SampleSizeAndChunkOffsetBoxes) {
    // stz2 at every field width and 64-bit chunk offsets place the same bytes.
    struct {
        int bits;
        bool co64;
        size_t unit_bytes;
    } cases[] = {{32, true, 50}, {16, false, 50}, {8, false, 50}, {4, false, 13}, {4, true, 7}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.bits);
        file_spec_t f = amr_spec(20, c.unit_bytes);
        f.size_box_bits = c.bits;
        f.co64 = c.co64;
        // No case divides evenly by 3, so the last chunk is shorter and "stsc" needs a second
        // entry: 640 bytes in 50-byte units make 13 units, in chunks of 3, 3, 3, 3 and 1.
        f.units_per_chunk = 3;
        decoded_t d = decode_all(nb_mp4_reader_open, write_case("sizes.3gp", make_mp4(f)));
        ASSERT_EQ(d.open_status, NB_STATUS_SUCCESS);
        EXPECT_EQ(d.read_status, NB_STATUS_SUCCESS);
        EXPECT_EQ(d.total, 20 * 160);
        EXPECT_GT(best_correlation(test_signal(8000, 1, 0.4), d.samples, 400), 0.7);
    }
}

TEST(Mp4Reader, TrackChoiceEditListsAndDescriptors) {
    const aac_stream_t &s = aac_units();
    ASSERT_FALSE(s.units.empty());
    struct {
        const char *name;
        std::function<void(file_spec_t &)> change;
        nb_status_t status;
    } cases[] = {
        {"plain", [](file_spec_t &) {}, NB_STATUS_SUCCESS},
        {"video only",
         [](file_spec_t &f) {
             f.tracks[0] = {"vide", {"avc1"}};
         },
         NB_STATUS_INVALID_ARGUMENT},
        {"video then sound",
         [](file_spec_t &f) {
             f.tracks.insert(f.tracks.begin(), track_spec_t{"vide", {"avc1"}});
         },
         NB_STATUS_SUCCESS},
        {"second sample entry",
         [](file_spec_t &f) {
             f.tracks[0].entries = {"ac-3", "mp4a"};
         },
         NB_STATUS_SUCCESS},
        {"no usable sample entry", [](file_spec_t &f) { f.tracks[0].entries = {"ac-3"}; }, NB_STATUS_INVALID_ARGUMENT},
        {"empty edit then normal edit",
         [](file_spec_t &f) {
             // Accepted, yet the samples must equal the reference without edits, so a media time
             // of 1024 is not expected to trim the start.
             f.tracks[0].edit_media_times = {-1, 1024};
         },
         NB_STATUS_SUCCESS},
        {"two normal edits",
         [](file_spec_t &f) {
             f.tracks[0].edit_media_times = {0, 1024};
         },
         NB_STATUS_INVALID_ARGUMENT},
        {"URL-flagged descriptor", [](file_spec_t &f) { f.tracks[0].url_flag = true; }, NB_STATUS_INVALID_ARGUMENT},
        {"minf before hdlr", [](file_spec_t &f) { f.tracks[0].minf_before_hdlr = true; }, NB_STATUS_RUNTIME_ERROR},
        {"second moov", [](file_spec_t &f) { f.second_moov = true; }, NB_STATUS_INVALID_ARGUMENT},
        {"box of size 0 at the end", [](file_spec_t &f) { f.trailing_zero_size_box = true; }, NB_STATUS_SUCCESS},
        {"fragments",
         [](file_spec_t &f) {
             // The gap between 2 and 5 is deliberate input: sequence numbers have to rise but need
             // not be consecutive.
             f.fragment_sequences = {1, 2, 5};
         },
         NB_STATUS_SUCCESS},
        {"fragments with equal sequence numbers",
         [](file_spec_t &f) {
             f.fragment_sequences = {1, 2, 2};
         },
         NB_STATUS_INVALID_ARGUMENT},
        {"fragment numbered 0", [](file_spec_t &f) { f.fragment_sequences = {0}; }, NB_STATUS_INVALID_ARGUMENT},
        {"bad configuration", [](file_spec_t &f) { f.config = std::string("\xF8\x00", 2); },
         NB_STATUS_INVALID_ARGUMENT},
    };
    decoded_t reference = decode_all(nb_mp4_reader_open, write_case("plain.m4a", make_mp4(aac_spec())));
    ASSERT_EQ(reference.open_status, NB_STATUS_SUCCESS);
    // One second at 16000 Hz was encoded. The bound keeps the comparisons below from passing on
    // empty or very short output.
    ASSERT_GT(reference.total, 14000);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh spec per case keeps one change from carrying over into the next.
        file_spec_t f = aac_spec();
        c.change(f);
        decoded_t d = decode_all(nb_mp4_reader_open, write_case("case.m4a", make_mp4(f)));
        EXPECT_EQ(d.open_status, c.status);
        if (c.status != NB_STATUS_SUCCESS) continue;
        EXPECT_EQ(d.read_status, NB_STATUS_SUCCESS);
        // Every accepted layout delivers exactly the same samples.
        EXPECT_EQ(d.samples, reference.samples);
    }
}

TEST(Mp4Reader, MissingFileAndForeignBytes) {
    decoded_t missing = decode_all(nb_mp4_reader_open, work_dir() + "/no-such-file.m4a");
    EXPECT_EQ(missing.open_status, NB_STATUS_IO_ERROR);
    // Read as a box header, the text claims a size of 0x61616161, far past the end, but an unknown
    // format must be reported rather than a read error.
    decoded_t text = decode_all(nb_mp4_reader_open, write_case("text.m4a", std::string(100, 'a')));
    EXPECT_EQ(text.open_status, NB_STATUS_INVALID_ARGUMENT);
    // A "moov" that claims more bytes than the file holds.
    std::string cut = make_mp4(amr_spec(10, 32));
    // "moov" is the last box here, so the cut falls inside it while its size field stays
    // unchanged.
    cut.resize(cut.size() - 20);
    EXPECT_EQ(decode_all(nb_mp4_reader_open, write_case("cut.3gp", cut)).open_status, NB_STATUS_IO_ERROR);
}

TEST(Mp4Reader, AllocationFailuresLeakNothing) {
    // The two files take different routes through the reader: fragments with an AAC configuration,
    // and plain chunk tables with AMR.
    for (const std::string &path : {write_case("oom.m4a", make_mp4([] {
                                                   file_spec_t f = aac_spec();
                                                   f.fragment_sequences = {1, 2};
                                                   return f;
                                               }())),
                                    write_case("oom.3gp", make_mp4(amr_spec(30, 50)))}) {
        expect_open_survives_allocation_failures(nb_mp4_reader_open, path);
    }
}

TEST(Mp4Reader, DamagedFilesEndWithAStatus) {
    file_spec_t frag = aac_spec();
    frag.fragment_sequences = {1, 2, 3};
    // The last argument seeds the random generator, so a failing round can be repeated.
    mutate_and_read(nb_mp4_reader_open, write_case("fuzz-frag.m4a", make_mp4(frag)), 300, 1);
    mutate_and_read(nb_mp4_reader_open, write_case("fuzz.3gp", make_mp4(amr_spec(40, 50))), 300, 2);
    // Placed after the first two runs so that they still take place where ffmpeg is absent.
    QUILL_SKIP_WITHOUT_TOOLS("ffmpeg");
    std::string ffmpeg_file = encode_with_ffmpeg("fuzz.m4a", 44100, 2, 0.5, "-c:a aac");
    ASSERT_FALSE(ffmpeg_file.empty());
    mutate_and_read(nb_mp4_reader_open, ffmpeg_file, 300, 3);
}
