// The trials and epochs that decide whether the writer threads pay (writer_pacing.h says why).
#include "writer_pacing.h"

namespace {
const unsigned epoch_files = 128;
// A trial's epoch: at least this many files, and no longer than this once it has them (long enough
// for the processors' idle time, counted in ticks of 10-16 ms, to say something).
const unsigned shortest_epoch_files = 16;
const double longest_trial_epoch_s = 0.06;
const unsigned trial_epochs = writer_pacing_trial_epochs;
const unsigned settled_epochs = 12;  // kept before the next trial (see settle)
// What an epoch's files cost, in files: a file's own calls, plus its bytes to decode and write.
const double bytes_per_file_cost = 200000.0;
// A trial whose first pair differs this much is decided at once (a scanner's waits, say).
const double decisive_ratio = 1.5;
// The writers are kept only when they are clearly faster: within this margin the trial's noise on a
// shared machine decides as often as the writers do, and the single-threaded path is never worse
// than one thread.
const double required_gain = 1.2;
// A trial goes on only when the epoch without writers left at least this much of a processor idle.
const double least_free_processors = 0.5;

double seconds_since(const writer_pacing *p, int64_t then, int64_t now) {
    return static_cast<double>(now - then) / static_cast<double>(p->clock_frequency);
}

// No processor to spare: the writers stay off until the next trial, which is not put off further.
void settle_without_measure(writer_pacing *p) {
    p->helpers_on = false;
    p->trial_epoch = trial_epochs;
    p->settled_left = settled_epochs;
}

void settle(writer_pacing *p, bool on, writer_pacing_decision *decision) {
    // A trial that finds what the last one found is less likely to find otherwise next time: the
    // stretch before the next one doubles (each trial costs epochs in the slower way).
    p->same_decisions = p->decided && on == p->helpers_on_settled ? p->same_decisions + 1 : 0;
    p->decided = true;
    p->helpers_on_settled = on;
    p->helpers_on = on;
    p->trial_epoch = trial_epochs;
    p->settled_left = settled_epochs << (p->same_decisions < 4 ? p->same_decisions : 4);
    decision->verdict = on ? pacing_verdict_on : pacing_verdict_off;
    decision->us_per_file_on = static_cast<uint64_t>(p->time_on / p->cost_on * 1e6);
    decision->us_per_file_off = static_cast<uint64_t>(p->time_off / p->cost_off * 1e6);
}

void close_epoch(writer_pacing *p, const writer_pacing_inputs *in, writer_pacing_decision *decision) {
    double seconds = seconds_since(p, p->epoch_started, in->now());
    if (p->trial_epoch < trial_epochs) {
        if (p->helpers_on) {
            in->finish_epoch();
            seconds = seconds_since(p, p->epoch_started, in->now());
        }
        (p->helpers_on ? p->time_on : p->time_off) += seconds;
        (p->helpers_on ? p->cost_on : p->cost_off) += p->epoch_cost;
        ++p->trial_epoch;
        uint64_t idle = 0;
        if (!p->helpers_on && p->epoch_idle_known && in->idle_time(&idle)) {
            // While the main thread worked alone, how many processors were left idle: where none was,
            // a writer could only take the processor from the main thread or the system's server.
            double free_processors = static_cast<double>(idle - p->epoch_idle) / 1e7 / seconds;
            if (free_processors < least_free_processors) {
                decision->verdict = pacing_verdict_no_idle;
                decision->idle_percent = static_cast<uint64_t>(free_processors * 100);
                settle_without_measure(p);
                p->epoch_file_count = 0;
                p->epoch_cost = 0;
                return;
            }
        }
        if (p->trial_epoch % 2 == 0) {
            double per_on = p->time_on / p->cost_on, per_off = p->time_off / p->cost_off;
            if (p->trial_epoch == trial_epochs || per_on * decisive_ratio < per_off || per_off * decisive_ratio < per_on) {
                settle(p, per_on * required_gain < per_off, decision);
            } else {
                p->helpers_on = false;
            }
        } else {
            p->helpers_on = true;
        }
    } else if (--p->settled_left == 0) {
        // A later trial is one pair of epochs, weighed together with what the earlier ones measured
        // (halved, so that a change of the machine's load still shows within a trial or two).
        p->trial_epoch = trial_epochs - 2;
        p->helpers_on = false;
        p->time_on /= 2;
        p->cost_on /= 2;
        p->time_off /= 2;
        p->cost_off /= 2;
    }
    p->epoch_file_count = 0;
    p->epoch_cost = 0;
}
}  // namespace

void writer_pacing_reset(writer_pacing *p, int64_t clock_frequency) {
    p->clock_frequency = clock_frequency;
    p->epoch_file_count = 0;
    p->epoch_cost = 0;
    p->trial_epoch = 0;
    p->settled_left = 0;
    p->helpers_on = false;
    p->decided = false;
    p->same_decisions = 0;
    p->time_on = p->cost_on = p->time_off = p->cost_off = 0;
}

bool writer_pacing_take_file(writer_pacing *p, const writer_pacing_inputs *in, uint64_t size,
                             writer_pacing_decision *decision) {
    decision->verdict = pacing_verdict_none;
    // A trial's epoch also ends once it has lasted long enough to be measured: where files are slow
    // (a scanner's waits), the slower way is not kept for a whole epoch of them.
    bool long_enough = p->epoch_file_count == epoch_files ||
                       (p->trial_epoch < trial_epochs && p->epoch_file_count >= shortest_epoch_files &&
                        in->now() - p->epoch_started > static_cast<int64_t>(longest_trial_epoch_s * p->clock_frequency));
    if (long_enough) close_epoch(p, in, decision);
    if (p->epoch_file_count == 0) {
        p->epoch_started = in->now();
        p->epoch_idle_known = p->trial_epoch < trial_epochs && !p->helpers_on && in->idle_time(&p->epoch_idle);
    }
    ++p->epoch_file_count;
    p->epoch_cost += 1.0 + static_cast<double>(size) / bytes_per_file_cost;
    return p->helpers_on;
}
