// Ogg pages of one logical stream, read from a file 4096 bytes at a time.
#pragma once

#include <cstdio>

#include <ogg/ogg.h>

#include "nb_quill.h"

struct nb_ogg_page_reader_t {
    FILE *file;
    ogg_sync_state sync;
    ogg_page page;
    ogg_stream_state stream;
    bool stream_ready; // `stream` initialised from a beginning-of-stream page
};

// Statuses: 1 allocation, 2 the file cannot be opened. Release with
// nb_ogg_page_reader_close whatever the result.
nb_status_t nb_ogg_page_reader_open(const char *path, nb_ogg_page_reader_t **out);
void nb_ogg_page_reader_close(nb_ogg_page_reader_t *reader);

// Submits the next page to the stream state: 0, or 2 at the end of the file,
// 6 for a page the stream refuses (another stream, another version) or data
// the sync layer refuses, 1 when the sync layer has no buffer.
nb_status_t nb_ogg_next_page(nb_ogg_page_reader_t *reader);

// Next packet of the stream, reading pages as needed: 0 with a packet, else
// the page reader's status. Holes in the data are skipped.
nb_status_t nb_ogg_next_packet(nb_ogg_page_reader_t *reader, ogg_packet *packet);

// Back to the start of the file with empty sync and stream states: 0, or 6
// when there is no stream state to reset or the file cannot be rewound.
nb_status_t nb_ogg_rewind(nb_ogg_page_reader_t *reader);
