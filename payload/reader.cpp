// Streams the decompressed record stream out of the attached block on demand, through one window, so
// that neither the payload nor an entry is ever held in memory whole. A block in the launcher's file
// (after its image) is mapped a view at a time, each view unmapped once the decoder has taken it in:
// the decoder keeps what it needs of a view, so its input only ever moves forward.
//
// The block's pages are read from the launcher's medium as the decoder touches them. When that medium
// goes away (a USB stick pulled, a network share dropped) the system reports the failed read as an
// in-page error on the touching instruction: the launcher then ends as for a damaged payload, with
// the decode message and exit code 2, and a later start repairs whatever this one left half written.
//
// Record checksums cover content only: a changed name byte, a changed size or a block cut short (a
// launcher whose missing bytes the loader fills with zeros, read as the end mark) would pass them. So
// the reader also takes the CRC-32 of every byte of the block as the decoder consumes it, and at the
// end mark makes sure the frame ends there, the fill and count follow and nothing else does, and the
// CRC is the build block's: only then may the application start.
//
// Before anything is written, payload_check_before_unpacking reads the whole block once: its CRC-32
// (and, for a block after the image, its SHA-256) must be the build block's, and it must be one frame
// followed by its fill and count. A damaged block or another file put under the launcher's name is
// then refused with nothing written, instead of after the files decoded before the damage. The
// decoding that follows keeps its own checks: they are what a block whose CRC was taken over
// damage (a block embedded unchecked) still meets.
#include <zlib.h>
#include "payload.h"

#include "../format/onefile_format.h"

#include <bcrypt.h>
#include <stdlib.h>
#include <string.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: where the frame's first block starts
#include <zstd.h>

namespace {
const size_t window_capacity = payload_decode_buffer;
// How much of a mapped block is in view at a time: large enough that mapping costs nothing beside the
// decoding, small enough that a payload of gigabytes never occupies the address space whole.
const uint64_t view_span = 64ull << 20;

HANDLE source_mapping;      // NULL when the block is in memory
HANDLE source_file;         // the launcher's file the mapping is of, held until the reader closes
uint64_t source_next;       // the file offset of the first byte not yet in view
uint64_t source_end;        // the file offset just past the block
uint64_t source_start;      // the file offset of the block
const void *current_view;
uint64_t current_view_length;
const unsigned char *memory_block;  // the block when it lies in the image
size_t memory_block_size;
PVOID read_fault_handler;
// Set while the decoder reads the block: a fault then is the block's, whatever address Wine reports.
volatile bool decoding_now;

ZSTD_DCtx *decoding_context;
ZSTD_inBuffer decoder_input;
unsigned char *payload_window;
// size = bytes the last decoder run placed in the window, pos = how many of them were handed out.
ZSTD_outBuffer window_state;
// Whether the last decoder run filled the whole window: the decoder may then hold more output even
// when every input byte has been consumed. Kept across reads, since a read can end exactly where
// such a run ended and the next one must still get the rest.
bool last_run_filled_window;
// Whether the decoder has reached the end of the frame: the stream can hold nothing more.
bool frame_finished;
uLong block_crc;            // of the block's bytes consumed so far, magic included
uint64_t block_consumed;    // how many of them
uint64_t block_size;
// Where the frame ends in the block, once the check before unpacking has found it; until then the
// block's end. What a record may claim is weighed against the frame's bytes alone, as torvex does.
uint64_t frame_end_in_block;

[[noreturn]] void end_with_unreadable_payload() { exit_with_message(message_bad_payload); }

bool in_block_bytes(ULONG_PTR address) {
    if (source_mapping == NULL) return address - reinterpret_cast<ULONG_PTR>(memory_block) < memory_block_size;
    return current_view != NULL && address - reinterpret_cast<ULONG_PTR>(current_view) < current_view_length;
}

// Resumes the faulting thread in end_with_unreadable_payload, on a fresh frame below the faulting
// one, as though that had been called: the ending runs as ordinary code, not inside the dispatcher.
LONG CALLBACK on_read_fault(EXCEPTION_POINTERS *exception) {
    // Windows reports the failed read as an in-page error; Wine as an access violation. The block's
    // bytes are mapped readable, so neither can mean anything else there.
    const EXCEPTION_RECORD *record = exception->ExceptionRecord;
    DWORD code = record->ExceptionCode;
    if (code != EXCEPTION_IN_PAGE_ERROR && code != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    bool ours = record->NumberParameters >= 2 ? in_block_bytes(record->ExceptionInformation[1])
                                              : code == EXCEPTION_IN_PAGE_ERROR && decoding_now;
    if (!ours) return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT *context = exception->ContextRecord;
    context->Rsp = ((context->Rsp - 512) & ~static_cast<DWORD64>(15)) - 8;
    context->Rip = reinterpret_cast<DWORD64>(&end_with_unreadable_payload);
    return EXCEPTION_CONTINUE_EXECUTION;
}

void start_decoding(const unsigned char *input, size_t size) {
    if (read_fault_handler == NULL) read_fault_handler = AddVectoredExceptionHandler(1, on_read_fault);
    if (size < payload_magic_size || memcmp(input, payload_magic, payload_magic_size) != 0) {
        exit_with_message(message_missing_header);
    }
    payload_window = static_cast<unsigned char *>(malloc(window_capacity));
    if (payload_window == NULL) exit_with_message(message_no_memory);
    decoding_context = ZSTD_createDCtx();
    if (decoding_context == NULL) exit_with_message(message_no_memory);
    decoder_input = ZSTD_inBuffer{input + payload_magic_size, size - payload_magic_size, 0};
    window_state = ZSTD_outBuffer{payload_window, 0, 0};
    last_run_filled_window = false;
    frame_finished = false;
    block_crc = crc32(crc32(0L, Z_NULL, 0), input, payload_magic_size);
    block_consumed = payload_magic_size;
}

// The input bytes the decoder has taken in since the last call, into the block's CRC.
void note_consumed(const unsigned char *from, size_t count) {
    decoding_now = true;
    block_crc = crc32(block_crc, from, static_cast<uInt>(count));
    decoding_now = false;
    block_consumed += count;
}

// Puts the next part of a mapped block in view (views start at the system's allocation granularity)
// and makes it the decoder's input.
void map_next_view() {
    if (current_view != NULL) UnmapViewOfFile(current_view);
    current_view = NULL;
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    uint64_t start = source_next - source_next % system.dwAllocationGranularity;
    uint64_t length = source_end - start < view_span ? source_end - start : view_span;
    current_view = MapViewOfFile(source_mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                                 static_cast<DWORD>(start), static_cast<SIZE_T>(length));
    if (current_view == NULL) exit_with_system_error(message_bad_payload);
    current_view_length = length;
    const unsigned char *first = static_cast<const unsigned char *>(current_view) + (source_next - start);
    decoder_input = ZSTD_inBuffer{first, static_cast<size_t>(start + length - source_next), 0};
    source_next = start + length;
}
// How many bytes of the block the decoder has taken in, and had before and after its last run.
uint64_t run_input_from, run_input_to;
uint64_t block_bytes_taken() {
    if (source_mapping == NULL) {
        return static_cast<uint64_t>(static_cast<const unsigned char *>(decoder_input.src) - memory_block) + decoder_input.pos;
    }
    return source_next - source_start - (decoder_input.size - decoder_input.pos);
}
}  // namespace

void payload_open_block(const unsigned char *block, size_t size) {
    run_input_from = run_input_to = 0;
    source_mapping = NULL;
    source_file = NULL;
    frame_end_in_block = size;
    block_size = size;
    memory_block = block;
    memory_block_size = size;
    start_decoding(block, size);
}

void payload_open_mapping(HANDLE file, HANDLE mapping, uint64_t offset, uint64_t size) {
    source_mapping = mapping;
    source_file = file;
    frame_end_in_block = size;
    run_input_from = run_input_to = 0;
    source_next = offset;
    source_start = offset;
    source_end = offset + size;
    current_view = NULL;
    block_size = size;
    if (size < payload_magic_size) exit_with_message(message_missing_header);
    map_next_view();
    start_decoding(static_cast<const unsigned char *>(decoder_input.src), decoder_input.size);
}

void payload_read(void *destination, size_t count) {
    unsigned char *out = static_cast<unsigned char *>(destination);
    while (count > 0) {
        size_t available = window_state.size - window_state.pos;
        if (available != 0) {
            size_t k = available < count ? available : count;
            memcpy(out, payload_window + window_state.pos, k);
            window_state.pos += k;
            out += k;
            count -= k;
            continue;
        }
        if (decoder_input.pos >= decoder_input.size && source_mapping != NULL && source_next < source_end) {
            map_next_view();
        }
        // The record stream is one frame: past its end (a second frame, a skippable one) nothing more
        // is the stream's.
        if (frame_finished || (!last_run_filled_window && decoder_input.pos >= decoder_input.size)) {
            exit_with_message(message_bad_payload);
        }
        ZSTD_outBuffer run{payload_window, window_capacity, 0};
        run_input_from = block_bytes_taken();
        size_t before = decoder_input.pos;
        decoding_now = true;
        size_t result = ZSTD_decompressStream(decoding_context, &run, &decoder_input);
        decoding_now = false;
        run_input_to = block_bytes_taken();
        if (ZSTD_isError(result)) exit_with_message(message_bad_payload);
        note_consumed(static_cast<const unsigned char *>(decoder_input.src) + before, decoder_input.pos - before);
        frame_finished = result == 0;
        last_run_filled_window = run.pos == window_capacity;
        window_state = ZSTD_outBuffer{payload_window, run.pos, 0};
    }
}

unsigned payload_percent_read() {
    uint64_t total = source_mapping == NULL ? memory_block_size : source_end - source_start;
    if (total == 0) return 0;
    // One run of the decoder may take in far more input than the bytes handed out so far (a whole
    // compressible block fills the window at once): the run's input counts in proportion.
    uint64_t read = run_input_to;
    if (window_state.size != 0) {
        read = run_input_from + (run_input_to - run_input_from) * window_state.pos / window_state.size;
    }
    return read >= total ? 100u : static_cast<unsigned>(read * 100 / total);
}

uint64_t payload_input_left() {
    uint64_t taken = block_bytes_taken();
    return taken < frame_end_in_block ? frame_end_in_block - taken : 0;
}

// ---- The check before unpacking ---------------------------------------------------------------------
namespace {
// Finds where the block's one zstd frame ends by its block headers, as zstd's own frame-size search
// does, from the block's bytes fed in order however they are cut (views of a mapping).
struct frame_walk {
    enum phase_t { frame_header, block_header, done, broken } phase;
    uint64_t block_size;
    uint64_t at;       // block offset of the next byte fed
    uint64_t skip_to;  // bytes before this offset are content, not looked at
    unsigned char piece[ZSTD_FRAMEHEADERSIZE_MAX];
    size_t have, need;
    bool checksum;
    uint64_t frame_end;
};

void start_walk(frame_walk *w, uint64_t block_size) {
    *w = frame_walk{};
    w->phase = frame_walk::frame_header;
    w->block_size = block_size;
    w->skip_to = payload_magic_size;
    uint64_t rest = block_size > payload_magic_size ? block_size - payload_magic_size : 0;
    w->need = rest < ZSTD_FRAMEHEADERSIZE_MAX ? static_cast<size_t>(rest) : ZSTD_FRAMEHEADERSIZE_MAX;
    if (w->need == 0) w->phase = frame_walk::broken;
}

void feed_walk(frame_walk *w, const unsigned char *data, size_t count) {
    while (count > 0 && (w->phase == frame_walk::frame_header || w->phase == frame_walk::block_header)) {
        if (w->at < w->skip_to) {
            uint64_t skip = w->skip_to - w->at < count ? w->skip_to - w->at : count;
            w->at += skip;
            data += skip;
            count -= static_cast<size_t>(skip);
            continue;
        }
        size_t take = w->need - w->have < count ? w->need - w->have : count;
        memcpy(w->piece + w->have, data, take);
        w->have += take;
        w->at += take;
        data += take;
        count -= take;
        if (w->have < w->need) return;
        w->have = 0;
        if (w->phase == frame_walk::frame_header) {
            ZSTD_frameHeader header;
            size_t need = w->need;
            if (ZSTD_getFrameHeader(&header, w->piece, need) != 0 || header.frameType != ZSTD_frame || header.headerSize > need) {
                w->phase = frame_walk::broken;
                return;
            }
            w->checksum = header.checksumFlag != 0;
            w->phase = frame_walk::block_header;
            w->need = 3;
            // The bytes taken past the header are the first block's: walked again from there.
            unsigned char surplus[ZSTD_FRAMEHEADERSIZE_MAX];
            size_t extra = need - header.headerSize;
            memcpy(surplus, w->piece + header.headerSize, extra);
            w->at = payload_magic_size + header.headerSize;
            w->skip_to = w->at;
            feed_walk(w, surplus, extra);
            continue;
        }
        uint32_t header = w->piece[0] | static_cast<uint32_t>(w->piece[1]) << 8 | static_cast<uint32_t>(w->piece[2]) << 16;
        uint32_t type = (header >> 1) & 3;
        if (type == 3) {  // reserved: no decoder reads past it
            w->phase = frame_walk::broken;
            return;
        }
        w->skip_to = w->at + (type == 1 ? 1 : header >> 3);  // a repeated byte's block holds one byte
        if (header & 1) {
            w->frame_end = w->skip_to + (w->checksum ? 4 : 0);
            w->phase = frame_walk::done;
        }
    }
}

// The system's SHA-256 (bcrypt, loaded from the system folder on first use).
struct digest_state {
    BCRYPT_ALG_HANDLE algorithm;
    BCRYPT_HASH_HANDLE hash;
};

bool start_digest(digest_state *d) {
    *d = digest_state{};
    if (BCryptOpenAlgorithmProvider(&d->algorithm, BCRYPT_SHA256_ALGORITHM, NULL, 0) < 0) return false;
    return BCryptCreateHash(d->algorithm, &d->hash, NULL, 0, NULL, 0, 0) >= 0;
}

bool finish_digest(digest_state *d, unsigned char *out) {
    bool ok = d->hash != NULL && BCryptFinishHash(d->hash, out, payload_digest_size, 0) >= 0;
    if (d->hash != NULL) BCryptDestroyHash(d->hash);
    if (d->algorithm != NULL) BCryptCloseAlgorithmProvider(d->algorithm, 0);
    return ok;
}

// One stretch of the block, in order, into the CRC, the digest (when one is taken) and the walk; the
// last bytes are kept, for the fill and count.
struct whole_check {
    uLong crc;
    digest_state digest;
    bool digesting, digest_failed;
    frame_walk walk;
    unsigned char tail[payload_fill_multiple + payload_count_size];
    size_t tail_have;
};

void check_stretch(whole_check *c, const unsigned char *data, size_t count) {
    decoding_now = true;
    c->crc = crc32(c->crc, data, static_cast<uInt>(count));
    if (c->digesting && BCryptHashData(c->digest.hash, const_cast<unsigned char *>(data), static_cast<ULONG>(count), 0) < 0) {
        c->digest_failed = true;
    }
    feed_walk(&c->walk, data, count);
    const size_t keep = sizeof c->tail;
    if (count >= keep) {
        memcpy(c->tail, data + count - keep, keep);
        c->tail_have = keep;
    } else {
        size_t old = c->tail_have + count > keep ? keep - count : c->tail_have;
        memmove(c->tail, c->tail + c->tail_have - old, old);
        memcpy(c->tail + old, data, count);
        c->tail_have = old + count;
    }
    decoding_now = false;
}

[[noreturn]] void refuse_before_unpacking(const char *why) {
    trace_line("payload: refused before anything was written: %s", why);
    exit_with_message(message_bad_payload);
}
}  // namespace

void payload_check_before_unpacking(uint32_t expected_crc, const unsigned char *expected_digest) {
    whole_check c = {};
    c.crc = crc32(0L, Z_NULL, 0);
    start_walk(&c.walk, block_size);
    c.digesting = expected_digest != NULL;
    if (c.digesting && !start_digest(&c.digest)) refuse_before_unpacking("the system's SHA-256 is not available");
    // A view's worth at a time (the CRC and the hash take 32-bit counts); between two, the splash
    // answers its messages and a console event is acted on, as while unpacking.
    const uint64_t most = view_span;
    if (source_mapping == NULL) {
        for (uint64_t at = 0; at < memory_block_size; at += most) {
            uint64_t piece = memory_block_size - at < most ? memory_block_size - at : most;
            check_stretch(&c, memory_block + at, static_cast<size_t>(piece));
            report_unpack_progress();
            if (start_interrupted()) end_if_interrupted();
        }
    } else {
        // The views the decoder will take next are mapped again after this pass: from the first.
        const void *decoding_view = current_view;
        uint64_t decoding_length = current_view_length, next = source_next;
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        uint64_t start = source_start - source_start % system.dwAllocationGranularity;
        current_view = NULL;
        while (start < source_end) {
            uint64_t length = source_end - start < view_span ? source_end - start : view_span;
            current_view = MapViewOfFile(source_mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32), static_cast<DWORD>(start),
                                         static_cast<SIZE_T>(length));
            if (current_view == NULL) exit_with_system_error(message_bad_payload);
            current_view_length = length;
            uint64_t from = start < source_start ? source_start - start : 0;
            check_stretch(&c, static_cast<const unsigned char *>(current_view) + from, static_cast<size_t>(length - from));
            UnmapViewOfFile(current_view);
            current_view = NULL;
            start += length;
            report_unpack_progress();
            if (start_interrupted()) end_if_interrupted();
        }
        current_view = decoding_view;
        current_view_length = decoding_length;
        source_next = next;
    }
    unsigned char digest[payload_digest_size];
    bool digest_known = c.digesting && finish_digest(&c.digest, digest) && !c.digest_failed;
    if (c.digesting && !digest_known) refuse_before_unpacking("the system's SHA-256 failed");
    if (c.digesting && memcmp(digest, expected_digest, payload_digest_size) != 0) {
        refuse_before_unpacking("its SHA-256 is not the build block's: this is not the image's own payload");
    }
    if (static_cast<uint32_t>(c.crc) != expected_crc) {
        trace_line("payload: CRC-32 %08lx, the build block says %08lx", static_cast<unsigned long>(c.crc),
                   static_cast<unsigned long>(expected_crc));
        refuse_before_unpacking("its CRC-32 is not the build block's");
    }
    if (c.walk.phase != frame_walk::done || c.walk.frame_end > block_size) refuse_before_unpacking("it holds no whole zstd frame");
    uint64_t trailer = block_size - c.walk.frame_end;
    if (trailer > c.tail_have ||
        !payload_trailer_is_sound(c.tail + c.tail_have - trailer, c.walk.frame_end, block_size)) {
        refuse_before_unpacking("its frame is not followed by the fill and count alone");
    }
    frame_end_in_block = c.walk.frame_end;
}

uint64_t payload_output_buffered() { return window_state.size - window_state.pos; }

void payload_finish(uint32_t expected_crc) {
    if (window_state.pos != window_state.size) exit_with_message(message_bad_payload);
    // The end mark must be the frame's last byte: whatever the decoder still gives is not the stream's.
    while (!frame_finished) {
        if (decoder_input.pos >= decoder_input.size && source_mapping != NULL && source_next < source_end) {
            map_next_view();
        }
        if (!last_run_filled_window && decoder_input.pos >= decoder_input.size) exit_with_message(message_bad_payload);
        unsigned char spare[16];
        ZSTD_outBuffer run{spare, sizeof spare, 0};
        size_t before = decoder_input.pos;
        decoding_now = true;
        size_t result = ZSTD_decompressStream(decoding_context, &run, &decoder_input);
        decoding_now = false;
        if (ZSTD_isError(result) || run.pos != 0) exit_with_message(message_bad_payload);
        note_consumed(static_cast<const unsigned char *>(decoder_input.src) + before, decoder_input.pos - before);
        frame_finished = result == 0;
        last_run_filled_window = false;
    }
    // The fill and the count, which may begin in one view and end in the next.
    uint64_t frame_end = block_consumed;
    if (block_size - frame_end > payload_fill_multiple + payload_count_size) exit_with_message(message_bad_payload);
    unsigned char trailer[payload_fill_multiple + payload_count_size];
    size_t have = 0;
    while (have < block_size - frame_end) {
        if (decoder_input.pos >= decoder_input.size) {
            if (source_mapping == NULL || source_next >= source_end) exit_with_message(message_bad_payload);
            map_next_view();
        }
        decoding_now = true;
        trailer[have++] = static_cast<const unsigned char *>(decoder_input.src)[decoder_input.pos++];
        decoding_now = false;
    }
    note_consumed(trailer, have);
    if (!payload_trailer_is_sound(trailer, frame_end, block_size)) exit_with_message(message_bad_payload);
    if (static_cast<uint32_t>(block_crc) != expected_crc) {
        trace_line("payload: CRC-32 %08lx, the build block says %08lx", static_cast<unsigned long>(block_crc),
                   static_cast<unsigned long>(expected_crc));
        exit_with_message(message_bad_payload);
    }
}

void payload_close() {
    if (current_view != NULL) UnmapViewOfFile(current_view);
    current_view = NULL;
    if (source_mapping != NULL) CloseHandle(source_mapping);
    source_mapping = NULL;
    if (source_file != NULL) CloseHandle(source_file);
    source_file = NULL;
    ZSTD_freeDCtx(decoding_context);
    decoding_context = NULL;
    free(payload_window);
    payload_window = NULL;
    if (read_fault_handler != NULL) RemoveVectoredExceptionHandler(read_fault_handler);
    read_fault_handler = NULL;
}
