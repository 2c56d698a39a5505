// Template expansion. The scanner copies literal text and replaces each "{NAME}" with its value.
// A literal that does not fit makes the expansion fail (the caller names the template), while a
// value that does not fit is an internal limit and ends the process: a path is never cut short.
#include "templates.h"

#include "../launcher/launcher.h"

#include <shlobj.h>
#include <wchar.h>

namespace {
const size_t name_capacity = 1024;
const size_t known_folder_capacity = MAX_PATH;  // what SHGetFolderPathW requires

enum placeholder {
    temp, program, program_base, program_dir, pid, home, cache_dir, company, product, version,
    file_version, product_version, random_value, time_us, time_value, unknown
};

struct placeholder_name {
    const wchar_t *name;
    placeholder id;
};
// The order decides ties; no name is a case-variant of another, so it only documents intent.
const placeholder_name placeholder_names[] = {
    {L"TEMP", temp},       {L"PROGRAM", program},
    {L"PROGRAM_BASE", program_base}, {L"PROGRAM_DIR", program_dir},
    {L"PID", pid},         {L"HOME", home},
    {L"CACHE_DIR", cache_dir}, {L"COMPANY", company},
    {L"PRODUCT", product}, {L"VERSION", version},
    {L"FILE_VERSION", file_version}, {L"PRODUCT_VERSION", product_version},
    {L"RANDOM", random_value}, {L"TIME_US", time_us},
    {L"TIME", time_value},
};

wchar_t ascii_upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }

bool same_name(const wchar_t *a, const wchar_t *b) {
    for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
        if (ascii_upper(*a) != ascii_upper(*b)) return false;
    }
    return *a == *b;
}

placeholder look_up(const wchar_t *name) {
    for (const placeholder_name &candidate : placeholder_names) {
        if (same_name(name, candidate.name)) return candidate.id;
    }
    return unknown;
}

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

bool append_placeholder(output_area *out, placeholder id) {
    switch (id) {
        case temp: {
            DWORD result = GetTempPathW(static_cast<DWORD>(out->remaining()), out->units + out->length);
            if (result == 0 || result >= out->remaining()) {
                out->units[out->length] = L'\0';  // nothing stored: the placeholder adds nothing
            } else {
                adopt_written_text(out);
            }
            drop_trailing_backslashes(out);
            return true;
        }
        case program: return append_program_path(out);
        case program_base:
        case program_dir: {
            size_t start = out->length;
            if (!expand_template(out->units + start, L"{PROGRAM}", out->remaining())) return false;
            out->length = start + wcslen(out->units + start);
            wchar_t *appended = out->units + start;
            size_t count = out->length - start;
            if (id == program_base) {
                if (count > 3 && _wcsicmp(appended + count - 4, L".exe") == 0) out->length -= 4;
            } else {
                wchar_t *cut = wcsrchr(appended, L'\\');
                if (cut != NULL) out->length = static_cast<size_t>(cut - out->units);
            }
            out->units[out->length] = L'\0';
            return true;
        }
        case pid: append_value(out, run_value_pid()); return true;
        case home: return append_known_folder(out, CSIDL_PROFILE);
        case cache_dir: return append_known_folder(out, CSIDL_LOCAL_APPDATA);
        case company: append_value(out, torvex_company_name); return true;
        case product: append_value(out, torvex_product_name); return true;
        case version: append_value(out, torvex_version); return true;
        case file_version: append_value(out, torvex_file_version); return true;
        case product_version: append_value(out, torvex_product_version); return true;
        case random_value: append_value(out, run_value_random()); return true;
        case time_us: append_value(out, run_value_time_us()); return true;
        case time_value: append_value(out, run_value_time()); return true;
        case unknown: break;
    }
    return false;
}
}  // namespace

bool expand_template(wchar_t *output, const wchar_t *template_text, size_t capacity) {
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
                placeholder id = name_too_long ? unknown : look_up(name);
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
