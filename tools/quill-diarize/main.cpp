// quill-diarize: the engine's diarizer alone, for tuning and measuring the
// speaker section of a model without running recognition.
//
//   quill-diarize label SECTION FEATS OUT
//       every recording of FEATS (the output of `quill-features features`)
//       through the diarizer built from SECTION (a diarization section as
//       `quill-model build --diarization` takes it): embeddings and clustering
//   quill-diarize embed SECTION FEATS OUT
//       the engine's embeddings alone, in the form `cluster` reads
//   quill-diarize cluster SECTION EMBEDDINGS THRESHOLDS OUT [FEATS]
//       the clustering alone on given embeddings (per recording: int32 blocks,
//       int32 dim, blocks x dim float32), once per line of THRESHOLDS (five
//       numbers: merge, final reassign, new speaker, reassign, reference), with
//       the reference centroid of SECTION; with FEATS (the same recordings'
//       features, as for `label`) the pauses are found as the engine finds
//       them, without it every block counts as speech
//
// OUT: per recording (per threshold line, then recording, for `cluster`):
// int32 blocks, then blocks int32 labels (-1 for a recording that failed).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "compute/nb_device.h"
#include "compute/nb_tensor.h"
#include "diarization/nb_clustering.h"
#include "diarization/nb_diarizer.h"
#include "error/nb_error.h"
#include "platform/nb_alloc.h"

namespace {

// Replaces whatever the vector held with the whole file. False means the file could not be opened;
// an empty file gives true and an empty vector, so callers check sizes themselves.
bool read_all(const std::string &path, std::vector<char> *bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The count goes out even when it is zero or negative, the labels only when it is positive, so
// labels may be null for a count of 0 or -1. Three labels take 4 + 12 = 16 bytes.
void write_labels(std::ofstream &out, const int32_t *labels, int32_t blocks) {
    out.write(reinterpret_cast<const char *>(&blocks), 4);
    if (blocks > 0) out.write(reinterpret_cast<const char *>(labels), (std::streamsize)blocks * 4);
}

// `embed` writes per recording int32 blocks, int32 dim and the embeddings
// (blocks 0 with dim 0 for a recording that failed); `label` the labels.
int label(const std::string &section, const std::string &feats_path, const std::string &out_path, bool embed) {
    nb_device_t *device = nullptr;
    if (nb_device_open("cpu:1", nullptr, &device) != NB_STATUS_SUCCESS) return 1;
    FILE *file = fopen(section.c_str(), "rb");
    if (!file) {
        std::cerr << "quill-diarize: cannot open " << section << "\n";
        return 2;
    }
    nb_error_begin_call();
    nb_quill_diarizer_t *diarizer = nullptr;
    // The section is read from the start of the open file, which is closed before the status is
    // looked at so that success and failure both close it. This one diarizer then serves every
    // recording of the run.
    nb_status_t status = nb_diarizer_create(device, file, &diarizer);
    fclose(file);
    if (status != NB_STATUS_SUCCESS) {
        std::cerr << "quill-diarize: bad section, status " << status << "\n";
        return 1;
    }
    std::vector<char> feats;
    if (!read_all(feats_path, &feats)) return 2;
    std::ofstream out(out_path, std::ios::binary);
    // Position in the feature bytes. A record is an int32 block count followed by 160 bytes per
    // block, so a recording of 3 blocks takes 4 + 480 = 484 bytes.
    size_t pos = 0;
    int failures = 0;
    // Writes the record that stands for a recording without a result, so that later records still
    // match their recordings by order: two zeros (8 bytes) when embedding, a lone count of -1 (4
    // bytes) when labelling.
    auto write_nothing = [&out, embed] {
        if (embed) {
            const int32_t none[2] = {0, 0};
            out.write(reinterpret_cast<const char *>(none), sizeof none);
        } else {
            write_labels(out, nullptr, -1);
        }
    };
    while (pos + 4 <= feats.size()) {
        int32_t blocks = 0;
        memcpy(&blocks, feats.data() + pos, 4);
        pos += 4;
        // `quill-features` marks an unreadable file with a count of -1 and no rows after it, so
        // just the four count bytes are consumed here. A count of 0 is treated alike, and neither
        // adds to the failures.
        if (blocks <= 0) {
            write_nothing();
            continue;
        }
        // 160 bytes are 80 int16 values: two hops of 40 band energies for each block.
        uint32_t bytes = (uint32_t)blocks * 160;
        if (pos + bytes > feats.size()) break;
        nb_tensor_t *t = nb_tensor_create(device, bytes, 0);
        // The old contents can be discarded because the copy below fills the whole tensor. A null
        // dst covers both a failed creation and a failed mapping.
        void *dst = t ? nb_tensor_map(device, t, NB_MAP_DISCARD) : nullptr;
        int32_t *labels = nullptr;
        const int32_t dim = nb_diarizer_dim(diarizer);
        // Sized only when embedding, with dim floats per block; the diarizer writes straight into
        // it. Labels instead come back as an array that this function must free.
        std::vector<float> embeddings(embed ? (size_t)blocks * dim : 0);
        // Set in advance so that a null dst, where neither diarizer call is made, ends in the same
        // failure branch as a call that fails.
        status = NB_STATUS_OUT_OF_MEMORY;
        if (dst) {
            memcpy(dst, feats.data() + pos, bytes);
            nb_tensor_unmap(device, t, NB_UNMAP_CHANGED);
            nb_error_begin_call();
            status = embed ? nb_diarizer_embed(diarizer, t, blocks, embeddings.data())
                           : nb_diarizer_label(diarizer, t, blocks, &labels);
        }
        // Destroying the tensor and moving past the rows both come before the status check. A
        // failed recording therefore still frees its tensor, and the next pass starts at the next
        // count.
        if (t) nb_tensor_destroy(device, t);
        pos += bytes;
        // One failed recording does not end the run: it gets its placeholder record, and the
        // failure count turns the exit status into 3 at the end.
        if (status != NB_STATUS_SUCCESS) {
            std::cerr << "quill-diarize: " << (embed ? "embedding" : "labelling") << " failed with status " << status
                      << "\n";
            ++failures;
            write_nothing();
            continue;
        }
        // The record `cluster` reads back: 2 blocks of dimension 4 give 8 bytes of header and 2 x
        // 4 x 4 = 32 bytes of floats.
        if (embed) {
            out.write(reinterpret_cast<const char *>(&blocks), 4);
            out.write(reinterpret_cast<const char *>(&dim), 4);
            out.write(reinterpret_cast<const char *>(embeddings.data()), (std::streamsize)embeddings.size() * 4);
            continue;
        }
        write_labels(out, labels, blocks);
        nb_mem_free(labels);
        // Comes after the labels have been written and freed, once for each recording labelled
        // with success.
        nb_diarizer_finish(diarizer);
    }
    // The diarizer was created on this device, so it is released first.
    nb_diarizer_release(diarizer);
    nb_device_release(device);
    // An error on the output stream outranks failed recordings: 2 for the stream, else 3 if any
    // recording failed, else 0.
    return out ? (failures ? 3 : 0) : 2;
}

// Holds the embeddings and features in memory because every usable line of thresholds runs through
// all recordings again from the beginning.
int cluster(const std::string &section, const std::string &emb_path, const std::string &thresholds_path,
            const std::string &out_path, const std::string &feats_path) {
    std::vector<char> sec, emb, feats;
    // Eight bytes are the header of the first record, which is needed below to learn the
    // dimension.
    if (!read_all(section, &sec) || !read_all(emb_path, &emb) || emb.size() < 8) return 2;
    if (!feats_path.empty() && !read_all(feats_path, &feats)) return 2;
    int32_t dim = 0;
    // The second int32 of the first record. It fixes the dimension for the whole run; the loop
    // below refuses a record with another one.
    memcpy(&dim, emb.data() + 4, 4);
    // The section ends with int32 n and n floats of the reference centroid.
    size_t tail = 4 + 4 * (size_t)dim;
    int32_t n = 0;
    if (dim <= 0 || sec.size() < tail) return 2;
    // The centroid is found by counting back from the end of the section. With dimension 4 the
    // tail is 20 bytes: the count sits 20 bytes before the end and the floats start 16 bytes
    // before it.
    memcpy(&n, sec.data() + sec.size() - tail, 4);
    if (n != dim) {
        std::cerr << "quill-diarize: reference length " << n << " differs from dimension " << dim << "\n";
        return 2;
    }
    std::vector<float> reference(dim);
    memcpy(reference.data(), sec.data() + sec.size() - 4 * (size_t)dim, 4 * (size_t)dim);
    std::ifstream thresholds(thresholds_path);
    std::ofstream out(out_path, std::ios::binary);
    std::string line;
    std::vector<int32_t> labels;
    std::vector<float> rows;
    while (std::getline(thresholds, line)) {
        std::istringstream fields(line);
        nb_diarization_params_t params = {};
        // The numbers must come in this order. A line that does not begin with five numbers, such
        // as a blank one, is passed over and adds no records to OUT, so count usable lines when
        // splitting OUT. Text after the fifth number is ignored.
        if (!(fields >> params.merge_threshold >> params.final_reassign_threshold >> params.new_speaker_threshold >>
              params.reassign_threshold >> params.reference_threshold))
            continue;
        params.reference_length = dim;
        size_t feats_pos = 0;
        // The parameters point into the local vector, which must stay alive and unresized while
        // the clustering runs.
        params.reference_embedding = reference.data();
        // Both positions start again for each thresholds line and then advance together, one
        // recording at a time.
        size_t pos = 0;
        while (pos + 8 <= emb.size()) {
            int32_t blocks = 0, d = 0;
            memcpy(&blocks, emb.data() + pos, 4);
            memcpy(&d, emb.data() + pos + 4, 4);
            pos += 8;
            size_t bytes = (size_t)blocks * d * 4;
            // A record that does not fit ends the run at once, since the start of the next one
            // could not be relied on. As dim is positive, the comparison with it also rules out a
            // zero or negative d.
            if (blocks <= 0 || d != dim || pos + bytes > emb.size()) return 2;
            rows.resize((size_t)blocks * d);
            memcpy(rows.data(), emb.data() + pos, bytes);
            pos += bytes;
            labels.assign(blocks, -1);
            // Left empty, this means that every block counts as speech; it is then passed to the
            // clustering as null.
            std::vector<uint8_t> speech;
            if (!feats.empty()) {
                int32_t feat_blocks = 0;
                if (feats_pos + 4 > feats.size()) return 2;
                memcpy(&feat_blocks, feats.data() + feats_pos, 4);
                feats_pos += 4;
                // Recordings are paired with their features by order alone, so equal block counts
                // are the check that the two files belong together.
                if (feat_blocks != blocks || feats_pos + (size_t)feat_blocks * 160 > feats.size()) return 2;
                std::vector<int16_t> block_feats((size_t)blocks * 80);
                memcpy(block_feats.data(), feats.data() + feats_pos, (size_t)blocks * 160);
                feats_pos += (size_t)blocks * 160;
                speech.resize(blocks);
                bool pauses = false;
                if (nb_speaker_activity(block_feats.data(), blocks, speech.data(), &pauses) != NB_STATUS_SUCCESS)
                    return 2;
                // Without pauses the flags are dropped, and the clustering is called just as it is
                // when no FEATS is given.
                if (!pauses) speech.clear();
            }
            int32_t count = 0;
            nb_error_begin_call();
            if (nb_speaker_cluster(&params, rows.data(), speech.empty() ? nullptr : speech.data(), blocks, dim,
                                   labels.data(), &count) != NB_STATUS_SUCCESS)
                labels.assign(blocks, -1);
            // Unlike `label`, a recording whose clustering failed keeps its block count here and
            // gets -1 for each block: 3 blocks give 3, -1, -1, -1.
            write_labels(out, labels.data(), blocks);
        }
    }
    return out ? 0 : 2;
}

const char help_text[] = "quill-diarize: the engine's diarizer alone, for tuning and measuring the speaker\n"
                         "section of a model without running recognition.\n"
                         "\n"
                         "usage:\n"
                         "  quill-diarize label SECTION FEATS OUT\n"
                         "      every recording of FEATS (the output of `quill-features features`) through\n"
                         "      the diarizer built from SECTION (a diarization section as\n"
                         "      `quill-model build --diarization` takes it): embeddings and clustering\n"
                         "  quill-diarize embed SECTION FEATS OUT\n"
                         "      the engine's embeddings alone, in the form `cluster` reads\n"
                         "  quill-diarize cluster SECTION EMBEDDINGS THRESHOLDS OUT [FEATS]\n"
                         "      the clustering alone on given embeddings (per recording: int32 blocks,\n"
                         "      int32 dim, blocks x dim float32), once per line of THRESHOLDS (five\n"
                         "      numbers: merge, final reassign, new speaker, reassign, reference); with\n"
                         "      FEATS (the same recordings' features, as `label` reads them) the pauses\n"
                         "      are found as the engine finds them, without it every block is speech\n"
                         "\n"
                         "OUT: per recording (per threshold line, then recording, for `cluster`): int32\n"
                         "blocks, then blocks int32 labels (-1 for a recording that failed), little-endian.\n"
                         "Exit status: 0 on success, 2 for a usage error or a file that cannot be used.\n";

} // namespace

// The mode and the exact number of arguments are matched together, so a known mode with a missing
// or extra argument ends at the usage text with status 2. The modes `label` and `embed` share one
// function and differ in its last flag.
int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << help_text;
        return 0;
    }
    if (args.size() == 4 && args[0] == "label") return label(args[1], args[2], args[3], false);
    if (args.size() == 4 && args[0] == "embed") return label(args[1], args[2], args[3], true);
    // Without the sixth argument an empty path is passed, which `cluster` takes as no features.
    if ((args.size() == 5 || args.size() == 6) && args[0] == "cluster")
        return cluster(args[1], args[2], args[3], args[4], args.size() == 6 ? args[5] : std::string());
    std::cerr << "usage: quill-diarize label SECTION FEATS OUT\n"
                 "       quill-diarize embed SECTION FEATS OUT\n"
                 "       quill-diarize cluster SECTION EMBEDDINGS THRESHOLDS OUT [FEATS]\n"
                 "(quill-diarize --help explains them)\n";
    return 2;
}
