// The threads that create, write and close unpacked files. The payload stays one stream decoded in
// order on the main thread. A small file is decoded whole into pieces and handed to a writer, which
// creates, writes, checks and closes it; a large file is written by the main thread itself, and only
// its closing is handed over. On Windows, on-access scanners do their work inside CloseHandle and
// every create and close is a round trip to the file system, so several files in flight at once is
// where a start of thousands of files gains most.
//
// The writers never cost a start more than they bring. The main thread never waits for them while
// it unpacks: when every piece or job is taken (the writers are behind, or get no processor on a busy
// machine), it writes the file itself, as the single-threaded path does, and it is only then that
// another writer is started, up to the setting's number. Under the full check a small file is
// handed over the same way, and its writer reads and checksums the file already on disk before it
// writes it, or not; a file the main thread keeps is checked there, as on one thread. At the end the
// main thread runs what is still queued itself and then waits for the files in flight, answering the
// splash meanwhile.
//
// Memory stays bounded: the decoded bytes waiting to be written live in a fixed set of pieces and a
// fixed ring of jobs, and a job holds its whole content before it is handed over, so no writer ever
// waits for the main thread in the middle of a file.
//
// The first failure decides: its kind, path and system error are kept, the writers stop after the
// file they are on (each closes it), and the main thread, once they have all ended, reports it in the
// failure form the single-threaded path uses. A file half written is never trusted: the full check
// compares checksums, and the quick check's record is written only after a complete unpacking.
#include "payload.h"
#include "writer_pacing.h"

#include "../format/onefile_format.h"

#include <string.h>
#include <wchar.h>
#include <winternl.h>
#include <zlib.h>

namespace {
const size_t piece_size = 0x8000;
// 2 MiB of decoded bytes in flight at most, beside the decoder's own window.
const size_t piece_count = 64;
const size_t job_capacity = 64;
// The largest file handed over whole (256 KiB): most files of an application are far smaller, and a
// larger one written on the main thread costs no more than on one thread.
const size_t handover_pieces = 8;
const int no_piece = -1;
// How long the main thread waits for a writer at the end before it answers the splash again.
const DWORD answer_interval_ms = 30;

unsigned char piece_bytes[piece_count][piece_size];
size_t piece_length[piece_count];
int piece_next[piece_count];
int free_piece = no_piece;
size_t free_pieces = 0;

enum job_kind { job_write, job_check_then_write, job_close };

struct unpack_job {
    wchar_t path[path_capacity];
    uint64_t path_length;
    size_t name_offset;  // where the entry's name starts in path, for the trace
    uint64_t size;
    uint32_t stored_checksum;
    job_kind kind;
    bool file_was_there;  // the file exists and is being replaced
    bool new_directory;   // its directory was made by this start (for the trace)
    HANDLE file;          // job_close: the file written by the main thread
    bool busy;            // queued or being run
    int first_piece;
};
unpack_job jobs[job_capacity];
// Jobs are queued at jobs_made and taken at jobs_taken, in the order they were made.
size_t jobs_made = 0, jobs_taken = 0;

SRWLOCK pool_lock = SRWLOCK_INIT;
CONDITION_VARIABLE work_ready = CONDITION_VARIABLE_INIT;  // a job, the end, or a stop
unsigned idle_writers = 0;
// Set when a job ends while the main thread waits for one (it waits answering the splash, which a
// condition variable cannot do).
HANDLE job_ended = NULL;
bool main_waiting = false;

HANDLE workers[unpack_threads_max];
volatile DWORD worker_ids[unpack_threads_max];
unsigned worker_count = 0;
unsigned worker_limit = 0;
bool input_finished = false;
volatile LONG stopping = 0;

unpack_failure_kind failure_kind = unpack_failure_none;
wchar_t failure_path[path_capacity];
DWORD failure_error = 0;

uint64_t written_entries = 0, written_bytes = 0, skipped_entries = 0;

// The main thread's own buffer for the files it writes itself.
unsigned char main_buffer[piece_size];

// What two paths of one file always share, to pass over most busy jobs before comparing paths: the
// system compares names without regard to letter case, unit for unit, so the length is kept and
// nothing finer can be (a letter outside ASCII may have an ASCII capital).
uint64_t path_length_of(const wchar_t *path) { return wcslen(path); }

void fail(unpack_failure_kind kind, const wchar_t *path, DWORD error) {
    AcquireSRWLockExclusive(&pool_lock);
    if (failure_kind == unpack_failure_none) {
        failure_kind = kind;
        copy_wide(failure_path, path_capacity, path);
        failure_error = error;
    }
    InterlockedExchange(&stopping, 1);
    WakeAllConditionVariable(&work_ready);
    ReleaseSRWLockExclusive(&pool_lock);
}

bool is_stopping() { return InterlockedCompareExchange(&stopping, 0, 0) != 0; }

bool failed() {
    AcquireSRWLockShared(&pool_lock);
    bool result = failure_kind != unpack_failure_none;
    ReleaseSRWLockShared(&pool_lock);
    return result;
}

void count_written(uint64_t size) {
    AcquireSRWLockExclusive(&pool_lock);
    ++written_entries;
    written_bytes += size;
    ReleaseSRWLockExclusive(&pool_lock);
}

void trace_file(const wchar_t *path, size_t name_offset, uint64_t size, bool new_directory, bool file_was_there) {
    if (!trace_enabled) return;
    trace_line("%s %I64u %s", new_directory ? "write (new directory)" : file_was_there ? "write (changed)" : "write (missing)",
               size, trace_text(path + name_offset));
}

// A file whose checksum does not match what was written is a payload the decoder could not tell
// was damaged: the application must never get it.
bool content_matches(uLong crc, uint32_t stored_checksum) {
    return stored_checksum == no_stored_checksum || checksum_of_content(static_cast<uint32_t>(crc)) == stored_checksum;
}

// Writes a job's content, all of it in its pieces already, into its file; a failure is recorded for
// the main thread. A pool stopped before the file is opened leaves it untouched, never emptied (an
// empty file would pass for content whose CRC-32 is 0).
void write_job(unpack_job *job) {
    if (is_stopping()) return;
    trace_file(job->path, job->name_offset, job->size, job->new_directory, job->file_was_there);
    HANDLE file = INVALID_HANDLE_VALUE;
    record_file_open opened = open_record_file(job->path, job->name_offset, job->file_was_there, &file);
    if (opened == record_file_alias) return fail(unpack_failure_alias, job->path, 0);
    if (opened == record_file_open_failed) return fail(unpack_failure_open, job->path, GetLastError());
    uLong crc = crc32(0L, Z_NULL, 0);
    for (int piece = job->first_piece; piece != no_piece; piece = piece_next[piece]) {
        crc = crc32(crc, piece_bytes[piece], static_cast<uInt>(piece_length[piece]));
        DWORD written = 0;
        if (!WriteFile(file, piece_bytes[piece], static_cast<DWORD>(piece_length[piece]), &written, NULL)) {
            DWORD error = GetLastError();
            CloseHandle(file);
            return fail(unpack_failure_write, job->path, error);
        }
    }
    CloseHandle(file);
    if (!content_matches(crc, job->stored_checksum)) return fail(unpack_failure_bad_payload, job->path, 0);
    count_written(job->size);
}

// The full check of a file that is there or not: false when it is current. A file to be written has
// its directory made first (a missing file may lack it too).
bool file_needs_writing(const wchar_t *path, size_t name_offset, uint64_t size, uint32_t stored_checksum,
                        bool *file_was_there) {
    uint32_t on_disk = file_checksum(path);
    if (on_disk == stored_checksum) {
        if (trace_enabled) trace_line("skip (unchanged) %I64u %s", size, trace_text(path + name_offset));
        return false;
    }
    *file_was_there = on_disk != 0;
    create_containing_directories_of(path);
    return true;
}

void run_job(unpack_job *job) {
    if (job->kind == job_close) return (void)CloseHandle(job->file);
    if (job->kind == job_check_then_write) {
        if (is_stopping()) return;
        if (!file_needs_writing(job->path, job->name_offset, job->size, job->stored_checksum, &job->file_was_there)) {
            return add_unpack_counts(0, 0, 1);
        }
    }
    write_job(job);
}

// With pool_lock held: the next queued job, now taken.
unpack_job *take_job_locked() { return &jobs[jobs_taken++ % job_capacity]; }

// With pool_lock held: the job is done, its pieces free again.
void end_job_locked(unpack_job *job) {
    while (job->first_piece != no_piece) {
        int piece = job->first_piece;
        job->first_piece = piece_next[piece];
        piece_next[piece] = free_piece;
        free_piece = piece;
        ++free_pieces;
    }
    job->busy = false;
    if (main_waiting) {
        main_waiting = false;
        SetEvent(job_ended);
    }
}

DWORD WINAPI worker_main(void *slot) {
    worker_ids[reinterpret_cast<size_t>(slot)] = GetCurrentThreadId();
    AcquireSRWLockExclusive(&pool_lock);
    for (;;) {
        while (jobs_taken == jobs_made && !input_finished && !is_stopping()) {
            ++idle_writers;
            SleepConditionVariableSRW(&work_ready, &pool_lock, INFINITE, 0);
            --idle_writers;
        }
        // Stopped: what is still queued is the main thread's to drop (and to close).
        if (is_stopping() || jobs_taken == jobs_made) break;
        unpack_job *job = take_job_locked();
        ReleaseSRWLockExclusive(&pool_lock);
        run_job(job);
        AcquireSRWLockExclusive(&pool_lock);
        end_job_locked(job);
    }
    ReleaseSRWLockExclusive(&pool_lock);
    return 0;
}

// With pool_lock held: one more writer, while the setting allows; false when none could be started.
bool add_writer_locked() {
    if (worker_count >= worker_limit) return false;
    HANDLE thread = CreateThread(NULL, 0, worker_main, reinterpret_cast<void *>(static_cast<size_t>(worker_count)), 0, NULL);
    if (thread == NULL) {
        worker_limit = worker_count;  // the system has no more for us: it will not have later
        return false;
    }
    workers[worker_count++] = thread;
    return true;
}

// With pool_lock held: queues a job made in place (jobs[jobs_made % job_capacity]) and wakes a writer
// for it, or starts one when none is idle and the queue is backing up.
void queue_job_locked(unpack_job *job) {
    job->busy = true;
    ++jobs_made;
    if (idle_writers > 0) {
        WakeConditionVariable(&work_ready);
    } else if (worker_count == 0 || jobs_made - jobs_taken > worker_count) {
        add_writer_locked();
    }
}

// With pool_lock held: whether the next job slot is free, starting a writer when it is not (the
// writers are behind: that is when one more helps).
bool job_slot_free_locked() {
    if (worker_count == 0 && !add_writer_locked()) return false;
    if (!jobs[jobs_made % job_capacity].busy) return true;
    add_writer_locked();
    return false;
}

// With pool_lock held: whether a busy job names the path's file (a block that names one file twice,
// perhaps in another letter case; no packer of ours writes one).
bool busy_job_on_path_locked(const wchar_t *path, uint64_t length) {
    for (size_t i = 0; i < job_capacity; ++i) {
        const unpack_job *job = &jobs[i];
        if (job->busy && job->kind != job_close && names_match_folded(job->path, job->path_length, path, length)) {
            return true;
        }
    }
    return false;
}

// Waits until a job ends or a little time passes, answering the splash meanwhile. Called and
// returning with pool_lock held.
void wait_for_a_job_locked() {
    main_waiting = true;
    ResetEvent(job_ended);
    ReleaseSRWLockExclusive(&pool_lock);
    wait_answering_splash_for(job_ended, answer_interval_ms);
    report_unpack_progress();
    if (start_interrupted()) end_unpacking_interrupted();
    AcquireSRWLockExclusive(&pool_lock);
    main_waiting = false;
}

// The writers' failure, reported now: it comes before anything the main thread would meet later.
void report_failure_if_any() {
    if (failed()) finish_unpack_workers();
}

void skip_on_main(uint64_t size) {
    while (size > 0) {
        size_t length = size < piece_size ? static_cast<size_t>(size) : piece_size;
        payload_read(main_buffer, length);
        size -= length;
        report_unpack_progress();
        if (start_interrupted()) end_unpacking_interrupted();
    }
}

// The file closed by a writer when one can take it, else here.
void close_written_file(HANDLE file) {
    AcquireSRWLockExclusive(&pool_lock);
    if (!is_stopping() && job_slot_free_locked()) {
        unpack_job *job = &jobs[jobs_made % job_capacity];
        job->kind = job_close;
        job->file = file;
        job->path[0] = L'\0';
        job->first_piece = no_piece;
        queue_job_locked(job);
        ReleaseSRWLockExclusive(&pool_lock);
        return;
    }
    ReleaseSRWLockExclusive(&pool_lock);
    CloseHandle(file);
}

// Writes the file on the main thread, as the single-threaded path does; a failure is recorded as a
// writer's would be and reported at once (an earlier failure of a writer decides).
void write_on_main(const wchar_t *path, size_t name_offset, uint64_t size, uint32_t stored_checksum, bool file_was_there,
                   bool new_directory, bool close_on_writer) {
    trace_file(path, name_offset, size, new_directory, file_was_there);
    HANDLE file = INVALID_HANDLE_VALUE;
    record_file_open opened = open_record_file(path, name_offset, file_was_there, &file);
    if (opened != record_file_opened) {
        fail(opened == record_file_alias ? unpack_failure_alias : unpack_failure_open, path,
             opened == record_file_alias ? 0 : GetLastError());
        finish_unpack_workers();
    }
    note_file_being_written(file);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (uint64_t left = size; left > 0;) {
        size_t length = left < piece_size ? static_cast<size_t>(left) : piece_size;
        payload_read(main_buffer, length);
        crc = crc32(crc, main_buffer, static_cast<uInt>(length));
        DWORD written = 0;
        if (!WriteFile(file, main_buffer, static_cast<DWORD>(length), &written, NULL)) {
            DWORD error = GetLastError();
            close_file_being_written();
            fail(unpack_failure_write, path, error);
            finish_unpack_workers();
        }
        left -= length;
        report_unpack_progress();
        if (start_interrupted()) {
            close_file_being_written();
            end_unpacking_interrupted();
        }
    }
    if (!content_matches(crc, stored_checksum)) {
        close_file_being_written();
        fail(unpack_failure_bad_payload, path, 0);
        finish_unpack_workers();
    }
    note_file_being_written(INVALID_HANDLE_VALUE);  // closed below, here or by a writer
    if (close_on_writer) {
        close_written_file(file);
    } else {
        CloseHandle(file);
    }
    count_written(size);
}

// With pool_lock held: the files still queued are dropped (never opened, so untouched) and the
// handles still to be closed are closed.
void drop_queued_jobs_locked() {
    while (jobs_taken != jobs_made) {
        unpack_job *job = take_job_locked();
        if (job->kind == job_close) CloseHandle(job->file);
        end_job_locked(job);
    }
}

// With pool_lock held: every job done, or a failure. What no writer has taken yet is run here
// rather than waited for.
void drain_jobs_locked() {
    while (jobs_taken != jobs_made && failure_kind == unpack_failure_none) {
        unpack_job *job = take_job_locked();
        ReleaseSRWLockExclusive(&pool_lock);
        run_job(job);
        report_unpack_progress();
        if (start_interrupted()) end_unpacking_interrupted();
        AcquireSRWLockExclusive(&pool_lock);
        end_job_locked(job);
    }
    for (;;) {
        bool all_done = true;
        for (size_t i = 0; all_done && i < job_capacity; ++i) all_done = !jobs[i].busy;
        if (all_done || failure_kind != unpack_failure_none) return;
        wait_for_a_job_locked();
    }
}

// ---- Whether the writers pay (writer_pacing.h) ---------------------------------------------------
typedef NTSTATUS(NTAPI *query_system_information_function)(SYSTEM_INFORMATION_CLASS, void *, ULONG, ULONG *);

writer_pacing pacing = {0, 0, 0, false, 0, 0, 0, 0, true, false, false, 0, 0, 0, 0, 0};

int64_t clock_now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

void reset_pacing() {
    LARGE_INTEGER clock_frequency;
    QueryPerformanceFrequency(&clock_frequency);
    writer_pacing_reset(&pacing, clock_frequency.QuadPart);
}

// The idle time, summed over the processors this process may run on, in 100 ns units; false when
// the system does not say.
bool idle_time_of_usable_processors(uint64_t *idle) {
    static query_system_information_function query = NULL;
    static bool looked_up = false;
    if (!looked_up) {
        looked_up = true;
        // ntdll is in every process from its first instruction: nothing is loaded here.
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        if (ntdll != NULL) {
            query = reinterpret_cast<query_system_information_function>(
                reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
        }
    }
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (query == NULL || !GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return false;
    static SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION processors[64];
    ULONG length = 0;
    if (query(SystemProcessorPerformanceInformation, processors, sizeof processors, &length) < 0) return false;
    *idle = 0;
    for (size_t i = 0; i < length / sizeof processors[0] && i < 64; ++i) {
        if (process_mask & (static_cast<DWORD_PTR>(1) << i)) *idle += static_cast<uint64_t>(processors[i].IdleTime.QuadPart);
    }
    return true;
}

// An epoch with the writers ends once its files are all done.
void finish_epoch_files() {
    AcquireSRWLockExclusive(&pool_lock);
    drain_jobs_locked();
    ReleaseSRWLockExclusive(&pool_lock);
}

const writer_pacing_inputs pacing_inputs = {clock_now, idle_time_of_usable_processors, finish_epoch_files};

// Counts the next file into its epoch; whether the writers may have it.
bool writers_take_next_file(uint64_t size) {
    writer_pacing_decision decision;
    bool helpers = writer_pacing_take_file(&pacing, &pacing_inputs, size, &decision);
    if (decision.verdict == pacing_verdict_no_idle) {
        trace_line("writer threads off: %I64u%% of a processor idle beside the main thread", decision.idle_percent);
    } else if (decision.verdict != pacing_verdict_none) {
        trace_line("writer threads %s: %I64u us per file with them, %I64u without",
                   decision.verdict == pacing_verdict_on ? "on" : "off", decision.us_per_file_on,
                   decision.us_per_file_off);
    }
    return helpers;
}

void join_workers() {
    for (unsigned i = 0; i < worker_count; ++i) {
        while (!wait_answering_splash_for(workers[i], answer_interval_ms)) {
        }
        CloseHandle(workers[i]);
        worker_ids[i] = 0;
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
    if (job_ended == NULL) job_ended = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (job_ended == NULL || count == 0) return false;
    free_piece = no_piece;
    free_pieces = piece_count;
    for (size_t i = piece_count; i > 0; --i) {
        piece_next[i - 1] = free_piece;
        free_piece = static_cast<int>(i - 1);
    }
    for (size_t i = 0; i < job_capacity; ++i) jobs[i].busy = false;
    jobs_made = jobs_taken = 0;
    input_finished = false;
    main_waiting = false;
    idle_writers = 0;
    InterlockedExchange(&stopping, 0);
    failure_kind = unpack_failure_none;
    written_entries = written_bytes = skipped_entries = 0;
    worker_count = 0;
    // Started as they are needed: a start whose writers would only wait costs no thread.
    worker_limit = count;
    reset_pacing();
    trace_line("unpacking with up to %u writer threads", worker_limit);
    return true;
}

bool unpack_workers_running() { return worker_limit != 0; }

bool on_unpack_worker() {
    DWORD self = GetCurrentThreadId();
    for (unsigned i = 0; i < unpack_threads_max; ++i) {
        if (worker_ids[i] == self) return true;
    }
    return false;
}

bool unpack_workers_stopping() { return is_stopping(); }

void queue_unpack_file(const wchar_t *path, size_t name_offset, uint64_t size, uint32_t stored_checksum,
                       unpack_file_state state) {
    report_failure_if_any();
    bool helpers = writers_take_next_file(size);
    bool file_was_there = state == unpack_file_changed;
    bool new_directory = state == unpack_file_in_new_directory;
    uint64_t length = path_length_of(path);
    bool small = size <= handover_pieces * piece_size;
    size_t needed = small ? static_cast<size_t>((size + piece_size - 1) / piece_size) : 0;
    AcquireSRWLockExclusive(&pool_lock);
    // A file named twice is written in the stream's order, the last record's content last, as on one
    // thread, never interleaved: the earlier one is finished first.
    while (busy_job_on_path_locked(path, length) && failure_kind == unpack_failure_none) wait_for_a_job_locked();
    if (failure_kind != unpack_failure_none) {
        ReleaseSRWLockExclusive(&pool_lock);
        finish_unpack_workers();
    }
    bool whole = helpers && small && job_slot_free_locked();
    if (whole && free_pieces < needed) {
        add_writer_locked();
        whole = false;
    }
    if (!whole) {
        ReleaseSRWLockExclusive(&pool_lock);
        if (state == unpack_file_unknown && !file_needs_writing(path, name_offset, size, stored_checksum, &file_was_there)) {
            skip_on_main(size);
            return add_unpack_counts(0, 0, 1);
        }
        return write_on_main(path, name_offset, size, stored_checksum, file_was_there, new_directory, helpers);
    }
    unpack_job *job = &jobs[jobs_made % job_capacity];
    // The slot and the pieces are this file's from here: only the main thread takes either.
    job->busy = true;
    int first = free_piece;
    int last = no_piece;
    for (size_t i = 0; i < needed; ++i) {
        last = free_piece;
        free_piece = piece_next[last];
        --free_pieces;
    }
    if (last != no_piece) piece_next[last] = no_piece;
    ReleaseSRWLockExclusive(&pool_lock);
    copy_wide(job->path, path_capacity, path);
    job->path_length = length;
    job->name_offset = name_offset;
    job->size = size;
    job->stored_checksum = stored_checksum;
    job->kind = state == unpack_file_unknown ? job_check_then_write : job_write;
    job->file_was_there = file_was_there;
    job->new_directory = new_directory;
    job->first_piece = needed == 0 ? no_piece : first;
    // Decoded outside the lock: the writers write meanwhile.
    uint64_t left = size;
    for (int piece = job->first_piece; piece != no_piece; piece = piece_next[piece]) {
        size_t length = left < piece_size ? static_cast<size_t>(left) : piece_size;
        payload_read(piece_bytes[piece], length);
        piece_length[piece] = length;
        left -= length;
    }
    AcquireSRWLockExclusive(&pool_lock);
    queue_job_locked(job);
    ReleaseSRWLockExclusive(&pool_lock);
}

void stop_unpack_workers() {
    if (worker_limit == 0 || on_unpack_worker()) return;
    AcquireSRWLockExclusive(&pool_lock);
    InterlockedExchange(&stopping, 1);
    WakeAllConditionVariable(&work_ready);
    drop_queued_jobs_locked();
    ReleaseSRWLockExclusive(&pool_lock);
    join_workers();
    worker_limit = 0;
}

void end_unpacking_interrupted() {
    stop_unpack_workers();
    end_if_interrupted();
}

void finish_unpack_workers() {
    AcquireSRWLockExclusive(&pool_lock);
    input_finished = true;
    WakeAllConditionVariable(&work_ready);
    drain_jobs_locked();
    if (failure_kind != unpack_failure_none) {
        InterlockedExchange(&stopping, 1);
        drop_queued_jobs_locked();
    }
    WakeAllConditionVariable(&work_ready);
    ReleaseSRWLockExclusive(&pool_lock);
    unsigned started = worker_count;
    join_workers();
    worker_limit = 0;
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
        case unpack_failure_alias: exit_record_opens_another_file(failure_path);
    }
    trace_line("unpacked: %I64u entries written (%I64u bytes), %I64u unchanged", written_entries, written_bytes,
               skipped_entries);
    trace_line("writer threads started: %u", started);
}

void add_unpack_counts(uint64_t written, uint64_t bytes, uint64_t skipped) {
    AcquireSRWLockExclusive(&pool_lock);
    written_entries += written;
    written_bytes += bytes;
    skipped_entries += skipped;
    ReleaseSRWLockExclusive(&pool_lock);
}
