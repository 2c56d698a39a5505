// The attached payload: its stream reader, the extraction into the target directory, the creation of
// directories and the checksum of files already on disk.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../launcher/launcher.h"

// The payload block (set by read_build_block): in the image's build block, where
// torvex_payload_block points at it, or after the image in the launcher's file (the block is NULL and
// the payload lies at torvex_payload_file_offset of the file).
extern const unsigned char *torvex_payload_block;
extern uint64_t torvex_payload_block_size;
extern uint64_t torvex_payload_file_offset;
// The build block as the loader mapped it, and where the same bytes lie in the launcher's file.
// The payload block's SHA-256, when the build block carries one (torvex_payload_has_digest).
extern bool torvex_payload_has_digest;
extern unsigned char torvex_payload_digest[payload_digest_size];
extern const unsigned char *torvex_build_block;
extern uint64_t torvex_build_block_size;
extern uint64_t torvex_build_block_file_offset;

// ---- Stream reader ---------------------------------------------------------------------------------
void payload_open();                                      // over the attached block
void payload_open_block(const unsigned char *block, size_t size);
// Over size bytes from offset of a read-only file mapping, mapped a view at a time; the reader holds
// the file open (and the mapping) until it closes.
void payload_open_mapping(HANDLE file, HANDLE mapping, uint64_t offset, uint64_t size);
// Reads the whole block once before anything is unpacked from it: its CRC-32 must be expected_crc,
// its SHA-256 expected_digest (when given: a block after the image), and it must be one zstd frame
// followed by its fill and count alone. Otherwise the process ends as for a damaged payload, before
// any file is written. What a record may claim is weighed against the frame found here.
void payload_check_before_unpacking(uint32_t expected_crc, const unsigned char *expected_digest);
void payload_read(void *destination, size_t count);       // exactly count bytes, or the process ends
unsigned payload_percent_read();                          // how much of the block the decoder has read, 0 to 100
// Bytes of the block the decoder has not yet taken in, and decoded bytes not yet read: what a record's
// size is weighed against.
uint64_t payload_input_left();
uint64_t payload_output_buffered();
// After the end mark: the frame ends there, the fill and count follow to the block's end, and the
// CRC-32 of the whole block is expected_crc; otherwise the process ends as for a damaged payload.
void payload_finish(uint32_t expected_crc);
void payload_close();

// ---- What a file or directory is, whatever the path that reached it ----------------------------------
// Its volume's serial number and its file id (128 bits where the system has them, the 64-bit index
// otherwise): one folder spelled many ways (short names, letter case, a second drive letter) has one.
struct file_identity {
    uint64_t volume;
    unsigned char file_id[16];
};
bool file_identity_of(HANDLE handle, file_identity *identity);
bool same_identity(const file_identity &a, const file_identity &b);

// ---- Exclusive use of the target directory while unpacking -----------------------------------------
// Makes the target directory when it is missing, then waits for its lock, named after its identity.
void lock_target_directory();
void unlock_target_directory();
// Whether this process holds the lock now: only then can nothing but this extraction write there.
bool target_directory_locked();
// The same lock for another directory, if no launcher holds it now (the clean-up of old versions).
bool try_lock_directory(const file_identity &identity, HANDLE *lock);
void unlock_directory(HANDLE lock);
// Builds made with --remove-old-versions: a named object for the target, held while the launcher runs
// (taken with the target lock held), and whether one exists for another directory, by its identity
// or, for launchers built before identities were used, by the path they knew it by.
void hold_running_object();
bool target_in_use(const wchar_t *directory, const file_identity &identity);

// ---- Extraction ------------------------------------------------------------------------------------
extern wchar_t target_path[path_capacity];
extern wchar_t first_entry_path[path_capacity];
void extract_payload();

// A name the payload may hold: relative, below the target directory, one Windows can hold.
bool entry_name_is_sound(const wchar_t *name);
// The driver's hook, called between records and pieces while unpacking and while waiting for the
// writer threads (the splash answers its messages from it); extraction itself knows no window.
void set_unpack_progress(void (*callback)());
void report_unpack_progress();
// Creates (CREATE_ALWAYS) an entry's file for writing, keeping the hidden and system attributes of
// the file it replaces and waiting out brief locks; INVALID_HANDLE_VALUE with the last error otherwise.
HANDLE open_entry_for_writing(const wchar_t *path, bool file_was_there);
// Opens a record's file for writing (open_entry_for_writing) and makes sure it is the record's own
// (payload/record_files.cpp): alias when the system resolved the name to another file's (a short
// name, a hard link) or an earlier record of this start wrote it under another name; the file is
// then closed, and a file that was there is looked at before it is emptied. name_offset: where the
// record's name starts in path.
enum record_file_open { record_file_opened, record_file_open_failed, record_file_alias };
record_file_open open_record_file(const wchar_t *path, size_t name_offset, bool file_was_there, HANDLE *file);
// Before an extraction: no file of it written yet.
void forget_record_files();
// The file the main thread is writing now (INVALID_HANDLE_VALUE once it is closed or handed over):
// a start that fails while writing it closes it first, so that a run-scoped target can be removed
// whole (a file still open in this process is one the removal cannot take).
void note_file_being_written(HANDLE file);
void close_file_being_written();

// ---- Writer threads (payload/unpack_workers.cpp) ------------------------------------------------------
// The threads a build's unpack-threads setting asks for on this many processors: 0 means the main
// thread writes every file itself.
unsigned unpack_worker_count_for(uint32_t setting, unsigned processors);
// Allows up to count writer threads (at most unpack_threads_max), started as they are needed; false
// when the pool cannot be set up (then the main thread writes every file itself).
bool start_unpack_workers(unsigned count);
bool unpack_workers_running();
// Whether the calling thread is one of the writer threads.
bool on_unpack_worker();
// Set once a writer failed or the main thread stops them: waits on a writer thread end early.
bool unpack_workers_stopping();
// What the main thread knows of an entry it hands over: unknown means its full check is still to be
// made, by whichever thread takes the file.
enum unpack_file_state { unpack_file_unknown, unpack_file_missing, unpack_file_changed, unpack_file_in_new_directory };
// Unpacks an entry (its directory made already, unless its state is unknown), decoding its content
// from the stream: a small file goes whole to a writer when one can take it, anything else is written
// here, on the calling (main) thread, with only its closing handed over. Waits for the writers only
// at the end of an epoch that measures them and for an earlier entry of the same path, answering the
// splash meanwhile. name_offset: where the entry's name starts in path.
void queue_unpack_file(const wchar_t *path, size_t name_offset, uint64_t size, uint32_t stored_checksum,
                       unpack_file_state state);
// Entries the main thread settled itself, for the closing count.
void add_unpack_counts(uint64_t written, uint64_t bytes, uint64_t skipped);
// After the last entry: runs what no writer has taken yet, waits for the rest (answering the splash)
// and for the writers to end; the first failure of any of them ends the process in its failure form,
// as if the main thread had met it.
void finish_unpack_workers();
// Stops the writers after the file each is on (queued files are never opened; handles still to be
// closed are closed) and waits for them to end; nothing when none run or when called from a writer.
// The failure forms call it before the process ends.
void stop_unpack_workers();
// A console event came: the writers stop, then end_if_interrupted acts on it.
void end_unpacking_interrupted();
enum unpack_failure_kind {
    unpack_failure_none,
    unpack_failure_open,
    unpack_failure_write,
    unpack_failure_bad_payload,
    unpack_failure_alias,  // the record's name opened another file (open_record_file)
};

// ---- What a start made (payload/unpacking_journal.cpp) ---------------------------------------------------
// Before the extraction (the target lock held): takes over the journal a start that did not complete
// left in the target, if any. No journal is made until this start creates something.
void open_unpacking_journal();
// A file or folder this start has just created (never one that was there) inside the target; any
// thread. Its entry is in the journal when the call returns.
void journal_created_file(const wchar_t *path, HANDLE file);
void journal_created_directory(const wchar_t *path);
// Each record's name, in the stream's order: what the payload names is never removed.
void journal_payload_name(const wchar_t *name);
// After a complete extraction: removes what the journal left behind names and this payload does not,
// then the journal.
void close_unpacking_journal();
// A start that ends without completing lets go of its journal (the file stays, for the next start),
// so that a run-scoped target can be removed whole.
void let_go_of_unpacking_journal();

// ---- Quick check (builds made with --check quick) ----------------------------------------------------
// True when the record of the last complete unpacking matches the files on disk; then
// first_entry_path is set and the payload need not be read.
bool target_matches_record();
// Removes the record, before a full extraction writes anything.
void forget_record();
// The extraction tells each entry it made sure of (present: the file is there now).
void note_entry_for_record(const wchar_t *name, uint64_t size, bool present);
// After a complete extraction: records every entry's size and time, written whole, then renamed.
void write_record();
// Writes a small file of the launcher's own in one call (creation: CREATE_ALWAYS or CREATE_NEW).
bool write_whole_file(const wchar_t *path, const void *data, size_t size, DWORD creation);

// ---- Removal: the only place the launcher deletes anything (payload/removal.cpp says what it may) ----
// ensure_directory reports each directory it created; those on the way to the target are remembered
// with their identity.
void note_directory_created(const wchar_t *path);
// Whether this start created the target directory itself.
bool target_created_by_this_start();
// Builds made with --remove-after-exit: removes the target's tree if this start created it, then the
// empty directories this start made above it; links are removed, never followed; what is in use
// stays. Runs once per process, whichever thread calls first; a second caller waits until it is over.
void remove_run_scoped_target();
// Removes the launcher's own file of this name in the target directory, if it is a file there and not
// a link to one elsewhere.
void remove_file_in_target(const wchar_t *name);
// Builds made with --remove-old-versions: the marker of this product in a target this start created,
// and the removal of the other versions of it beside the target (payload/removal.cpp says which).
// True when the target holds this product's marker as a clean-up of this version left it, cut short
// (something of it was in use): the start repairs the whole version and then restores the marker.
bool version_removal_was_cut_short();
// The marker goes into a target this start created (before anything is unpacked, so that even a start
// killed half-way leaves a folder known to be this product's), or replaces a cut-short removal's mark
// once the repair is complete. Never into a folder that holds neither.
void write_version_marker(bool replacing_cut_short_removal);
// True when the target's marker says that the clean-up of older versions is still owed: the start
// that created it was stopped, killed or refused before the clean-up was finished, or left something
// (a version running then, entries in use) for a later start.
bool old_versions_cleanup_owed();
// The clean-up itself, on a thread of its own while the application runs: older versions of this
// product beside the target go (payload/removal.cpp says which), and once nothing is left the marker
// says so. finish_ stops it between two removals and waits for that: the launcher never ends later
// than the application because of it; what is left stays marked for the next start.
void begin_removing_old_versions();
void finish_removing_old_versions();
// Removes a file of the launcher's own (the splash's feedback file) if the path still leads to the
// very file it created: the same identity, not a link, not a directory.
void remove_own_file(const wchar_t *path, const file_identity &identity);
// A file (or, directory set, an empty folder) that a start which did not complete made in the target,
// named `name` there: removed when it is still right there, not reached through a link, and the very
// object of that identity. True when it is gone.
bool remove_made_by_failed_start(const wchar_t *name, const file_identity &identity, bool directory);
// Forgets the directories made on the way to a target that has been given up for another one.
void forget_directories_created();

// ---- An elevated start's own place (payload/own_place.cpp) -----------------------------------------
// A folder in the system's temporary folder made for this start alone, on first use: 128 random bits
// from the system's generator in its name, made exclusively, owned by the administrators with a
// protected DACL for SYSTEM and them, held open without delete sharing until remove_own_place. The
// path into out; false when it cannot be made.
bool own_place(wchar_t *out, size_t capacity);
// Removes the place through the handle that made it, when it is empty (what is left inside stays).
void remove_own_place();
// size bytes from the system's generator; false when it cannot give them.
bool system_random(void *out, unsigned long size);

// ---- Trusted folders (payload/trusted_folders.cpp) ----------------------------------------------------
// Before anything is written into or started from the target: the target that exists, and every
// folder above it to the volume's root, must be changeable by no account but the trusted ones (the
// user, SYSTEM, the administrators and TrustedInstaller; in an elevated start not the user);
// otherwise the start ends with exit_untrusted_target. Skipped in builds made with
// --accept-shared-target.
void check_target_folders();
// CreateDirectoryW, except that the target and the folders above it get a protected DACL for the
// user (not in an elevated start), SYSTEM and the administrators (at creation, and on the handle right
// after), and in an elevated start the administrators as owner. The last error is CreateDirectoryW's
// when it fails.
bool create_launcher_directory(const wchar_t *path);
// A folder on the way to the target that CreateDirectoryW found already there: checked now when it was
// not there for check_target_folders (another process made it in between).
void check_directory_found_on_the_way(const wchar_t *path);

// Whether folder, followed through links to where it leads, and every folder above that can be changed
// by none but SYSTEM, the administrators and TrustedInstaller (the elevated rule, asked without
// refusing anything). final_out (path_capacity units) receives the folder as the system names it.
bool folder_only_administrators_change(const wchar_t *folder, wchar_t *final_out);
// The same with the deepest folder judged as a folder above a target (others may add to it).
bool folder_chain_only_administrators_change(const wchar_t *folder, wchar_t *final_out, bool deepest_is_target);
// An elevated start's cache folder (the folder of all accounts' caches, or an account's below it) that
// is not the administrators' alone, or is a link or junction, or no folder: renamed beside itself
// (".moved-aside-<random>"), never removed, with one line on standard error; true when it was moved.
bool move_aside_unless_administrators_own(const wchar_t *path);
// In an elevated start whose target lies in its cache (checked builds only, once): both cache folders
// moved aside when someone else made them, so that nobody blocks elevated starts by making them
// first. Nothing happens where the machine's program data folder itself is not the administrators'.
void claim_elevated_cache();

// The verdict itself, fed with what the system reports, so that it can be tried on any descriptor.
// Who is trusted: SYSTEM, the administrators, TrustedInstaller, CREATOR OWNER and OWNER RIGHTS; the
// user and the AppContainer unless elevated; Domain Admins (512) of domain, Enterprise Admins (519)
// of forest_root (NULL: unknown, so not trusted).
struct trust_rule {
    PSID user;
    bool elevated;
    PSID app_container;
    PSID domain;
    PSID forest_root;
    PSID logon;  // this session's logon SID: trusted as owner unless elevated (NULL: unknown)
};
enum folder_role { role_target, role_above };
// Whether owner and DACL let nobody but trusted accounts change a folder: on the target, write, add,
// delete, permissions or ownership, counting what new files and folders would inherit; on a folder
// above, delete, rename, delete inside, permissions or ownership. On a volume's root DELETE does not
// count (a root cannot be deleted or renamed). False sets who to the account.
bool security_is_trusted(const trust_rule &rule, PSID owner, const ACL *dacl, folder_role role, bool volume_root, PSID *who);
// What the system says of one folder of a chain.
struct folder_report {
    DWORD error;             // opening it or reading its permissions failed (0: neither)
    PSID owner;
    const ACL *dacl;
    bool keeps_permissions;  // its volume has persistent ACLs
    bool link;               // a reparse point: a symbolic link, a junction, a mounted volume
    bool volume_root;
};
struct chain_verdict {
    bool trusted;
    size_t folder;           // the refused one
    PSID who;                // the account that can change it; NULL: error says why it cannot be read
    DWORD error;
    bool unchecked_volume;   // trusted, but part of it lies on a volume without permissions
};
// The verdict on a chain, deepest folder first, its volume's root last. Folders on a volume without
// permissions pass only when the root as named lies on such a volume, or when the link that leads
// there from one that keeps them is the user's own; never in an elevated start (everyone can write
// there).
chain_verdict judge_chain(const trust_rule &rule, const folder_report *folders, size_t count, bool deepest_is_target);
// The length of the volume's root in path ("C:\", "\\server\share\", "\\?\C:\", "\\?\UNC\s\h\"), 0
// when the check cannot read it (\\?\GLOBALROOT\..., \\?\Volume{...}\...: then the system resolves it).
size_t volume_root_length(const wchar_t *path);

// ---- Directories -----------------------------------------------------------------------------------
bool ensure_directory(const wchar_t *path);
// Whether a directory of this start could not be made because its volume is full: why a file in it
// then cannot be opened ("path not found").
bool directory_creation_met_a_full_volume();
// Makes the target directory and those above it that are missing, asking the system each time (a
// clean-up may have just removed it). True when it exists now (this start made it, or it was there).
bool make_target_directory();
// True only when ensure_directory (or make_target_directory) created the current entry's directory in
// this process, or since forget_directories_made, and the target lock is held.
bool containing_directory_made_by_this_run();
// Whether the current entry's directory is known to exist (made, or noted below), and the note that
// it does (a file was found in it).
bool containing_directory_known();
void note_containing_directory_exists();
void forget_directories_made();
// Creates the missing directories above path, climbing towards the root and coming back down. A path
// with more levels than the climb can record ends the process abnormally.
void create_parent_directories(const wchar_t *path);
void create_containing_directories();
// The same for any path; safe from the writer threads (one lock guards the directories known).
void create_containing_directories_of(const wchar_t *path);

// ---- Checksum --------------------------------------------------------------------------------------
// CRC-32 of the file's bytes with 0 reported as 1; 0 when there is no readable file.
uint32_t file_checksum(const wchar_t *path);
