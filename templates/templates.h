// Path templates: "{NAME}" placeholders expanded into a caller's fixed buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Expands template_text into output (capacity units, terminator included). False for an unknown
// placeholder, a literal that does not fit, or a failed system query; a placeholder value that does
// not fit ends the process abnormally.
bool expand_template(wchar_t *output, const wchar_t *template_text, size_t capacity);
// The same for the target template. In an elevated start (start_is_elevated) {CACHE_DIR} is the
// account's folder below the machine's program data ("C:\ProgramData\Torvex Onefile\S-1-5-21-..."),
// and {TEMP} of a run-scoped build the system's temporary folder: places unelevated programs of the
// same user cannot change. Everywhere else, and in unelevated starts, the values are the user's.
bool expand_target_template(wchar_t *output, const wchar_t *template_text, size_t capacity);
// The same for the build's fixed arguments, where {TARGET_DIR} also stands for the target directory.
bool expand_fixed_arguments(wchar_t *output, const wchar_t *text, size_t capacity);

// Values fixed once per run and shared with the child through the environment. Each returns the
// text to append (a heap copy or a buffer of the module's own, valid until the next call).
// An elevated start's {CACHE_DIR}: "<program data>\\Torvex Onefile\\<the user's SID>"; false when unknown.
bool elevated_cache_folder(wchar_t *out, size_t capacity);
const wchar_t *run_value_pid();
const wchar_t *run_value_time();
const wchar_t *run_value_time_us();
const wchar_t *run_value_random();

// The eleven-character base64url text that the generator yields from an already mixed seed state.
void random_text_from_state(uint32_t state, wchar_t out[12]);
