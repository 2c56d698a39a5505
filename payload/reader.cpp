// Streams the decompressed record stream out of the attached block on demand, through one window, so
// that neither the payload nor an entry is ever held in memory whole.
#include "payload.h"

#include "../format/onefile_format.h"

#include <stdlib.h>
#include <string.h>
#include <zstd.h>

namespace {
const size_t window_capacity = 0x20000;

const unsigned char *block_start;
ZSTD_DCtx *decoding_context;
ZSTD_inBuffer decoder_input;
unsigned char *payload_window;
// size = bytes the last decoder run placed in the window, pos = how many of them were handed out.
ZSTD_outBuffer window_state;
// Whether the last decoder run filled the whole window: the decoder may then hold more output even
// when every input byte has been consumed. Kept across reads, since a read can end exactly where
// such a run ended and the next one must still get the rest.
bool last_run_filled_window;
}  // namespace

void payload_open_block(const unsigned char *block, size_t size) {
    if (size < payload_magic_size || memcmp(block, payload_magic, payload_magic_size) != 0) {
        exit_with_message(message_missing_header);
    }
    payload_window = static_cast<unsigned char *>(malloc(window_capacity));
    if (payload_window == NULL) exit_with_message(message_no_memory);
    decoding_context = ZSTD_createDCtx();
    if (decoding_context == NULL) exit_with_message(message_no_memory);
    block_start = block;
    decoder_input = ZSTD_inBuffer{block + payload_magic_size, size - payload_magic_size, 0};
    window_state = ZSTD_outBuffer{payload_window, 0, 0};
    last_run_filled_window = false;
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
        if (!last_run_filled_window && decoder_input.pos >= decoder_input.size) {
            exit_with_message(message_bad_payload);
        }
        ZSTD_outBuffer run{payload_window, window_capacity, 0};
        size_t result = ZSTD_decompressStream(decoding_context, &run, &decoder_input);
        if (ZSTD_isError(result)) exit_with_message(message_bad_payload);
        last_run_filled_window = run.pos == window_capacity;
        window_state = ZSTD_outBuffer{payload_window, run.pos, 0};
    }
}

void payload_close() {
    ZSTD_freeDCtx(decoding_context);
    decoding_context = NULL;
    free(payload_window);
    payload_window = NULL;
}
