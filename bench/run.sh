#!/usr/bin/env bash
# The benchmark suite, with one command: sets up and builds, generates the data, measures and
# writes bench/RESULTS.md. Takes several minutes. TORVEX_BENCH_RUNS (default 5) and
# TORVEX_BENCH_LEVELS (default 3,9,19) shorten it for a quick look. TORVEX_BENCH_SCALE=1 runs only the
# 50,000-file case (TORVEX_BENCH_SCALE_RUNS rounds, default 3) and writes bench/RESULTS-scale.md;
# TORVEX_BENCH_OVERLAY=1 only the payload after the image against in it (bench/RESULTS-overlay.md);
# TORVEX_BENCH_SEARCH=1 only the search for a block in files that hold none (bench/RESULTS-search.md).
# TORVEX_BENCH_CHECK=1 only a first start on today's kit against one on TORVEX_BENCH_BASE_KIT, a kit
# without the launcher's check of the whole block (bench/RESULTS-check.md, TORVEX_BENCH_CHECK_RUNS rounds).
# TORVEX_BENCH_JOURNAL=1 only the first start and a restart that writes nothing on today's kit against
# TORVEX_BENCH_BASE_KIT (bench/RESULTS-journal.md, TORVEX_BENCH_JOURNAL_RUNS rounds).
# TORVEX_BENCH_UPDATE=1 only the first start of a new version with --remove-old-versions against one
# without it (bench/RESULTS-update.md, TORVEX_BENCH_UPDATE_RUNS rounds).
# TORVEX_BENCH_THREADS=1 only the writer threads against --unpack-threads 1, on the realistic application
# and on one of many small files, quiet, with a processor kept busy and with a simulated on-access
# scanner (bench/slow_close.c), then the peers' table (bench/RESULTS-threads.md,
# TORVEX_BENCH_THREADS_RUNS rounds, default 6; TORVEX_BENCH_PEERS=0 leaves the peers out). Its rows run
# on the processors TORVEX_BENCH_CPUS names (default 0,1: two, the Wine server included; empty for all);
# TORVEX_BENCH_THREADS_APPS (realistic,issue) and TORVEX_BENCH_THREADS_CONDITIONS (indices into
# bench.py's CONDITIONS) narrow it down for a quick look.
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"
"$here/scripts/setup.sh" "$build"
TORVEX_BUILD_DIR=$build "$here/scripts/build.sh" >/dev/null
# Without address randomisation, as the tests run (scripts/common.sh says why).
exec "${no_aslr[@]}" python3 "$here/bench/bench.py"
