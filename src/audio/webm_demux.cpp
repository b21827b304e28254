// Built with exceptions enabled (see src/audio/CMakeLists.txt): the parser keeps its
// elements in standard containers, which throw on allocation failure.
#include "audio/webm_demux.h"

#include <cstring>
#include <new>

#include <webm/callback.h>
#include <webm/reader.h>
#include <webm/status.h>
#include <webm/webm_parser.h>

#include "platform/nb_alloc.h"

namespace {

// Walks a WebM file with the libwebm parser and notes, for the first Opus or Vorbis audio track,
// its parameters, its codec private data and where each frame lies; the frame bytes themselves are
// skipped. demux() measures the file and calls Feed, which pulls bytes through file_reader_t and
// reports elements to collector_t. There OnTrackEntry picks the track, the block callbacks set
// in_track_, and OnFrame appends to the list when it is set. The collector writes straight into
// the caller's track, so a failed parse leaves its partial results there for the caller to
// release.
class file_reader_t : public webm::Reader {
public:
    file_reader_t(FILE *file, uint64_t size) : file_(file), size_(size) {}

    // position_ grows by what fread delivered, so it keeps matching the file offset even after a
    // short read.
    webm::Status Read(std::size_t num_to_read, std::uint8_t *buffer, std::uint64_t *num_actually_read) override {
        *num_actually_read = 0;
        if (num_to_read == 0) return webm::Status(webm::Status::kOkCompleted);
        size_t n = fread(buffer, 1, num_to_read, file_);
        position_ += n;
        *num_actually_read = n;
        if (n == num_to_read) return webm::Status(webm::Status::kOkCompleted);
        return webm::Status(n > 0 ? webm::Status::kOkPartial : webm::Status::kEndOfFile);
    }

    // Seeking past the end of a file succeeds, so the distance is first clamped to the measured
    // size. With size 1000 and position 900, a skip of 300 moves 100 and reports kOkPartial; the
    // next one reports kEndOfFile.
    webm::Status Skip(std::uint64_t num_to_skip, std::uint64_t *num_actually_skipped) override {
        *num_actually_skipped = 0;
        if (num_to_skip == 0) return webm::Status(webm::Status::kOkCompleted);
        uint64_t left = position_ < size_ ? size_ - position_ : 0;
        uint64_t n = num_to_skip < left ? num_to_skip : left;
        if (n == 0) return webm::Status(webm::Status::kEndOfFile);
        if (fseeko(file_, off_t(position_ + n), SEEK_SET) != 0) return webm::Status(webm::Status::kEndOfFile);
        position_ += n;
        *num_actually_skipped = n;
        return webm::Status(n == num_to_skip ? webm::Status::kOkCompleted : webm::Status::kOkPartial);
    }

    std::uint64_t Position() const override { return position_; }

private:
    FILE *file_;
    uint64_t size_;
    uint64_t position_ = 0;
};

class collector_t : public webm::Callback {
public:
    collector_t(nb_webm_track_t *track, uint64_t file_size) : track_(track), file_size_(file_size) {}

    // demux() reads these three flags after the parse, because the parser's status alone does not
    // tell a file without usable audio from a damaged one.
    bool tracks_seen = false;
    bool chosen = false;
    bool out_of_memory = false;

    webm::Status OnElementBegin(const webm::ElementMetadata &metadata, webm::Action *action) override {
        // An element that claims more bytes than the file has left would only
        // make the parser reserve memory for data that does not exist. The
        // containers of the audio are exempt: in a cut file they end early,
        // and what they held before the cut is still worth decoding.
        bool container = metadata.id == webm::Id::kSegment || metadata.id == webm::Id::kCluster ||
                         metadata.id == webm::Id::kBlockGroup || metadata.id == webm::Id::kSimpleBlock ||
                         metadata.id == webm::Id::kBlock;
        // Subtracting step by step avoids a sum that could wrap in 64 bits. In a file of 1000
        // bytes, an element at 900 with a 5-byte header may claim 95 bytes but not 96. An unknown
        // size is a marker, not a length, so it is not compared.
        if (!container && metadata.size != webm::kUnknownElementSize &&
            (metadata.position > file_size_ || metadata.header_size > file_size_ - metadata.position ||
             metadata.size > file_size_ - metadata.position - metadata.header_size))
            return webm::Status(webm::Status::kInvalidElementSize);
        if (metadata.id == webm::Id::kCluster && tracks_seen && !chosen) {
            // No usable audio track: the clusters are of no interest.
            return webm::Status(webm::Status::kInvalidElementValue);
        }
        *action = webm::Action::kRead;
        return webm::Status(webm::Status::kOkCompleted);
    }

    // The first supported audio track wins and later entries leave it untouched. tracks_seen is
    // set for video entries too, so demux() can tell a file with no usable audio from one whose
    // tracks were never reached.
    webm::Status OnTrackEntry(const webm::ElementMetadata &, const webm::TrackEntry &entry) override {
        tracks_seen = true;
        if (chosen || entry.track_type.value() != webm::TrackType::kAudio) return ok();
        const std::string &id = entry.codec_id.value();
        nb_webm_codec_t codec = id == "A_VORBIS" ? NB_WEBM_CODEC_VORBIS
                                : id == "A_OPUS" ? NB_WEBM_CODEC_OPUS
                                                 : NB_WEBM_CODEC_NONE;
        if (codec == NB_WEBM_CODEC_NONE) return ok();
        chosen = true;
        track_number_ = entry.track_number.value();
        track_->codec = codec;
        track_->rate = entry.audio.value().sampling_frequency.value();
        track_->channels = entry.audio.value().channels.value();
        if (entry.codec_private.is_present()) {
            const std::vector<std::uint8_t> &data = entry.codec_private.value();
            // private_size has 32 bits, so the length is checked before it is narrowed.
            if (data.size() > UINT32_MAX) return webm::Status(webm::Status::kInvalidElementSize);
            // Present but empty data sets has_private and leaves private_data null with size 0.
            track_->has_private = true;
            track_->private_size = uint32_t(data.size());
            if (!data.empty()) {
                // The track outlives the parser and its entry, so it needs its own copy.
                track_->private_data = static_cast<uint8_t *>(nb_malloc(data.size()));
                if (!track_->private_data) return no_memory();
                memcpy(track_->private_data, data.data(), data.size());
            }
        }
        return ok();
    }

    webm::Status OnSimpleBlockBegin(const webm::ElementMetadata &, const webm::SimpleBlock &block,
                                    webm::Action *action) override {
        // Set once per block and applied by OnFrame to every frame in it, since a laced block
        // holds several.
        in_track_ = chosen && block.track_number == track_number_;
        *action = webm::Action::kRead;
        return ok();
    }

    webm::Status OnBlockBegin(const webm::ElementMetadata &, const webm::Block &block, webm::Action *action) override {
        in_track_ = chosen && block.track_number == track_number_;
        *action = webm::Action::kRead;
        return ok();
    }

    webm::Status OnFrame(const webm::FrameMetadata &metadata, webm::Reader *reader,
                         std::uint64_t *bytes_remaining) override {
        if (in_track_) {
            if (metadata.size > UINT32_MAX) return webm::Status(webm::Status::kInvalidElementSize);
            // Every frame takes at least one byte of the file.
            if (track_->frame_count >= file_size_ || track_->frame_count == UINT32_MAX)
                return webm::Status(webm::Status::kInvalidElementValue);
            if (track_->frame_count == capacity_) {
                // The list starts at 256 entries and then doubles: 256, 512, 1024.
                uint32_t more = capacity_ < 256 ? 256 : capacity_;
                // Keeps the new capacity within 32 bits: at 2147483648 entries it adds 2147483647
                // instead of doubling. The step cannot be zero, as a count of UINT32_MAX was
                // refused above.
                if (more > UINT32_MAX - capacity_) more = UINT32_MAX - capacity_;
                auto *bigger = static_cast<nb_webm_frame_t *>(
                    nb_realloc(track_->frames, (size_t(capacity_) + more) * sizeof(nb_webm_frame_t)));
                // The track takes the new pointer only after this test, so a failure does not
                // overwrite the list it owns with null.
                if (!bigger) return no_memory();
                track_->frames = bigger;
                capacity_ += more;
            }
            track_->frames[track_->frame_count++] = {metadata.position, uint32_t(metadata.size)};
        }
        return webm::Callback::OnFrame(metadata, reader, bytes_remaining); // skips the bytes
    }

private:
    static webm::Status ok() { return webm::Status(webm::Status::kOkCompleted); }
    webm::Status no_memory() {
        out_of_memory = true;
        return webm::Status(webm::Status::kNotEnoughMemory);
    }

    nb_webm_track_t *track_;
    uint64_t file_size_;
    uint64_t track_number_ = 0;
    bool in_track_ = false;
    uint32_t capacity_ = 0;
};

// The track must come in zeroed: frames goes to nb_realloc and frame_count serves as an index
// without being set first.
nb_status_t demux(FILE *file, nb_webm_track_t *track) {
    if (fseeko(file, 0, SEEK_END) != 0) return NB_STATUS_INVALID_STATE;
    off_t size = ftello(file);
    // The reader starts counting at position 0, so the file has to be rewound after measuring.
    if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) return NB_STATUS_INVALID_STATE;
    file_reader_t reader(file, uint64_t(size));
    collector_t collector(track, uint64_t(size));
    webm::WebmParser parser;
    webm::Status status = parser.Feed(&collector, &reader);
    // Tested first, so that running out of memory is not reported as a missing track.
    if (collector.out_of_memory || status.code == webm::Status::kNotEnoughMemory) return NB_STATUS_OUT_OF_MEMORY;
    // A clean parse without tracks means the file has none; a failed one means they were not
    // reached.
    if (!collector.tracks_seen) return status.completed_ok() ? NB_STATUS_INVALID_ARGUMENT : NB_STATUS_INVALID_STATE;
    if (!collector.chosen) return NB_STATUS_INVALID_ARGUMENT;
    // A failure among the clusters (a cut or damaged file) keeps the frames
    // found before it, as a streaming demultiplexer would have delivered them.
    track->cut_short = !status.completed_ok();
    return NB_STATUS_SUCCESS;
}

} // namespace

nb_status_t nb_webm_demux(FILE *file, nb_webm_track_t *track) {
    try {
        return demux(file, track);
    } catch (const std::bad_alloc &) {
        return NB_STATUS_OUT_OF_MEMORY;
    } catch (...) {
        return NB_STATUS_INVALID_STATE;
    }
}

// Clearing the struct drops the freed pointers, so a second release does not free them again.
void nb_webm_track_release(nb_webm_track_t *track) {
    nb_mem_free(track->private_data);
    nb_mem_free(track->frames);
    *track = {};
}
