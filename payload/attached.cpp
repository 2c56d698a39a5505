// Kept apart from the reader so that tests can drive the reader over blocks of their own.
#include "payload.h"

void payload_open() { payload_open_block(torvex_payload_block, static_cast<size_t>(torvex_payload_block_size)); }
