// Ogg pages of the logical streams a reader decodes, read from a file 4096
// bytes at a time. An Ogg file may hold several logical streams: multiplexed
// ones (pages of other streams interleaved with ours) are skipped, and chained
// ones (a new stream after the previous one's last page, as concatenated
// recordings are) are followed link after link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <ogg/ogg.h>

#include "nb_quill.h"

struct nb_ogg_page_reader_t {
    FILE *file;
    ogg_sync_state sync;
    ogg_page page;
    ogg_stream_state stream;
    bool stream_ready; // `stream` initialised from a beginning-of-stream page
    bool stream_ended; // the current stream's last page was seen
    // Set at the end of the file when the current stream had not reached its
    // last page: the file was cut short.
    bool ended_early;
    // Number of streams started since the open or the last rewind; a reader
    // sees a new link when it changes.
    int32_t links;
    // First bytes of the first packet of the streams to decode ("OpusHead",
    // "\x01vorbis"); streams of other codecs are skipped.
    const char *signature;
    size_t signature_size;
};

// Statuses: 1 allocation, 2 the file cannot be opened. Release with
// nb_ogg_page_reader_close whatever the result. `signature` must outlive the
// reader.
nb_status_t nb_ogg_page_reader_open(const char *path, const char *signature, size_t signature_size,
                                    nb_ogg_page_reader_t **out);
void nb_ogg_page_reader_close(nb_ogg_page_reader_t *reader);

// Submits the next page of the decoded streams to the stream state:
// NB_STATUS_SUCCESS, or NB_STATUS_IO_ERROR at the end of the file,
// NB_STATUS_INVALID_STATE for a page the stream refuses (another version) or
// data the sync layer refuses, NB_STATUS_OUT_OF_MEMORY when the sync layer has
// no buffer.
nb_status_t nb_ogg_next_page(nb_ogg_page_reader_t *reader);

// Next packet of the decoded streams, reading pages as needed:
// NB_STATUS_SUCCESS with a packet, else the page reader's status. Holes in the data are skipped.
nb_status_t nb_ogg_next_packet(nb_ogg_page_reader_t *reader, ogg_packet *packet);

// Back to the start of the file with empty sync and stream states and no
// link started: NB_STATUS_SUCCESS, or NB_STATUS_INVALID_STATE when no stream
// was ever found or the file cannot be rewound.
nb_status_t nb_ogg_rewind(nb_ogg_page_reader_t *reader);
