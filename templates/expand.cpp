// Template expansion. The scanner copies literal text and replaces each "{NAME}" with its value.
// A literal that does not fit makes the expansion fail (the caller names the template), while a
// value that does not fit is an internal limit and ends the process: a path is never cut short.
#include "templates.h"

#include "../format/onefile_format.h"
#include "../launcher/launcher.h"
#include "../payload/payload.h"

#include <shlobj.h>
#include <userenv.h>
#include <wchar.h>

// The folder below the machine's program data that holds the caches of elevated starts, one per account.
#define TORVEX_ELEVATED_CACHE_NAME L"Torvex Onefile"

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

// The user's profile folder, as the system's list of profiles names it: what the shell returns for
// the profile folder.
bool profile_directory(wchar_t *out, DWORD capacity) {
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = capacity;
    BOOL found = GetUserProfileDirectoryW(token, out, &size);
    CloseHandle(token);
    return found != FALSE;
}

// The shell names only folders that exist (without being asked to make them): so do we.
bool is_directory(const wchar_t *path) {
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_absolute_path(const wchar_t *path) {
    bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) && path[1] == L':' &&
                 path[2] == L'\\';
    return drive || (path[0] == L'\\' && path[1] == L'\\');
}

// A folder as the shell keeps it in the registry (unexpanded), when its value is one this can expand
// exactly as the shell does: an absolute path, or one that starts with the one variable given, whose
// value folder_of_variable supplies, to a folder that exists. Any other variable is the shell's to
// expand, and a folder that is not there the shell's to refuse (false: the caller asks the shell).
bool registry_folder(HKEY root, const wchar_t *key, const wchar_t *name, const wchar_t *variable,
                     bool (*folder_of_variable)(wchar_t *, DWORD), wchar_t *out, DWORD capacity) {
    wchar_t value[known_folder_capacity];
    DWORD bytes = sizeof value;
    if (RegGetValueW(root, key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, NULL, value, &bytes) !=
        ERROR_SUCCESS) {
        return false;
    }
    const int variable_length = static_cast<int>(wcslen(variable));
    const wchar_t *rest = value;
    out[0] = L'\0';
    if (static_cast<int>(wcslen(value)) >= variable_length &&
        CompareStringOrdinal(value, variable_length, variable, variable_length, TRUE) == CSTR_EQUAL) {
        if (!folder_of_variable(out, capacity)) return false;
        rest = value + variable_length;
    }
    if (wcschr(rest, L'%') != NULL) return false;
    size_t used = wcslen(out);
    if (used + wcslen(rest) + 1 > capacity) return false;
    wcscpy(out + used, rest);
    return is_absolute_path(out) && is_directory(out);
}

// The local application data folder from where the shell keeps it (and where redirection puts it).
// Loading the shell costs a start more than anything else before unpacking (under Wine about 40 ms
// of a 200 ms start with the cache in place): it pulls in the window system with it.
bool local_app_data_folder(wchar_t *out, DWORD capacity) {
    return registry_folder(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                           L"Local AppData", L"%USERPROFILE%", profile_directory, out, capacity);
}

bool append_known_folder(output_area *out, int folder) {
    wchar_t scratch[known_folder_capacity];
    bool found = folder == CSIDL_PROFILE         ? profile_directory(scratch, known_folder_capacity) && is_directory(scratch)
                 : folder == CSIDL_LOCAL_APPDATA ? local_app_data_folder(scratch, known_folder_capacity)
                                                 : false;
    if (!found && SHGetFolderPathW(NULL, folder, NULL, SHGFP_TYPE_CURRENT, scratch) != S_OK) return false;
    append_value(out, scratch);
    drop_trailing_backslashes(out);
    return true;
}

// The system drive ("C:"), from the system's own folder rather than from the environment (which the
// user sets).
bool system_drive(wchar_t *out, DWORD capacity) {
    wchar_t windows[known_folder_capacity];
    UINT length = GetSystemWindowsDirectoryW(windows, known_folder_capacity);
    if (capacity < 3 || length < 2 || length >= known_folder_capacity || windows[1] != L':') return false;
    out[0] = windows[0];
    out[1] = L':';
    out[2] = L'\0';
    return true;
}

// The machine's program data folder (C:\ProgramData), from the machine's list of profiles, where the
// shell keeps it too, without loading the shell.
bool program_data_folder(wchar_t *out, DWORD capacity) {
    return registry_folder(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", L"ProgramData",
                           L"%SystemDrive%", system_drive, out, capacity) ||
           SHGetFolderPathW(NULL, CSIDL_COMMON_APPDATA, NULL, SHGFP_TYPE_CURRENT, out) == S_OK;
}

// An elevated start's {CACHE_DIR}: a folder of its own per account below the machine's program data,
// which only administrators and SYSTEM can change once the launcher has made it (created with their
// DACL alone, and checked on every start like every other folder: one someone else made first is
// refused). The per-user cache is no place for it: every unelevated program of the user can write there.
bool append_elevated_cache(output_area *out) {
    wchar_t scratch[known_folder_capacity];
    wchar_t sid[SECURITY_MAX_SID_SIZE * 4];
    if (!program_data_folder(scratch, known_folder_capacity) || !start_user_sid_text(sid, sizeof sid / sizeof sid[0])) {
        return false;
    }
    append_value(out, scratch);
    drop_trailing_backslashes(out);
    append_value(out, L"\\" TORVEX_ELEVATED_CACHE_NAME L"\\");
    append_value(out, sid);
    return true;
}

// An elevated run-scoped {TEMP}: this start's own place in the system's temporary folder (where users
// may add folders but not touch those of others), rather than the user's own, which every unelevated
// program can write. Its name is unpredictable and it is made exclusively: a run folder named by
// {PID} alone in the system's temporary folder could be taken in advance.
bool append_system_temp(output_area *out) {
    wchar_t place[path_capacity];
    if (!own_place(place, path_capacity)) return false;
    append_value(out, place);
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

// Where an expansion goes: the target template of an elevated start takes its cache and its
// run-scoped temporary folder from places only administrators can change.
struct expansion_kind {
    bool with_target;      // {TARGET_DIR} stands for the target directory
    bool elevated_target;  // the target template of an elevated start
};

bool append_placeholder(output_area *out, template_placeholder id, expansion_kind kind) {
    switch (id) {
        case placeholder_temp: {
            if (kind.elevated_target && (torvex_launch_flags & launch_remove_after_exit)) return append_system_temp(out);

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
        case placeholder_cache_dir:
            return kind.elevated_target ? append_elevated_cache(out) : append_known_folder(out, CSIDL_LOCAL_APPDATA);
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
bool expand(wchar_t *output, const wchar_t *template_text, size_t capacity, expansion_kind kind) {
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
                if (kind.with_target && !name_too_long && placeholder_name_is(name, name_length, fixed_arguments_target_placeholder)) {
                    append_value(&out, target_directory);
                    continue;
                }
                template_placeholder id = name_too_long ? placeholder_count : find_template_placeholder(name, name_length);
                if (!append_placeholder(&out, id, kind)) return false;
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
    return expand(output, template_text, capacity, expansion_kind{false, false});
}

bool expand_target_template(wchar_t *output, const wchar_t *template_text, size_t capacity) {
    return expand(output, template_text, capacity, expansion_kind{false, start_is_elevated()});
}

bool elevated_cache_folder(wchar_t *out, size_t capacity) {
    output_area area{out, capacity, 0};
    out[0] = L'\0';
    return append_elevated_cache(&area);
}

bool expand_fixed_arguments(wchar_t *output, const wchar_t *text, size_t capacity) {
    return expand(output, text, capacity, expansion_kind{true, false});
}
