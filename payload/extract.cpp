// Walks the record stream and makes the target directory hold every entry: unchanged files (same
// checksum) are only read past in the stream, everything else is written in place.
#include "payload.h"

#include "../format/onefile_format.h"

#include "../static_src/splash.h"

#include <wchar.h>
#include <zlib.h>

wchar_t target_path[path_capacity];
wchar_t first_entry_path[path_capacity];

namespace {
const size_t chunk_size = 0x8000;
wchar_t entry_name[entry_name_capacity];
unsigned char chunk_buffer[chunk_size];

uint64_t read_u64() {
    unsigned char bytes[record_size_field];
    payload_read(bytes, sizeof bytes);
    return load_le64(bytes);
}

uint32_t read_u32() {
    unsigned char bytes[record_checksum_field];
    payload_read(bytes, sizeof bytes);
    return load_le32(bytes);
}

// Reads the name of the next record; false at the end mark.
bool read_entry_name() {
    for (size_t length = 0;; ++length) {
        unsigned char unit[2];
        payload_read(unit, 2);
        wchar_t c = static_cast<wchar_t>(load_le16(unit));
        // A name that does not fit its buffer is not a name any packer may write.
        if (length + 1 >= entry_name_capacity && c != L'\0') exit_with_message(message_bad_payload);
        entry_name[length] = c;
        if (c == L'\0') return length != 0;
    }
}

void skip_content(uint64_t size) {
    while (size > 0) {
        size_t piece = size < chunk_size ? static_cast<size_t>(size) : chunk_size;
        payload_read(chunk_buffer, piece);
        size -= piece;
        answer_splash_messages();
        end_if_interrupted();
    }
}

// Content is checked against its stored checksum as it is written: a payload damaged in a way the
// decoder cannot notice must not hand the application a corrupted file. A record that stores 0
// carries no checksum, so there is nothing to check it against.
// Windows refuses to truncate a hidden or system file (access denied) unless the call carries those
// attributes: a file the application hid is rewritten with them, so it stays as the application made it.
DWORD hidden_or_system(const wchar_t *path) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    return attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
}

void write_entry(uint64_t size, uint32_t stored_checksum, bool file_was_there) {
    create_containing_directories();
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD attributes = file_was_there ? hidden_or_system(target_path) : 0;
    for (unsigned attempt = 0;; ++attempt) {
        file = CreateFileW(target_path, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, attributes, NULL);
        if (file != INVALID_HANDLE_VALUE) break;
        DWORD error = GetLastError();
        // Hidden or made a system file since it was looked at: that explains the refusal, no lock does.
        if (error == ERROR_ACCESS_DENIED && attempt < 4 && hidden_or_system(target_path) != attributes) {
            attributes = hidden_or_system(target_path);
            continue;
        }
        if (!wait_out_lock(error, target_path, "writing", attempt)) break;
    }
    if (file == INVALID_HANDLE_VALUE) exit_open_failure(target_path);
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        size_t piece = size < chunk_size ? static_cast<size_t>(size) : chunk_size;
        payload_read(chunk_buffer, piece);
        crc = crc32(crc, chunk_buffer, static_cast<uInt>(piece));
        DWORD written = 0;
        if (!WriteFile(file, chunk_buffer, static_cast<DWORD>(piece), &written, NULL)) {
            exit_with_system_error(message_unpack_failed);
        }
        size -= piece;
        answer_splash_messages();
        if (start_interrupted()) {
            CloseHandle(file);
            end_if_interrupted();
        }
    }
    CloseHandle(file);
    if (stored_checksum != no_stored_checksum && checksum_of_content(static_cast<uint32_t>(crc)) != stored_checksum) {
        exit_with_message(message_bad_payload);
    }
}

// What the entry at target_path needs, and why (for the trace).
enum entry_state { entry_current, entry_missing, entry_changed, entry_in_new_directory };

// A record that stores no checksum matches exactly when there is no readable file, so its file is
// never created and an existing one is rewritten: the rule of records without a checksum, whichever
// way the file is found.
entry_state state_of_entry(uint32_t stored_checksum) {
    // A directory this extraction made holds nothing it did not write: no need to look.
    if (containing_directory_made_by_this_run()) {
        return stored_checksum == no_stored_checksum ? entry_current : entry_in_new_directory;
    }
    uint32_t on_disk = file_checksum(target_path);
    if (on_disk == stored_checksum) return entry_current;
    return on_disk == 0 ? entry_missing : entry_changed;
}

void trace_entry(entry_state state, uint64_t size) {
    static const char *const what[] = {"skip (unchanged)", "write (missing)", "write (changed)", "write (new directory)"};
    trace_line("%s %I64u %s", what[state], size, trace_text(entry_name));
}

}  // namespace

// The rule is the format's, shared with torvex's verify.
bool entry_name_is_sound(const wchar_t *name) { return record_name_is_sound(name, wcslen(name)); }

void extract_payload() {
    uint64_t written_entries = 0, written_bytes = 0, skipped_entries = 0;
    while (read_entry_name()) {
        if (!entry_name_is_sound(entry_name)) exit_with_message(message_bad_payload);
        wide_text path = wide_text_over(target_path, path_capacity);
        wide_text_append(&path, target_directory);
        wide_text_append_unit(&path, L'\\');
        wide_text_append(&path, entry_name);
        if (first_entry_path[0] == L'\0') copy_wide(first_entry_path, path_capacity, target_path);

        uint64_t size = read_u64();
        uint32_t stored_checksum = read_u32();
        entry_state state = state_of_entry(stored_checksum);
        if (trace_enabled) trace_entry(state, size);
        if (state == entry_current) {
            skip_content(size);
            ++skipped_entries;
        } else {
            write_entry(size, stored_checksum, state == entry_changed);
            ++written_entries;
            written_bytes += size;
        }
        if (torvex_launch_flags & launch_quick_check) {
            // Current and without a checksum means missing; everything else is on disk now.
            note_entry_for_record(entry_name, size, state != entry_current || stored_checksum != no_stored_checksum);
        }
        answer_splash_messages();
    }
    trace_line("unpacked: %I64u entries written (%I64u bytes), %I64u unchanged", written_entries, written_bytes,
               skipped_entries);
}
