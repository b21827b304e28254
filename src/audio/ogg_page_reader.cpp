/*
 * Turns a file into the packets of the wanted streams with libogg: file bytes go into the sync
 * state, which yields pages, and accepted pages go into the stream state, which yields packets.
 * Callers pull packets, and pages are read only when the current stream has none ready. One
 * logical stream is followed at a time, chosen by the signature at the start of its first page.
 * The link counter tells callers that a packet belongs to a new stream, and a rewind starts it
 * again from zero.
 */
#include "audio/ogg_page_reader.h"

#include <cstring>

#include "platform/nb_alloc.h"
#include "platform/nb_platform.h"

namespace {

// The first packet of a stream opens the body of its first page, so the page can be judged before
// any stream state exists.
bool starts_decoded_stream(const nb_ogg_page_reader_t *reader, const ogg_page *page) {
    return page->body_len >= long(reader->signature_size) &&
           memcmp(page->body, reader->signature, reader->signature_size) == 0;
}

} // namespace

nb_status_t nb_ogg_page_reader_open(const char *path, const char *signature, size_t signature_size,
                                    nb_ogg_page_reader_t **out) {
    *out = static_cast<nb_ogg_page_reader_t *>(nb_calloc(1, sizeof(nb_ogg_page_reader_t)));
    if (!*out) return NB_STATUS_OUT_OF_MEMORY;
    // Done before the file is opened, so that closing can clear the sync state even when the open
    // fails.
    ogg_sync_init(&(*out)->sync);
    (*out)->signature = signature;
    (*out)->signature_size = signature_size;
    (*out)->file = nb_fopen_utf8(path, "rb");
    return (*out)->file ? NB_STATUS_SUCCESS : NB_STATUS_IO_ERROR;
}

void nb_ogg_page_reader_close(nb_ogg_page_reader_t *reader) {
    if (!reader) return;
    // The stream state is initialised only once a wanted stream has been found; the flag guards
    // against clearing it before that.
    if (reader->stream_ready) ogg_stream_clear(&reader->stream);
    ogg_sync_clear(&reader->sync);
    if (reader->file) fclose(reader->file);
    nb_mem_free(reader);
}

nb_status_t nb_ogg_next_page(nb_ogg_page_reader_t *reader) {
    for (;;) {
        // pageout returns -1 after skipping bytes that are not a page; each
        // call consumes data, so the loop ends with the file.
        while (ogg_sync_pageout(&reader->sync, &reader->page) != 1) {
            char *buffer = ogg_sync_buffer(&reader->sync, 4096);
            if (!buffer) return NB_STATUS_OUT_OF_MEMORY;
            size_t n = fread(buffer, 1, 4096, reader->file);
            if (n == 0) {
                // A file that stops between two links, or in which no wanted stream was found,
                // does not count as cut short.
                reader->ended_early = reader->stream_ready && !reader->stream_ended;
                return NB_STATUS_IO_ERROR;
            }
            if (ogg_sync_wrote(&reader->sync, long(n)) != 0) return NB_STATUS_INVALID_STATE;
        }
        ogg_page *page = &reader->page;
        if (ogg_page_bos(page)) {
            // Beginning pages of streams multiplexed with ours, and links of
            // another codec, are not ours to decode.
            if ((reader->stream_ready && !reader->stream_ended) || !starts_decoded_stream(reader, page)) continue;
            if (reader->stream_ready) ogg_stream_clear(&reader->stream);
            reader->stream_ready = ogg_stream_init(&reader->stream, ogg_page_serialno(page)) == 0;
            if (!reader->stream_ready) return NB_STATUS_INVALID_STATE;
            reader->stream_ended = false;
            // Goes from 0 to 1 at the first stream, so a caller that remembers 0 sees even that
            // one as new.
            ++reader->links;
        } else if (!reader->stream_ready || reader->stream_ended ||
                   ogg_page_serialno(page) != reader->stream.serialno) {
            continue;
        }
        if (ogg_stream_pagein(&reader->stream, page) != 0) return NB_STATUS_INVALID_STATE;
        if (ogg_page_eos(page)) reader->stream_ended = true;
        return NB_STATUS_SUCCESS;
    }
}

// Drains the stream state before asking for a page. The order matters because a page that starts a
// new link clears that state, and packets still waiting in it would be lost.
nb_status_t nb_ogg_next_packet(nb_ogg_page_reader_t *reader, ogg_packet *packet) {
    for (;;) {
        if (reader->stream_ready) {
            int r = ogg_stream_packetout(&reader->stream, packet);
            if (r == 1) return NB_STATUS_SUCCESS;
            if (r < 0) continue; // a hole: the next packet follows it
        }
        nb_status_t st = nb_ogg_next_page(reader);
        if (st != NB_STATUS_SUCCESS) return st;
    }
}

nb_status_t nb_ogg_rewind(nb_ogg_page_reader_t *reader) {
    if (!reader->stream_ready) return NB_STATUS_INVALID_STATE;
    // Drops bytes read ahead from the old position; they would otherwise be joined to the
    // beginning of the file.
    ogg_sync_reset(&reader->sync);
    ogg_stream_clear(&reader->stream);
    reader->stream_ready = false;
    reader->stream_ended = false;
    reader->links = 0;
    if (fseeko(reader->file, 0, SEEK_SET) != 0) return NB_STATUS_INVALID_STATE;
    return NB_STATUS_SUCCESS;
}
