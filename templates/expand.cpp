// Template expansion. The scanner copies literal text and replaces each "{NAME}" with its value.
// A literal that does not fit makes the expansion fail (the caller names the template), while a
// value that does not fit is an internal limit and ends the process: a path is never cut short.
#include "templates.h"

#include "../format/onefile_format.h"
#include "../launcher/launcher.h"

#include <shlobj.h>
#include <wchar.h>

namespace {
const size_t name_capacity = 1024;
const size_t known_folder_capacity = MAX_PATH;  // what SHGetFolderPathW requires

// The output area: the caller's buffer, its capacity and the current length of its text.
struct output_area {
    wchar_t *units;
    size_t capacity;
    size_t length;
    size_t remaining() const { return capacity - length; }
};

void append_value(output_area *out, const wchar_t *value) {
    for (const wchar_t *p = value; *p != L'\0'; ++p) {
        if (out->remaining() < 2) abnormal_end();
        out->units[out->length++] = *p;
        out->units[out->length] = L'\0';
    }
}

// Lets a template put exactly one separator after a directory, whatever the system returned.
void drop_trailing_backslashes(output_area *out) {
    while (out->length > 0 && out->units[out->length - 1] == L'\\') out->units[--out->length] = L'\0';
}

// For calls that write straight into the output: take over whatever they left terminated there.
void adopt_written_text(output_area *out) {
    out->units[out->capacity - 1] = L'\0';
    out->length += wcslen(out->units + out->length);
}

bool append_known_folder(output_area *out, int folder) {
    wchar_t scratch[known_folder_capacity];
    if (SHGetFolderPathW(NULL, folder, NULL, SHGFP_TYPE_CURRENT, scratch) != S_OK) return false;
    append_value(out, scratch);
    drop_trailing_backslashes(out);
    return true;
}

bool append_program_path(output_area *out) {
    size_t start = out->length;
    DWORD result = GetModuleFileNameW(NULL, out->units + start, static_cast<DWORD>(out->remaining()));
    if (result == 0) {
        out->units[start] = L'\0';
        return false;
    }
    adopt_written_text(out);
    return true;
}

bool append_placeholder(output_area *out, template_placeholder id) {
    switch (id) {
        case placeholder_temp: {
            DWORD result = GetTempPathW(static_cast<DWORD>(out->remaining()), out->units + out->length);
            if (result == 0 || result >= out->remaining()) {
                out->units[out->length] = L'\0';  // nothing stored: the placeholder adds nothing
            } else {
                adopt_written_text(out);
            }
            drop_trailing_backslashes(out);
            return true;
        }
        case placeholder_program: return append_program_path(out);
        case placeholder_program_base:
        case placeholder_program_dir: {
            size_t start = out->length;
            if (!expand_template(out->units + start, L"{PROGRAM}", out->remaining())) return false;
            out->length = start + wcslen(out->units + start);
            wchar_t *appended = out->units + start;
            size_t count = out->length - start;
            if (id == placeholder_program_base) {
                if (count > 3 && _wcsicmp(appended + count - 4, L".exe") == 0) out->length -= 4;
            } else {
                wchar_t *cut = wcsrchr(appended, L'\\');
                if (cut != NULL) out->length = static_cast<size_t>(cut - out->units);
            }
            out->units[out->length] = L'\0';
            return true;
        }
        case placeholder_pid: append_value(out, run_value_pid()); return true;
        case placeholder_home: return append_known_folder(out, CSIDL_PROFILE);
        case placeholder_cache_dir: return append_known_folder(out, CSIDL_LOCAL_APPDATA);
        case placeholder_company: append_value(out, torvex_company_name); return true;
        case placeholder_product: append_value(out, torvex_product_name); return true;
        case placeholder_version: append_value(out, torvex_version); return true;
        case placeholder_file_version: append_value(out, torvex_file_version); return true;
        case placeholder_product_version: append_value(out, torvex_product_version); return true;
        case placeholder_random: append_value(out, run_value_random()); return true;
        case placeholder_time_us: append_value(out, run_value_time_us()); return true;
        case placeholder_time: append_value(out, run_value_time()); return true;
        case placeholder_count: break;
    }
    return false;
}
}  // namespace

namespace {
// The scanner of both: with_target lets {TARGET_DIR} stand for the target directory.
bool expand(wchar_t *output, const wchar_t *template_text, size_t capacity, bool with_target) {
    output_area out{output, capacity, 0};
    output[0] = L'\0';
    wchar_t name[name_capacity];
    size_t name_length = 0;
    bool inside_name = false;
    bool name_too_long = false;

    for (const wchar_t *p = template_text;; ++p) {
        wchar_t c = *p;
        if (c == L'\0') {
            // A name left open is dropped.
            output[out.length] = L'\0';
            return true;
        }
        if (c == L'{') {
            inside_name = true;
            name_length = 0;
            name_too_long = false;
            continue;
        }
        if (inside_name) {
            if (c == L'}') {
                name[name_length] = L'\0';
                inside_name = false;
                // No placeholder is anywhere near the buffer's size: a name that overflowed it is unknown.
                if (with_target && !name_too_long && placeholder_name_is(name, name_length, fixed_arguments_target_placeholder)) {
                    append_value(&out, target_directory);
                    continue;
                }
                template_placeholder id = name_too_long ? placeholder_count : find_template_placeholder(name, name_length);
                if (!append_placeholder(&out, id)) return false;
            } else if (name_length + 1 < name_capacity) {
                name[name_length++] = c;
            } else {
                name_too_long = true;
            }
            continue;
        }
        // A literal, a "}" outside any name included.
        if (out.remaining() < 2) return false;
        output[out.length++] = c;
        output[out.length] = L'\0';
    }
}
}  // namespace

bool expand_template(wchar_t *output, const wchar_t *template_text, size_t capacity) {
    return expand(output, template_text, capacity, false);
}

bool expand_fixed_arguments(wchar_t *output, const wchar_t *text, size_t capacity) {
    return expand(output, text, capacity, true);
}
