// The writers' pacing, fed a synthetic machine: each file costs a fixed time with the writers and
// another without them, and the processors beside the main thread stay idle at a fixed rate. The
// clock is in microseconds, the idle time in 100 ns units, as the system gives them.
#include "../../payload/writer_pacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
struct machine_load {
    int64_t us_with_writers;
    int64_t us_without;
    double free_processors;  // idle beside the main thread
    bool idle_known;         // whether the system says how idle its processors are
};

struct fake_world {
    int64_t now_us;
    uint64_t idle;
    bool idle_known;
    unsigned epochs_finished;
} world;

int64_t fake_now() { return world.now_us; }

bool fake_idle_time(uint64_t *idle) {
    if (!world.idle_known) return false;
    *idle = world.idle;
    return true;
}

void fake_finish_epoch() { ++world.epochs_finished; }

const writer_pacing_inputs fake_inputs = {fake_now, fake_idle_time, fake_finish_epoch};

struct decision_at {
    size_t file;  // the index of the file at whose taking it was made
    writer_pacing_decision decision;
};

struct run_record {
    std::vector<bool> writers;  // per file: whether the writers had it
    std::vector<decision_at> decisions;
};

// Unpacks files of size bytes, one after another; from the file phases[i].first on, the machine's
// load is phases[i].second. A file's time passes after it is taken, in the way it was given.
run_record unpack(size_t files, uint64_t size, const std::vector<std::pair<size_t, machine_load>> &phases) {
    world = fake_world{1000000, 5000000, true, 0};
    writer_pacing pacing;
    writer_pacing_reset(&pacing, 1000000);
    run_record record;
    size_t phase = 0;
    for (size_t file = 0; file < files; ++file) {
        while (phase + 1 < phases.size() && phases[phase + 1].first <= file) ++phase;
        const machine_load &load = phases[phase].second;
        world.idle_known = load.idle_known;
        writer_pacing_decision decision;
        bool writers = writer_pacing_take_file(&pacing, &fake_inputs, size, &decision);
        record.writers.push_back(writers);
        if (decision.verdict != pacing_verdict_none) record.decisions.push_back({file, decision});
        int64_t spent = writers ? load.us_with_writers : load.us_without;
        world.now_us += spent;
        world.idle += static_cast<uint64_t>(load.free_processors * static_cast<double>(spent) * 10.0);
    }
    return record;
}

run_record unpack(size_t files, const machine_load &load) { return unpack(files, 0, {{0, load}}); }

const char *verdict_name(writer_pacing_verdict verdict) {
    switch (verdict) {
        case pacing_verdict_none: return "none";
        case pacing_verdict_on: return "on";
        case pacing_verdict_off: return "off";
        case pacing_verdict_no_idle: return "no idle";
    }
    return "?";
}
}  // namespace

// The first decision of a start: which, and at which file. An epoch is 128 files unless a trial's
// epoch has 16 or more and has lasted over 60 ms; the first trial is four epochs (without, with,
// without, with), cut to two when the first pair differs by half or more.
TEST(WriterPacing, FirstDecisionTable) {
    struct case_t {
        const char *name;
        machine_load load;
        writer_pacing_verdict verdict;
        size_t file;
        bool writers_after;
    } cases[] = {
        // 70 against 100: not decisive, but past the 1.2 required gain after four epochs.
        {"quiet machine, writers faster", {70, 100, 1.5, true}, pacing_verdict_on, 4 * 128, true},
        // 90 against 100: within the margin, so the single-threaded path is kept.
        {"writers barely faster", {90, 100, 1.5, true}, pacing_verdict_off, 4 * 128, false},
        {"writers slower", {110, 100, 1.5, true}, pacing_verdict_off, 4 * 128, false},
        {"decisive first pair, faster", {50, 100, 1.5, true}, pacing_verdict_on, 2 * 128, true},
        {"decisive first pair, slower", {200, 100, 1.5, true}, pacing_verdict_off, 2 * 128, false},
        // Half a processor idle is enough for a trial to go on.
        {"half a processor idle", {50, 100, 0.5, true}, pacing_verdict_on, 2 * 128, true},
        {"no idle processor", {50, 100, 0.25, true}, pacing_verdict_no_idle, 128, false},
        // Where the system does not say how idle it is, the trial measures as on any machine.
        {"idle time unknown", {50, 100, 0.0, false}, pacing_verdict_on, 2 * 128, true},
        // Slow files (a scanner's waits): the epoch without writers ends at 16 files (160 ms), the
        // one with them as soon as it has lasted over 60 ms, at 21 files (63 ms).
        {"scanner, slow files", {3000, 10000, 1.5, true}, pacing_verdict_on, 16 + 21, true},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        run_record record = unpack(c.file + 50, c.load);
        ASSERT_FALSE(record.decisions.empty());
        EXPECT_STREQ(verdict_name(record.decisions[0].decision.verdict), verdict_name(c.verdict));
        EXPECT_EQ(record.decisions[0].file, c.file);
        EXPECT_EQ(record.writers[c.file], c.writers_after);
        EXPECT_EQ(record.writers.back(), c.writers_after);
    }
}

// The trial's epochs alternate, starting without the writers; the one with them is finished (its
// files all done) before it is timed, and the figures traced are per unit of work.
TEST(WriterPacing, TrialAlternatesAndReportsPerFile) {
    world.epochs_finished = 0;
    run_record record = unpack(4 * 128 + 1, {70, 100, 1.5, true});
    for (size_t file = 0; file < 4 * 128; ++file) {
        ASSERT_EQ(record.writers[file], (file / 128) % 2 == 1) << "file " << file;
    }
    EXPECT_EQ(world.epochs_finished, 2u);
    ASSERT_EQ(record.decisions.size(), 1u);
    EXPECT_NEAR(static_cast<double>(record.decisions[0].decision.us_per_file_on), 70, 1);
    EXPECT_NEAR(static_cast<double>(record.decisions[0].decision.us_per_file_off), 100, 1);

    run_record busy = unpack(129, {50, 100, 0.25, true});
    ASSERT_EQ(busy.decisions.size(), 1u);
    EXPECT_NEAR(static_cast<double>(busy.decisions[0].decision.idle_percent), 25, 1);
}

// A file's bytes count as work: 200,000 bytes as much as a file's own calls. Files of 200,000 bytes
// that take twice as long as empty ones cost the same per unit of work.
TEST(WriterPacing, BytesCountAsWork) {
    // With the writers 300 us a file of 200,000 bytes, without them 400 us: per unit of work 150
    // against 200, not decisive (1.33), but past the required gain (150 * 1.2 = 180 < 200): on.
    run_record record = unpack(4 * 128 + 1, 200000, {{0, {300, 400, 1.5, true}}});
    ASSERT_EQ(record.decisions.size(), 1u);
    EXPECT_NEAR(static_cast<double>(record.decisions[0].decision.us_per_file_on), 150, 1);
    EXPECT_NEAR(static_cast<double>(record.decisions[0].decision.us_per_file_off), 200, 1);
}

// No processor to spare: the writers stay off, and the next trial comes after twelve epochs, no
// sooner and no later however often it finds the same (a trial here costs nothing to the start).
TEST(WriterPacing, NoIdleProcessorIsNotRetriedEarly) {
    run_record record = unpack(40 * 128, {50, 100, 0.25, true});
    for (size_t file = 0; file < record.writers.size(); ++file) ASSERT_FALSE(record.writers[file]) << "file " << file;
    ASSERT_GE(record.decisions.size(), 3u);
    // After the first trial epoch, twelve settled ones and the next trial's first epoch, where it
    // stops again: 13 epochs apart.
    const size_t expected[] = {128, 128 + 13 * 128, 128 + 26 * 128};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(verdict_name(record.decisions[i].decision.verdict), "no idle");
        EXPECT_EQ(record.decisions[i].file, expected[i]);
    }
}

// Each trial that agrees with the one before doubles the stretch before the next (12, 24, 48, 96,
// then 192 epochs at most); one that disagrees starts again at 12. A later trial is a pair of
// epochs, weighed with the earlier ones halved, so a change of load shows at the first trial after.
TEST(WriterPacing, BackOffAfterAgreeingTrials) {
    machine_load quiet = {50, 100, 1.5, true};
    machine_load loaded = {400, 100, 1.5, true};
    // Decisions in epochs: 2 (the first pair), then each later trial after its stretch and a pair.
    const size_t agreeing_epochs[] = {2, 2 + 14, 2 + 14 + 26, 2 + 14 + 26 + 50, 2 + 14 + 26 + 50 + 98,
                                      2 + 14 + 26 + 50 + 98 + 194, 2 + 14 + 26 + 50 + 98 + 194 + 194};
    const size_t load_changes = (agreeing_epochs[6] + 1) * 128;
    size_t changed = agreeing_epochs[6] + 194;
    run_record record = unpack((changed + 14 + 26 + 1) * 128, 0, {{0, quiet}, {load_changes, loaded}});
    ASSERT_EQ(record.decisions.size(), 10u);
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(verdict_name(record.decisions[i].decision.verdict), "on");
        EXPECT_EQ(record.decisions[i].file, agreeing_epochs[i] * 128);
    }
    // The load changed within the 192-epoch stretch: its end is the next trial, which finds the
    // writers slower; the stretch after a changed verdict is back to 12 epochs, then it doubles.
    EXPECT_STREQ(verdict_name(record.decisions[7].decision.verdict), "off");
    EXPECT_EQ(record.decisions[7].file, changed * 128);
    EXPECT_FALSE(record.writers[changed * 128 + 1]);
    EXPECT_STREQ(verdict_name(record.decisions[8].decision.verdict), "off");
    EXPECT_EQ(record.decisions[8].file, (changed + 14) * 128);
    EXPECT_EQ(record.decisions[9].file, (changed + 14 + 26) * 128);
}
