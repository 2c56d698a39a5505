// Whether the writer threads pay, decided while a start unpacks.
//
// Handing files over gains something or not depending on the machine at that moment: on a quiet one
// the writers overlap the system's per-file work, with a scanner they overlap its waits, and on a busy
// one (or where the file system's own server is the bottleneck) they only compete with it for the
// processor. So the main thread measures: the stream is cut into epochs of files, and trials
// alternate epochs with the writers and without them (the single-threaded path); an epoch with them
// ends once its files are all done, so no work is carried into the next one. The faster way, per
// unit of work, is kept for a stretch of epochs, then tried again, since a machine's load changes. A
// trial starts with an epoch without them, and stops there when that epoch left no processor idle
// beside the main thread (another program keeps the rest busy): a writer would only compete.
//
// The unit holds no system calls: the clock, the processors' idle time and the finishing of an
// epoch's files are the caller's, handed in as functions, so the same decisions are made for the
// same readings on any system (and a test feeds it synthetic ones).
#ifndef TORVEX_PAYLOAD_WRITER_PACING_H
#define TORVEX_PAYLOAD_WRITER_PACING_H

#include <stdint.h>

// What the controller reads from the world. now() is a monotonic clock in ticks of
// writer_pacing::clock_frequency per second. idle_time() is the idle time summed over the processors
// this process may run on, in 100 ns units, or false when the system does not say. finish_epoch()
// returns once every file handed to the writers is done (an epoch with them ends only then).
struct writer_pacing_inputs {
    int64_t (*now)();
    bool (*idle_time)(uint64_t *idle);
    void (*finish_epoch)();
};

enum writer_pacing_verdict {
    pacing_verdict_none,       // nothing decided at this file
    pacing_verdict_on,         // a trial ended: the writers are faster
    pacing_verdict_off,        // a trial ended: they are not clearly faster
    pacing_verdict_no_idle,    // an epoch without them left no processor to spare: off, no trial
};

// What a decision was based on, for the trace.
struct writer_pacing_decision {
    writer_pacing_verdict verdict;
    uint64_t us_per_file_on, us_per_file_off;  // pacing_verdict_on/_off: microseconds per unit of work
    uint64_t idle_percent;                     // pacing_verdict_no_idle: of a processor, beside the main thread
};

struct writer_pacing {
    int64_t clock_frequency;
    unsigned epoch_file_count;
    uint64_t epoch_idle;
    bool epoch_idle_known;
    double epoch_cost;
    int64_t epoch_started;
    unsigned trial_epoch;  // writer_pacing_trial_epochs: settled
    unsigned settled_left;
    bool helpers_on;
    bool decided, helpers_on_settled;
    unsigned same_decisions;
    double time_on, cost_on, time_off, cost_off;
};

// A start's first trial: without, with, without, with.
const unsigned writer_pacing_trial_epochs = 4;

// A new start: the first trial begins with an epoch without the writers.
void writer_pacing_reset(writer_pacing *pacing, int64_t clock_frequency);

// Counts the next file, of size bytes, into its epoch (closing the one before when it is over, which
// may decide); whether the writers may have it. decision says what was decided at this file.
bool writer_pacing_take_file(writer_pacing *pacing, const writer_pacing_inputs *inputs, uint64_t size,
                             writer_pacing_decision *decision);

#endif
