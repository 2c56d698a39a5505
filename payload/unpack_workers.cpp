// The threads that create, write and close unpacked files. The payload stays one stream decoded in
// order on the main thread; each file it yields becomes a job that a worker takes: the worker opens
// the file, writes the pieces the main thread decodes for it, checks the checksum and closes it. On
// Windows, on-access scanners do their work inside CloseHandle and every open and close is a round
// trip to the file system, so several files in flight at once is where a start of thousands of files
// gains most. Under the full check a worker also reads and checksums the file already on disk, and
// discards the decoded pieces when it is current.
//
// Memory stays bounded: the decoded bytes waiting to be written live in a fixed set of pieces and a
// fixed ring of jobs; the main thread waits for a free one (answering the splash meanwhile) when
// they are all in use. Only the job the main thread is filling can lack input, and jobs are taken in
// the order they were made, so a worker waiting for input always waits for pieces that will come.
//
// The first failure decides: its kind, path and system error are kept, every worker stops between
// two pieces and closes its file, and the main thread, once they have all ended, reports it in the
// failure form the single-threaded path uses. A file half written is never trusted: the full check
// compares checksums, and the quick check's record is written only after a complete unpacking.
#include "payload.h"

#include "../format/onefile_format.h"

#include <string.h>
#include <wchar.h>
#include <zlib.h>

namespace {
const size_t piece_size = 0x8000;
// 2 MiB of decoded bytes in flight at most, beside the decoder's own window.
const size_t piece_count = 64;
const size_t job_capacity = 64;
const int no_piece = -1;
// How long the main thread waits for a worker before it answers the splash and looks for an event.
const DWORD answer_interval_ms = 30;

unsigned char piece_bytes[piece_count][piece_size];
size_t piece_length[piece_count];
int piece_next[piece_count];
int free_piece = no_piece;

enum job_kind { job_write, job_check_then_write };

struct unpack_job {
    wchar_t path[path_capacity];
    size_t name_offset;  // where the entry's name starts in path, for the trace
    uint64_t size;
    uint32_t stored_checksum;
    job_kind kind;
    bool file_was_there;    // job_write: the file exists and is being replaced
    bool new_directory;     // job_write: its directory was made by this start
    bool input_complete;    // every piece of its content has been queued
    bool busy;              // made and not yet finished by a worker
    size_t sequence;        // the order in which the main thread made it
    int first_piece, last_piece;
};
unpack_job jobs[job_capacity];
size_t jobs_made = 0, jobs_taken = 0;

SRWLOCK pool_lock = SRWLOCK_INIT;
// Idle writers wait for a job, the writer of the job being fed for its next piece: apart, so that a
// piece wakes only the writer that needs it (every needless wake-up is a trip through the scheduler).
CONDITION_VARIABLE work_ready = CONDITION_VARIABLE_INIT;   // a job, the end, or a stop
CONDITION_VARIABLE piece_ready = CONDITION_VARIABLE_INIT;  // a piece of the job being fed, or a stop
CONDITION_VARIABLE space_ready = CONDITION_VARIABLE_INIT;  // a free piece or job, or a failure

HANDLE workers[unpack_threads_max];
DWORD worker_ids[unpack_threads_max];
unsigned worker_count = 0;
bool input_finished = false;
volatile LONG stopping = 0;

unpack_failure_kind failure_kind = unpack_failure_none;
wchar_t failure_path[path_capacity];
DWORD failure_error = 0;

uint64_t written_entries = 0, written_bytes = 0, skipped_entries = 0;

// With pool_lock held.
void fail_locked(unpack_failure_kind kind, const wchar_t *path, DWORD error) {
    if (failure_kind == unpack_failure_none) {
        failure_kind = kind;
        copy_wide(failure_path, path_capacity, path);
        failure_error = error;
    }
    InterlockedExchange(&stopping, 1);
    WakeAllConditionVariable(&work_ready);
    WakeAllConditionVariable(&piece_ready);
    WakeAllConditionVariable(&space_ready);
}

void fail(unpack_failure_kind kind, const wchar_t *path, DWORD error) {
    AcquireSRWLockExclusive(&pool_lock);
    fail_locked(kind, path, error);
    ReleaseSRWLockExclusive(&pool_lock);
}

bool is_stopping() { return InterlockedCompareExchange(&stopping, 0, 0) != 0; }

// The next piece of the job's content, waiting for the main thread to decode it; no_piece at its end,
// or when the pool stops before the main thread has given it all (the one job it was filling). A job
// whose content is all there is finished even when the pool stops: its file is then complete, and
// only that one job's file can be left short.
int next_piece(unpack_job *job) {
    AcquireSRWLockExclusive(&pool_lock);
    while (job->first_piece == no_piece && !job->input_complete && !is_stopping()) {
        SleepConditionVariableSRW(&piece_ready, &pool_lock, INFINITE, 0);
    }
    int piece = job->first_piece;
    if (piece != no_piece) {
        job->first_piece = piece_next[piece];
        if (job->first_piece == no_piece) job->last_piece = no_piece;
    }
    ReleaseSRWLockExclusive(&pool_lock);
    return piece;
}

void release_piece(int piece) {
    AcquireSRWLockExclusive(&pool_lock);
    piece_next[piece] = free_piece;
    free_piece = piece;
    WakeConditionVariable(&space_ready);
    ReleaseSRWLockExclusive(&pool_lock);
}

void discard_content(unpack_job *job) {
    for (int piece = next_piece(job); piece != no_piece; piece = next_piece(job)) release_piece(piece);
}

void trace_job(const unpack_job *job, const char *what) {
    if (trace_enabled) trace_line("%s %I64u %s", what, job->size, trace_text(job->path + job->name_offset));
}

// Writes the job's content into its file; a failure is recorded for the main thread. The file is
// opened only once its first piece is there: a pool stopped before then leaves the file untouched,
// never emptied (an empty file would pass for content whose CRC-32 is 0).
void write_job(unpack_job *job) {
    int piece = job->size == 0 ? no_piece : next_piece(job);
    if (job->size != 0 && piece == no_piece) return;
    HANDLE file = open_entry_for_writing(job->path, job->file_was_there);
    if (file == INVALID_HANDLE_VALUE) {
        fail(unpack_failure_open, job->path, GetLastError());
        if (piece != no_piece) release_piece(piece);
        return;
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t left = job->size;
    for (; piece != no_piece; piece = next_piece(job)) {
        crc = crc32(crc, piece_bytes[piece], static_cast<uInt>(piece_length[piece]));
        DWORD written = 0;
        BOOL wrote = WriteFile(file, piece_bytes[piece], static_cast<DWORD>(piece_length[piece]), &written, NULL);
        DWORD error = GetLastError();
        left -= piece_length[piece];
        release_piece(piece);
        if (!wrote) {
            CloseHandle(file);
            fail(unpack_failure_write, job->path, error);
            return;
        }
    }
    CloseHandle(file);
    // Cut short by a stop: what is there is a prefix, which the next start's full check rewrites.
    if (left != 0) return;
    if (job->stored_checksum != no_stored_checksum &&
        checksum_of_content(static_cast<uint32_t>(crc)) != job->stored_checksum) {
        fail(unpack_failure_bad_payload, job->path, 0);
        return;
    }
    AcquireSRWLockExclusive(&pool_lock);
    ++written_entries;
    written_bytes += job->size;
    ReleaseSRWLockExclusive(&pool_lock);
}

// The full check of a file already there: current, it is only read past; otherwise written.
void run_job(unpack_job *job) {
    if (is_stopping()) return;
    if (job->kind == job_check_then_write) {
        uint32_t on_disk = file_checksum(job->path);
        if (on_disk == job->stored_checksum) {
            trace_job(job, "skip (unchanged)");
            discard_content(job);
            AcquireSRWLockExclusive(&pool_lock);
            ++skipped_entries;
            ReleaseSRWLockExclusive(&pool_lock);
            return;
        }
        job->file_was_there = on_disk != 0;
        trace_job(job, on_disk == 0 ? "write (missing)" : "write (changed)");
        // A missing file may lack its directory too; made before the file, as always.
        create_containing_directories_of(job->path);
    } else {
        trace_job(job, job->new_directory ? "write (new directory)" : job->file_was_there ? "write (changed)" : "write (missing)");
    }
    write_job(job);
}

// With pool_lock held.
bool earlier_job_on_same_path(const unpack_job *job) {
    for (size_t i = 0; i < job_capacity; ++i) {
        const unpack_job *other = &jobs[i];
        if (other != job && other->busy && other->sequence < job->sequence &&
            CompareStringOrdinal(other->path, -1, job->path, -1, TRUE) == CSTR_EQUAL) {
            return true;
        }
    }
    return false;
}

DWORD WINAPI worker_main(void *) {
    AcquireSRWLockExclusive(&pool_lock);
    for (;;) {
        while (jobs_taken == jobs_made && !input_finished && !is_stopping()) {
            SleepConditionVariableSRW(&work_ready, &pool_lock, INFINITE, 0);
        }
        if (is_stopping() || jobs_taken == jobs_made) break;
        unpack_job *job = &jobs[jobs_taken++ % job_capacity];
        // A block that names one file twice (no packer of ours writes one) gets it written in the
        // stream's order, the last record's content last, as on one thread, never interleaved. One
        // file, not one text: names that differ in letter case open the same file (the name rule
        // leaves no other way for two names to meet).
        while (earlier_job_on_same_path(job) && !is_stopping()) {
            SleepConditionVariableSRW(&space_ready, &pool_lock, INFINITE, 0);
        }
        ReleaseSRWLockExclusive(&pool_lock);
        run_job(job);
        AcquireSRWLockExclusive(&pool_lock);
        // What a stopped job still held goes back too, so that nothing waits for it.
        while (job->first_piece != no_piece) {
            int piece = job->first_piece;
            job->first_piece = piece_next[piece];
            piece_next[piece] = free_piece;
            free_piece = piece;
        }
        job->last_piece = no_piece;
        job->busy = false;
        WakeAllConditionVariable(&space_ready);
    }
    ReleaseSRWLockExclusive(&pool_lock);
    return 0;
}

// Waits on space_ready with pool_lock held, answering the splash and acting on a console event every
// few tens of milliseconds; a failure or event stops the pool and ends the process from here.
void wait_for_space() {
    if (!SleepConditionVariableSRW(&space_ready, &pool_lock, answer_interval_ms, 0)) {
        ReleaseSRWLockExclusive(&pool_lock);
        report_unpack_progress();
        if (start_interrupted()) end_unpacking_interrupted();
        AcquireSRWLockExclusive(&pool_lock);
    }
    if (failure_kind != unpack_failure_none) {
        ReleaseSRWLockExclusive(&pool_lock);
        finish_unpack_workers();
    }
}

void join_workers() {
    for (unsigned i = 0; i < worker_count; ++i) {
        WaitForSingleObject(workers[i], INFINITE);
        CloseHandle(workers[i]);
    }
    worker_count = 0;
}
}  // namespace

unsigned unpack_worker_count_for(uint32_t setting, unsigned processors) {
    if (setting != unpack_threads_auto) return setting <= 1 ? 0 : setting;
    // One writer per processor, at least two (a writer mostly waits on the file system), and never
    // so many that a small machine's disk is flooded: measured under Wine on two processors, two
    // writers did better than four.
    unsigned count = processors;
    if (count < 2) count = 2;
    return count > unpack_threads_auto_max ? unpack_threads_auto_max : count;
}

bool start_unpack_workers(unsigned count) {
    if (count > unpack_threads_max) count = unpack_threads_max;
    free_piece = no_piece;
    for (size_t i = piece_count; i > 0; --i) {
        piece_next[i - 1] = free_piece;
        free_piece = static_cast<int>(i - 1);
    }
    jobs_made = jobs_taken = 0;
    input_finished = false;
    InterlockedExchange(&stopping, 0);
    failure_kind = unpack_failure_none;
    written_entries = written_bytes = skipped_entries = 0;
    worker_count = 0;
    for (unsigned i = 0; i < count; ++i) {
        HANDLE thread = CreateThread(NULL, 0, worker_main, NULL, 0, &worker_ids[worker_count]);
        if (thread == NULL) break;
        workers[worker_count++] = thread;
    }
    if (worker_count == 0) return false;
    trace_line("unpacking with %u writer threads", worker_count);
    return true;
}

bool unpack_workers_running() { return worker_count != 0; }

bool on_unpack_worker() {
    DWORD self = GetCurrentThreadId();
    for (unsigned i = 0; i < worker_count; ++i) {
        if (worker_ids[i] == self) return true;
    }
    return false;
}

bool unpack_workers_stopping() { return is_stopping(); }

void queue_unpack_file(const wchar_t *path, size_t name_offset, uint64_t size, uint32_t stored_checksum,
                       unpack_file_state state) {
    AcquireSRWLockExclusive(&pool_lock);
    unpack_job *job = &jobs[jobs_made % job_capacity];
    while (job->busy || failure_kind != unpack_failure_none) wait_for_space();
    copy_wide(job->path, path_capacity, path);
    job->name_offset = name_offset;
    job->size = size;
    job->stored_checksum = stored_checksum;
    job->kind = state == unpack_file_unknown ? job_check_then_write : job_write;
    job->file_was_there = state == unpack_file_changed;
    job->new_directory = state == unpack_file_in_new_directory;
    job->input_complete = size == 0;
    job->busy = true;
    job->sequence = jobs_made;
    job->first_piece = job->last_piece = no_piece;
    // A job is handed over with its first piece (an empty file at once): a writer that takes it has
    // something to write, and a file of one piece, most of an application's, costs one wake-up.
    bool handed_over = false;
    if (size == 0) {
        ++jobs_made;
        handed_over = true;
        WakeConditionVariable(&work_ready);
    }
    while (size > 0) {
        while (free_piece == no_piece || failure_kind != unpack_failure_none) wait_for_space();
        int piece = free_piece;
        free_piece = piece_next[piece];
        ReleaseSRWLockExclusive(&pool_lock);
        // Decoded outside the lock: the workers write meanwhile.
        size_t length = size < piece_size ? static_cast<size_t>(size) : piece_size;
        payload_read(piece_bytes[piece], length);
        piece_length[piece] = length;
        piece_next[piece] = no_piece;
        size -= length;
        // A large file may never make the main thread wait: the splash and events are seen to here.
        report_unpack_progress();
        // The piece just decoded is in no job yet: no writer touches it while they stop.
        if (start_interrupted()) end_unpacking_interrupted();
        AcquireSRWLockExclusive(&pool_lock);
        if (job->last_piece == no_piece) {
            job->first_piece = piece;
        } else {
            piece_next[job->last_piece] = piece;
        }
        job->last_piece = piece;
        job->input_complete = size == 0;
        if (!handed_over) {
            ++jobs_made;
            handed_over = true;
            WakeConditionVariable(&work_ready);
        } else {
            WakeAllConditionVariable(&piece_ready);
        }
    }
    ReleaseSRWLockExclusive(&pool_lock);
}

void stop_unpack_workers() {
    if (worker_count == 0 || on_unpack_worker()) return;
    AcquireSRWLockExclusive(&pool_lock);
    InterlockedExchange(&stopping, 1);
    WakeAllConditionVariable(&work_ready);
    WakeAllConditionVariable(&piece_ready);
    ReleaseSRWLockExclusive(&pool_lock);
    join_workers();
}

void end_unpacking_interrupted() {
    stop_unpack_workers();
    end_if_interrupted();
}

void finish_unpack_workers() {
    AcquireSRWLockExclusive(&pool_lock);
    input_finished = true;
    WakeAllConditionVariable(&work_ready);
    // Waited for in slices, so that the splash answers and an event is acted on meanwhile.
    for (;;) {
        bool all_done = jobs_taken == jobs_made;
        for (size_t i = 0; all_done && i < job_capacity; ++i) all_done = !jobs[i].busy;
        if (all_done || failure_kind != unpack_failure_none) break;
        if (!SleepConditionVariableSRW(&space_ready, &pool_lock, answer_interval_ms, 0)) {
            ReleaseSRWLockExclusive(&pool_lock);
            report_unpack_progress();
            if (start_interrupted()) end_unpacking_interrupted();
            AcquireSRWLockExclusive(&pool_lock);
        }
    }
    if (failure_kind != unpack_failure_none) InterlockedExchange(&stopping, 1);
    WakeAllConditionVariable(&work_ready);
    WakeAllConditionVariable(&piece_ready);
    ReleaseSRWLockExclusive(&pool_lock);
    join_workers();
    // An event that came meanwhile may be why a worker gave up waiting: it decides over the failure.
    if (start_interrupted()) end_if_interrupted();
    switch (failure_kind) {
        case unpack_failure_none: break;
        case unpack_failure_open:
            // The writer's error, so that the message can tell a lock another program holds.
            SetLastError(failure_error);
            exit_open_failure(failure_path);
        case unpack_failure_write:
            SetLastError(failure_error);
            exit_with_system_error(message_unpack_failed);
        case unpack_failure_bad_payload: exit_with_message(message_bad_payload);
    }
    trace_line("unpacked: %I64u entries written (%I64u bytes), %I64u unchanged", written_entries, written_bytes,
               skipped_entries);
}

void add_unpack_counts(uint64_t written, uint64_t bytes, uint64_t skipped) {
    AcquireSRWLockExclusive(&pool_lock);
    written_entries += written;
    written_bytes += bytes;
    skipped_entries += skipped;
    ReleaseSRWLockExclusive(&pool_lock);
}
