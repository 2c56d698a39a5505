// Walks the record stream and makes the target directory hold every entry: unchanged files (same
// checksum) are only read past in the stream, everything else is written in place. With writer
// threads (payload/unpack_workers.cpp) the walk stays here, on the main thread, and each file that
// may need writing is handed over with its content; with one thread every file is written here.
#include "payload.h"

#include "../format/onefile_format.h"

#include <wchar.h>
#include <zlib.h>

wchar_t target_path[path_capacity];
wchar_t first_entry_path[path_capacity];

namespace {
const size_t chunk_size = 0x8000;
wchar_t entry_name[entry_name_capacity];
unsigned char chunk_buffer[chunk_size];
void (*progress)() = NULL;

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
        report_unpack_progress();
        if (start_interrupted()) end_unpacking_interrupted();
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

}  // namespace

HANDLE open_entry_for_writing(const wchar_t *path, bool file_was_there) {
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD attributes = file_was_there ? hidden_or_system(path) : 0;
    for (unsigned attempt = 0;; ++attempt) {
        file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, attributes, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            // Only a file this start made is its to remove, should it fail: never one it rewrote.
            if (GetLastError() != ERROR_ALREADY_EXISTS) journal_created_file(path, file);
            break;
        }
        DWORD error = GetLastError();
        // Hidden or made a system file since it was looked at: that explains the refusal, no lock does.
        if (error == ERROR_ACCESS_DENIED && attempt < 4 && hidden_or_system(path) != attributes) {
            attributes = hidden_or_system(path);
            continue;
        }
        if (!wait_out_lock(error, path, "writing", attempt)) break;
    }
    return file;
}

namespace {
HANDLE file_being_written = INVALID_HANDLE_VALUE;
DWORD file_writer_thread = 0;
}  // namespace

void note_file_being_written(HANDLE file) {
    file_being_written = file;
    file_writer_thread = GetCurrentThreadId();
}

void close_file_being_written() {
    // Only its writer closes it: on any other thread the handle may be in use that very moment.
    if (file_being_written == INVALID_HANDLE_VALUE || file_writer_thread != GetCurrentThreadId()) return;
    CloseHandle(file_being_written);
    file_being_written = INVALID_HANDLE_VALUE;
}

namespace {
void write_entry(uint64_t size, uint32_t stored_checksum, bool file_was_there) {
    create_containing_directories();
    HANDLE file = INVALID_HANDLE_VALUE;
    record_file_open opened = open_record_file(target_path, wcslen(target_directory) + 1, file_was_there, &file);
    if (opened == record_file_alias) exit_record_opens_another_file(target_path);
    if (opened == record_file_open_failed) exit_open_failure(target_path);
    note_file_being_written(file);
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
        report_unpack_progress();
        if (start_interrupted()) {
            close_file_being_written();
            end_if_interrupted();
        }
    }
    close_file_being_written();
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
    if (!trace_enabled) return;
    static const char *const what[] = {"skip (unchanged)", "write (missing)", "write (changed)", "write (new directory)"};
    trace_line("%s %I64u %s", what[state], size, trace_text(entry_name));
}

}  // namespace

// The rule is the format's, shared with torvex's verify.
bool entry_name_is_sound(const wchar_t *name) { return record_name_is_sound(name, wcslen(name)); }

void set_unpack_progress(void (*callback)()) { progress = callback; }

void report_unpack_progress() {
    // The splash belongs to the main thread: only it answers the splash's messages.
    if (progress != NULL && !on_unpack_worker()) progress();
}

namespace {
// What the main thread settles itself when writers run: an entry whose look needs no read of the
// file (its directory is new), one whose check decides whether it exists at all (a record without a
// checksum, as the record of the quick check must know), and the first entry of a directory not yet
// known to exist: settled here, the directory is made once, here, before any file of it is handed
// over, and the files after it in a new directory are written without a look. Every other file is
// checked by the writers.
bool settled_on_main_thread(uint32_t stored_checksum) {
    return stored_checksum == no_stored_checksum || containing_directory_made_by_this_run() ||
           !containing_directory_known();
}

// Whether the entry's file is there once the writers are done (for the quick check's record).
bool hand_over(uint64_t size, uint32_t stored_checksum) {
    size_t name_offset = wcslen(target_directory) + 1;
    if (!settled_on_main_thread(stored_checksum)) {
        queue_unpack_file(target_path, name_offset, size, stored_checksum, unpack_file_unknown);
        return true;
    }
    entry_state state = state_of_entry(stored_checksum);
    bool file_there = state == entry_changed || (state == entry_current && stored_checksum != no_stored_checksum);
    if (file_there) note_containing_directory_exists();
    if (state == entry_current) {
        trace_entry(state, size);
        skip_content(size);
        add_unpack_counts(0, 0, 1);
        // Current and without a checksum means missing.
        return stored_checksum != no_stored_checksum;
    }
    create_containing_directories();
    unpack_file_state handed = state == entry_changed ? unpack_file_changed
                               : state == entry_missing ? unpack_file_missing
                                                        : unpack_file_in_new_directory;
    queue_unpack_file(target_path, name_offset, size, stored_checksum, handed);
    return true;
}
}  // namespace

namespace {
// The processors this process may run on: a start confined to some of the machine's (an affinity
// set by whoever started it, a job object) must not count the others.
unsigned usable_processors() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        unsigned count = 0;
        for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
        return count;
    }
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwNumberOfProcessors;
}
}  // namespace

void extract_payload() {
    unsigned workers = unpack_worker_count_for(torvex_unpack_threads, usable_processors());
    bool pooled = workers != 0 && start_unpack_workers(workers);
    forget_record_files();
    uint64_t written_entries = 0, written_bytes = 0, skipped_entries = 0;
    uint64_t records = 0;
    while (read_entry_name()) {
        if (!entry_name_is_sound(entry_name)) exit_with_message(message_bad_payload);
        if (++records > payload_records_max) exit_with_message(message_bad_payload);
        journal_payload_name(entry_name);
        wide_text path = wide_text_over(target_path, path_capacity);
        wide_text_append(&path, target_directory);
        wide_text_append_unit(&path, L'\\');
        wide_text_append(&path, entry_name);

        uint64_t size = read_u64();
        uint32_t stored_checksum = read_u32();
        // Damage, not content: no file is made for it, since one made before the decoding fails stays.
        if (!record_size_is_possible(size, payload_input_left(), payload_output_buffered())) {
            trace_line("record %s claims %I64u bytes, more than the rest of the payload can hold", trace_text(entry_name), size);
            exit_with_message(message_bad_payload);
        }
        if (first_entry_path[0] == L'\0') {
            // The program to start: known to be startable before anything is written.
            if (stored_checksum == no_stored_checksum) exit_main_program_unstartable(target_path, false);
            if (wcslen(target_path) > main_program_path_max_units) exit_main_program_unstartable(target_path, true);
            copy_wide(first_entry_path, path_capacity, target_path);
        }
        if (pooled) {
            bool present = hand_over(size, stored_checksum);
            if (torvex_launch_flags & launch_quick_check) note_entry_for_record(entry_name, size, present);
            report_unpack_progress();
            if (start_interrupted()) end_unpacking_interrupted();
            continue;
        }
        entry_state state = state_of_entry(stored_checksum);
        trace_entry(state, size);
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
        report_unpack_progress();
    }
    // Before any file counts as unpacked: the block is whole and is this build's.
    payload_finish(torvex_payload_crc);
    if (pooled) return finish_unpack_workers();
    trace_line("unpacked: %I64u entries written (%I64u bytes), %I64u unchanged", written_entries, written_bytes,
               skipped_entries);
}
