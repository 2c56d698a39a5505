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
#include <zlib.h>
#include "payload.h"

#include "../format/onefile_format.h"

#include <stdlib.h>
#include <string.h>
#include <zstd.h>

namespace {
const size_t window_capacity = payload_decode_buffer;
// How much of a mapped block is in view at a time: large enough that mapping costs nothing beside the
// decoding, small enough that a payload of gigabytes never occupies the address space whole.
const uint64_t view_span = 64ull << 20;

HANDLE source_mapping;      // NULL when the block is in memory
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

// Bytes of the block not yet in view, beside those of the decoder's input.
uint64_t input_not_in_view() { return source_mapping != NULL ? source_end - source_next : 0; }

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
    block_size = size;
    memory_block = block;
    memory_block_size = size;
    start_decoding(block, size);
}

void payload_open_mapping(HANDLE mapping, uint64_t offset, uint64_t size) {
    source_mapping = mapping;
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

uint64_t payload_input_left() { return decoder_input.size - decoder_input.pos + input_not_in_view(); }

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
    ZSTD_freeDCtx(decoding_context);
    decoding_context = NULL;
    free(payload_window);
    payload_window = NULL;
    if (read_fault_handler != NULL) RemoveVectoredExceptionHandler(read_fault_handler);
    read_fault_handler = NULL;
}
