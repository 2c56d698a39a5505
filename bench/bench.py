"""The benchmark suite: the launcher and the packer against their references, measured in one run.

Run through bench/run.sh. Writes bench/RESULTS.md. Every figure is a median with min-max over the
runs, next to its reference from the same run; ratios are ours divided by the reference.
"""
import contextlib
import os
import platform
import random
import resource
import shutil
import statistics
import subprocess
import tempfile
import sys
import threading
import time
from datetime import date
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
BUILD = Path(os.environ.get("TORVEX_BUILD_DIR", SOURCE / "build"))
TORVEX = BUILD / "stage" / "bin" / "torvex"
WIN = BUILD / "win"
WORK = BUILD / "bench"
RUNS = int(os.environ.get("TORVEX_BENCH_RUNS", "5"))
# Launch figures on this shared machine vary by 15 % from run to run; more runs keep the median steady.
LAUNCH_RUNS = max(RUNS, 9)
LEVELS = [int(x) for x in os.environ.get("TORVEX_BENCH_LEVELS", "3,9,19").split(",")]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import generate  # noqa: E402
from e2e import wine_environment  # noqa: E402

ENV = wine_environment()
PREFIX = Path(ENV["WINEPREFIX"])
CACHE = PREFIX / "drive_c" / "users" / os.environ.get("USER", "root") / "AppData" / "Local" / "torvex-bench"
CACHE_WINDOWS = "C:\\users\\" + os.environ.get("USER", "root") + "\\AppData\\Local\\torvex-bench\\"


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class MemorySampler(threading.Thread):
    """Peak resident memory of a Windows process under Wine, split into private and file-backed
    pages (the launcher's payload is file-backed: it is read in place from the mapped image)."""

    def __init__(self, name):
        super().__init__(daemon=True)
        self.name, self.stop, self.anon, self.file = name, False, 0, 0

    def find(self):
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    if self.name.encode() in Path(f"/proc/{pid}/cmdline").read_bytes():
                        return pid
                except OSError:
                    pass
        return None

    def run(self):
        pid = None
        while not self.stop:
            pid = pid or self.find()
            if pid:
                try:
                    status = Path(f"/proc/{pid}/status").read_text()
                except OSError:
                    pid = None
                    continue
                fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
                self.anon = max(self.anon, int(fields.get("RssAnon", "0 kB").split()[0]) * 1024)
                self.file = max(self.file, int(fields.get("RssFile", "0 kB").split()[0]) * 1024)
            time.sleep(0.005)


# The benchmarks' application ends with this code: every run shows it really ran.
APP_EXIT = 42


def timed(command, pinned, memory_of=None, prepare=None, expect=APP_EXIT, env=None):
    if prepare:
        prepare()
    # Dirty pages of the previous run (a first launch writes 135 MB) are written back now, not during
    # the run being timed.
    os.sync()
    sampler = MemorySampler(memory_of) if memory_of else None
    if sampler:
        sampler.start()
    # pinned: True for one processor, or a list of processors ("0,1") to confine the run to.
    prefix = ["taskset", "-c", pinned if isinstance(pinned, str) else "0"] if pinned else []
    start = time.perf_counter()
    # Standard error goes to a file, not a pipe: under Wine the first call that needs a desktop (a
    # launcher's COM initialisation for its splash) starts the desktop process, which inherits standard error and
    # keeps it open about a second after the launcher has ended; a pipe would time that, not us.
    with tempfile.TemporaryFile() as errors:
        result = subprocess.run(prefix + [str(c) for c in command], env=env or ENV, stdout=subprocess.PIPE, stderr=errors,
                                close_fds=False)
        seconds = time.perf_counter() - start
        errors.seek(0)
        result.stderr = errors.read()
    if sampler:
        sampler.stop = True
        sampler.join()
    if result.returncode != expect:
        raise RuntimeError(f"{command} ended with {result.returncode}, not {expect}: "
                           f"{result.stderr.decode(errors='replace')[-500:]}")
    return seconds, sampler


MEMORY_RUNS = 2


def series(command, runs=RUNS):
    """Times of `runs` runs of a command that needs no preparation and no memory figure (packing)."""
    return [timed(command, False, expect=0)[0] for _ in range(runs)]


def paired(ours, theirs, pinned, runs=RUNS, expect=APP_EXIT, env=None):
    """Times of the two (command, process name to sample or None, prepare or None), run alternately so
    that drift on this shared machine falls on both alike; then, for each named process, the samplers
    of MEMORY_RUNS more runs. Timed runs are never sampled: reading another process's /proc files
    contends with it for its memory map, which cost the launcher (thousands of file mappings) up to
    twice its time."""
    ours_times, their_times = [], []
    for _ in range(runs):
        ours_times.append(timed(ours[0], pinned, None, ours[2], expect, env)[0])
        their_times.append(timed(theirs[0], pinned, None, theirs[2], expect, env)[0])
    sampled = [[timed(c, pinned, name, prep, expect, env)[1] for _ in range(MEMORY_RUNS)] if name else []
               for c, name, prep in (ours, theirs)]
    return ours_times, their_times, sampled[0], sampled[1]


def child_started_ms(exe):
    """When the application started, in milliseconds after the launcher did, from its start-up trace."""
    trace = WORK / "child-started.trace"
    trace.unlink(missing_ok=True)
    with tempfile.TemporaryFile() as errors:
        result = subprocess.run(["wine", str(exe)], env=dict(ENV, TORVEX_ONEFILE_TRACE=windows_path(trace)),
                                stdout=subprocess.DEVNULL, stderr=errors, close_fds=False)
    if result.returncode != APP_EXIT:
        raise RuntimeError(f"{exe} ended with {result.returncode}, not {APP_EXIT}")
    line = next(line for line in trace.read_text().splitlines() if "child started" in line)
    return int(line.split()[0]) / 1000


def fmt(times):
    return f"{statistics.median(times):.3f} s ({min(times):.3f}–{max(times):.3f})"


def ratio(ours, reference):
    return statistics.median(ours) / statistics.median(reference)


def session(pinned):
    """Restart the Wine session, the wineserver pinned to one processor (True), to a list of them
    ("0,1") or not."""
    subprocess.run([SOURCE / "scripts" / "wine-session", "stop"], env=ENV, check=True)
    cpus = pinned if isinstance(pinned, str) else "0"
    subprocess.run((["taskset", "-c", cpus] if pinned else []) + [str(SOURCE / "scripts" / "wine-session"), "start"],
                   env=ENV, check=True)


def clear(path):
    return lambda: shutil.rmtree(path, ignore_errors=True)


PEERS = BUILD / "bench-peers"
TEMP_WINE = PREFIX / "drive_c" / "users" / os.environ.get("USER", "root") / "Temp"


def install_peers():
    """The tools users would pick instead, from the registries this machine reaches: caxa from npm,
    NSIS from Debian. Returns {name: why it is missing} for those that could not be had."""
    missing = {}
    caxa = PEERS / "node_modules" / "caxa"
    if not caxa.exists():
        PEERS.mkdir(parents=True, exist_ok=True)
        done = subprocess.run(["npm", "install", "--prefix", str(PEERS), "--no-audit", "--no-fund", "caxa@3.0.1"],
                              capture_output=True, text=True)
        if done.returncode != 0:
            missing["caxa"] = "npm could not install caxa@3.0.1: " + (done.stderr.strip().splitlines() or ["?"])[-1]
    if shutil.which("makensis") is None:
        done = subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", "nsis"], capture_output=True,
                              text=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if done.returncode != 0 or shutil.which("makensis") is None:
            missing["nsis"] = "Debian's nsis could not be installed"
    return missing


class PeerTable(list):
    """The peers' table's lines, with the ratio of our first start to the fastest peer's."""
    best_peer_ratio = None


def peer_comparison(realistic, default_level, tag="", brief=False, runs=None, pinned=False):
    """The same application built by us and by the peers: build time, size, first start and start with
    the cache in place, in alternating rounds. Returns the table's lines. tag tells the files of one
    application from another's; brief leaves out our other builds and the peer that unpacks anew on
    every start (it is never the fastest)."""
    missing = install_peers()
    app_exe = realistic / "app.exe"
    peers = {}  # name -> (exe, clear the cache before a first start)
    runs = runs or LAUNCH_RUNS

    def build(name, command, exe, clear_cache):
        start = time.perf_counter()
        subprocess.run([str(c) for c in command], check=True, capture_output=True, env=dict(os.environ))
        peers[name] = (exe, clear_cache, time.perf_counter() - start)

    levels = [default_level] if brief else [default_level] + [level for level in (19,) if level != default_level]
    for level in levels:
        name = f"torvex, level {level}" + (" (default)" if level == default_level else "")
        exe = WORK / f"peer{tag}-torvex-{level}.exe"
        build(name, [TORVEX, "build", "--quiet", "--app-dir", realistic, "--main", "app.exe", "-o", exe, "--level", level,
                     "--target-template", "{CACHE_DIR}\\torvex-bench\\peer" + tag + "-" + str(level)], exe,
              clear(CACHE / f"peer{tag}-{level}"))
    if not brief:
        exe = WORK / "peer-torvex-quick.exe"
        build(f"torvex, level {default_level}, --check quick", [
            TORVEX, "build", "--quiet", "--app-dir", realistic, "--main", "app.exe", "-o", exe, "--level", default_level,
            "--check", "quick", "--target-template", "{CACHE_DIR}\\torvex-bench\\peer-quick"], exe,
            clear(CACHE / "peer-quick"))
    if "caxa" not in missing:
        caxa = PEERS / "node_modules" / "caxa"
        exe = WORK / f"peer{tag}-caxa.exe"
        build("caxa 3.0.1 (gzip tar, cache by existence)", [
            "node", caxa / "build" / "index.mjs", "--input", realistic, "--output", exe, "--no-dedupe", "--no-include-node",
            "--stub", caxa / "stubs" / "stub--win32--x64", "--", "{{caxa}}/app.exe"], exe, clear(TEMP_WINE / "caxa"))
    if "nsis" not in missing:
        for cached in (False, True) if not brief else (True,):
            exe = WORK / f"peer{tag}-nsis-{'cached' if cached else 'temp'}.exe"
            name = ("NSIS, cache in the local application data, skipped when a marker is there" if cached
                    else "NSIS, private temporary folder per run")
            build(name, ["makensis", "-V1", f"-DAPP_DIR={realistic}", f"-DOUT_FILE={exe}", *(["-DCACHED"] if cached else []),
                         HERE / "peer.nsi"], exe, clear(CACHE / "nsis-cached"))
    first = {name: [] for name in peers}
    again = {name: [] for name in peers}
    for _ in range(runs):
        for name, (exe, clear_cache, _) in peers.items():
            first[name].append(timed(["wine", exe], pinned, prepare=clear_cache)[0])
            again[name].append(timed(["wine", exe], pinned)[0])
    direct = [timed(["wine", WIN / "bench_start_reference.exe", windows_path(app_exe)], pinned)[0] for _ in range(runs)]
    ours = next(iter(peers))
    ours_first, ours_again = statistics.median(first[ours]), statistics.median(again[ours])
    ours_size, ours_build = peers[ours][0].stat().st_size, peers[ours][2]
    lines = PeerTable(["| | first start | start with the cache in place | launcher size | build time |",
                       "|---|---|---|---|---|"])
    for name, (exe, _, built_in) in peers.items():
        size = exe.stat().st_size
        lines.append(f"| {name} | {fmt(first[name])} ({statistics.median(first[name]) / ours_first:.2f}×) | "
                     f"{fmt(again[name])} ({statistics.median(again[name]) / ours_again:.2f}×) | "
                     f"{size / 1e6:.1f} MB ({size / ours_size:.2f}×) | {built_in:.1f} s ({built_in / ours_build:.2f}×) |")
    for name, why in missing.items():
        lines.append(f"| {name} | not measured: {why} | | | |")
    lines.append(f"| starting the application through a program that only makes the launcher's fixed calls "
                 f"(`bench/start_reference.cpp`) | {fmt(direct)} | | | |")
    lines += ["", f"Ratios in brackets are against the first row. Every start ended with the application's exit code "
              f"{APP_EXIT}; {runs} alternating rounds, medians (min–max)."]
    # Our default build's first start against the fastest first start of a peer (None without peers).
    others = [statistics.median(first[name]) for name in peers if not name.startswith("torvex")]
    lines.best_peer_ratio = ours_first / min(others) if others else None
    return lines


def scale():
    """TORVEX_BENCH_SCALE=1: the 50,000-file case alone (it takes long), written to RESULTS-scale.md."""
    WORK.mkdir(parents=True, exist_ok=True)
    tree = WORK / "scale"
    generate.generate(tree, WIN / "bench_tiny_app.exe", "scale")
    files = sum(1 for p in tree.rglob("*") if p.is_file())
    folders = sum(1 for p in tree.rglob("*") if p.is_dir())
    content = sum(p.stat().st_size for p in tree.rglob("*") if p.is_file())
    block = WORK / "scale.bin"
    subprocess.run([TORVEX, "pack", tree, "--main", "app.exe", "-o", block, "--quiet"], check=True)
    exe, quick_exe = WORK / "scale.exe", WORK / "scale-quick.exe"
    for output, name, extra in ((exe, "scale", []), (quick_exe, "scale-quick", ["--check", "quick"])):
        subprocess.run([TORVEX, "build", "--quiet", "--payload-block", block, "-o", output,
                        "--target-template", "{CACHE_DIR}\\torvex-bench\\" + name, *extra], check=True)
    session(False)
    runs = int(os.environ.get("TORVEX_BENCH_SCALE_RUNS", "3"))
    ref_target = CACHE / "scale-reference"
    first, ref_first, _, _ = paired(
        (["wine", exe], None, clear(CACHE / "scale")),
        (["wine", WIN / "bench_reference.exe", "unpack", windows_path(block), CACHE_WINDOWS + "scale-reference",
          CACHE_WINDOWS + "scale-reference\\app.exe"], None,
         lambda: (shutil.rmtree(ref_target, ignore_errors=True), ref_target.mkdir(parents=True))), False, runs=runs)
    timed(["wine", quick_exe], False, prepare=clear(CACHE / "scale-quick"))  # unpack and write the record
    quick, direct, _, _ = paired((["wine", quick_exe], None, None),
                                 (["wine", WIN / "bench_start_reference.exe", CACHE_WINDOWS + "scale-quick\\app.exe"],
                                  None, None), False, runs=runs)
    lines = ["# Benchmark results: 50,000 files", "", f"{date.today().isoformat()}; `TORVEX_BENCH_SCALE=1 bench/run.sh`",
             "", f"{files:,} files in {folders:,} directories, {content / 1e6:.0f} MB; {runs} alternating rounds, unpinned.",
             "", "| benchmark | ours | reference | ratio | target | met |", "|---|---|---|---|---|---|",
             f"| first launch | {fmt(first)} | {fmt(ref_first)} (decodes the frame, writes the same files) | "
             f"{ratio(first, ref_first):.3f} | ≤ 1.0 | {'yes' if ratio(first, ref_first) <= 1.0 else 'no'} |",
             f"| no-op relaunch, --check quick | {fmt(quick)} | {fmt(direct)} (only starts the application) | "
             f"{ratio(quick, direct):.3f} | | |"]
    (HERE / "RESULTS-scale.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


def realistic_built_two_ways(name, option, values, kind="realistic"):
    """The realistic application (or another kind of generate.py) packed once, and a launcher of that
    block for each value of option, each unpacking into its own folder of the cache: (application,
    block, {value: launcher})."""
    WORK.mkdir(parents=True, exist_ok=True)
    realistic = WORK / kind
    generate.generate(realistic, WIN / "bench_tiny_app.exe", kind)
    block = WORK / f"{name}.bin"
    subprocess.run([TORVEX, "pack", realistic, "--main", "app.exe", "-o", block, "--quiet"], check=True)
    exes = {}
    for value in values:
        exes[value] = WORK / f"{name}-{value}.exe"
        subprocess.run([TORVEX, "build", "--quiet", "--payload-block", block, "-o", exes[value], option, value,
                        "--target-template", f"{{CACHE_DIR}}\\torvex-bench\\{name}-{value}"], check=True)
    return realistic, block, exes


def overlay():
    """TORVEX_BENCH_OVERLAY=1: the realistic application's launcher with its payload after the image
    against the same build with the payload in the image, and against the reference that decodes the
    same block and writes the same files; written to RESULTS-overlay.md."""
    realistic, block, exes = realistic_built_two_ways("placed", "--payload-placement", ("image", "overlay"))
    session(False)
    ref_target = CACHE / "placed-reference"
    first, first_image, overlay_mem, image_mem = paired(
        (["wine", exes["overlay"]], exes["overlay"].name, clear(CACHE / "placed-overlay")),
        (["wine", exes["image"]], exes["image"].name, clear(CACHE / "placed-image")), False, runs=LAUNCH_RUNS)
    again, again_image, _, _ = paired((["wine", exes["overlay"]], None, None), (["wine", exes["image"]], None, None),
                                      False, runs=LAUNCH_RUNS)
    first_ref, ref, _, _ = paired(
        (["wine", exes["overlay"]], None, clear(CACHE / "placed-overlay")),
        (["wine", WIN / "bench_reference.exe", "unpack", windows_path(block), CACHE_WINDOWS + "placed-reference",
          CACHE_WINDOWS + "placed-reference\\app.exe"], None,
         lambda: (shutil.rmtree(ref_target, ignore_errors=True), ref_target.mkdir(parents=True))), False,
        runs=LAUNCH_RUNS)
    content = sum(p.stat().st_size for p in realistic.rglob("*") if p.is_file())
    peak = lambda samples: max(s.anon for s in samples) / 2**20
    lines = ["# Benchmark results: the payload after the image", "",
             f"{date.today().isoformat()}; `TORVEX_BENCH_OVERLAY=1 bench/run.sh`", "",
             f"The realistic application ({content / 1e6:.0f} MB, a {block.stat().st_size / 1e6:.1f} MB block), one "
             f"build with `--payload-placement overlay` and one with `image`; {LAUNCH_RUNS} alternating rounds, unpinned.",
             "", "| benchmark | payload after the image | reference | ratio |", "|---|---|---|---|",
             f"| first launch | {fmt(first)} | {fmt(first_image)} (payload in the image) | {ratio(first, first_image):.3f} |",
             f"| no-op relaunch | {fmt(again)} | {fmt(again_image)} (payload in the image) | {ratio(again, again_image):.3f} |",
             f"| first launch | {fmt(first_ref)} | {fmt(ref)} (decodes the block, writes the same files) | "
             f"{ratio(first_ref, ref):.3f} |",
             f"| peak private memory | {peak(overlay_mem):.1f} MiB | {peak(image_mem):.1f} MiB (payload in the image) | "
             f"{peak(overlay_mem) / peak(image_mem):.3f} |"]
    (HERE / "RESULTS-overlay.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


def block_search_rows():
    """`torvex list` of files that hold no block: one made so that every place that looks like the
    start of a block leads into one long chain of zstd blocks (generate.shared_chain), and random bytes;
    against a program that reads the file once and looks at every byte (cksum), in processor time.
    The search must stay a pass over the file: the ratio must not grow with the size, as it did when
    it grew with the square of it (113 s for the 1 MiB file)."""
    rows = []
    for name, size, make in [("384 KiB, places sharing one chain", 384 << 10, generate.shared_chain),
                             ("1 MiB, places sharing one chain", 1 << 20, generate.shared_chain),
                             ("64 MiB, places sharing one chain", 64 << 20, generate.shared_chain),
                             ("64 MiB, random bytes", 64 << 20, lambda n: random.Random(5).randbytes(n))]:
        path = WORK / "search.bin"
        path.write_bytes(make(size))
        subprocess.run(["cksum", path], capture_output=True, check=True)  # into the file cache
        ours, reference = [], []
        for _ in range(max(RUNS, 5)):
            for command, times, code in (([TORVEX, "list", path], ours, 3), (["cksum", path], reference, 0)):
                # Processor time (user and system) of the command: on this shared machine the wall time
                # of a run of a few milliseconds is mostly the wait for a processor.
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                result = subprocess.run(command, capture_output=True)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                times.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
                if result.returncode != code:
                    raise RuntimeError(f"{command} ended with {result.returncode}: {result.stderr[-300:]}")
        rows.append((f"block search, {name} (`torvex list`, processor time)", fmt(ours),
                     fmt(reference) + " (cksum: the file read once)", ratio(ours, reference), 10.0))
    return rows


def block_search():
    """TORVEX_BENCH_SEARCH=1: the block search alone, written to RESULTS-search.md."""
    WORK.mkdir(parents=True, exist_ok=True)
    lines = ["# Benchmark results: the block search", "", f"{date.today().isoformat()}; `TORVEX_BENCH_SEARCH=1 bench/run.sh`",
             "", "| benchmark | ours | reference | ratio | target | met |", "|---|---|---|---|---|---|"]
    for name, ours, theirs, value, target in block_search_rows():
        lines.append(f"| {name} | {ours} | {theirs} | {value:.3f} | ≤ {target} | {'yes' if value <= target else 'no'} |")
    (HERE / "RESULTS-search.md").write_text("\n".join(lines) + "\n")

SLOW_CLOSE = WORK / "slow_close.so"
# The processors the writer threads' rows run on, the Wine session's server included: two by default,
# the machine the writers were found to lose on (TORVEX_BENCH_CPUS="" for all of this machine's).
CPUS = os.environ.get("TORVEX_BENCH_CPUS", "0,1")


def slow_close_library():
    """bench/slow_close.c, the simulated on-access scanner, built with the host compiler."""
    WORK.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", SLOW_CLOSE, HERE / "slow_close.c", "-ldl"], check=True)
    return SLOW_CLOSE


class Spinner:
    """Another program that keeps one processor busy for as long as the block runs: a busy loop at the
    default priority, as a build or a browser tab would."""

    def __init__(self, cpu):
        self.cpu = cpu

    def __enter__(self):
        self.process = subprocess.Popen((["taskset", "-c", self.cpu] if self.cpu else []) +
                                        [sys.executable, "-c", "while True: pass"])
        return self

    def __exit__(self, *_):
        self.process.kill()
        self.process.wait()


# The machines a start of the writer threads is measured on: (name, extra environment, spinner, rounds
# divisor). The scanner's rows take ten times as long per start; their ratios are far from 1.
CONDITIONS = [
    ("quiet", {}, False, 1),
    ("one processor kept busy by a spinning program", {}, True, 1),
    ("simulated scanner, 1 ms per closed written file", {"TORVEX_SLOW_CLOSE_US": "1000"}, False, 1),
    ("simulated scanner, 5 ms per closed written file", {"TORVEX_SLOW_CLOSE_US": "5000"}, False, 2),
]


def thread_rows(kind, runs, conditions):
    """Default against --unpack-threads 1 on one application, first start and full-check start, under
    each condition. Returns the table rows and the memory figures of the quiet first start."""
    app, block, exes = realistic_built_two_ways(f"threads-{kind}", "--unpack-threads", ("auto", "1"), kind)
    files = sum(1 for p in app.rglob("*") if p.is_file())
    content = sum(p.stat().st_size for p in app.rglob("*") if p.is_file())
    rows, memory = [], None
    for name, extra, spin, divisor in conditions:
        env = dict(ENV, **extra)
        if extra:
            env["LD_PRELOAD"] = str(SLOW_CLOSE)
        rounds = max(3, runs // divisor)
        with Spinner(CPUS.split(",")[0].split("-")[0]) if spin else contextlib.nullcontext():
            sample = name == "quiet"
            first, first_one, mem, mem_one = paired(
                (["wine", exes["auto"]], exes["auto"].name if sample else None, clear(CACHE / f"threads-{kind}-auto")),
                (["wine", exes["1"]], exes["1"].name if sample else None, clear(CACHE / f"threads-{kind}-1")), CPUS,
                runs=rounds, env=env)
            again, again_one, _, _ = paired((["wine", exes["auto"]], None, None), (["wine", exes["1"]], None, None),
                                            CPUS, runs=rounds, env=env)
        if sample:
            memory = (mem, mem_one)
        scanner = "scanner, 5 ms" in name
        rows.append((f"first start, {name}", first, first_one, rounds, 0.6 if scanner else 1.0))
        # Nothing is written on a full check of a current cache: the scanner's rows show it costs nothing.
        rows.append((f"full-check start, {name}", again, again_one, rounds, None if "scanner" in name else 1.0))
    return app, block, files, content, rows, memory


def threads():
    """TORVEX_BENCH_THREADS=1: launchers with their writer threads (the default, --unpack-threads auto)
    against the same build writing every file on the decoding thread (--unpack-threads 1), alternated in
    one run, on the realistic application and on one of many small files, on a quiet machine, with a
    processor kept busy and with a simulated on-access scanner; then the peers. Written to
    RESULTS-threads.md. TORVEX_BENCH_THREADS_CONDITIONS (a comma-separated list of indices into
    CONDITIONS) and TORVEX_BENCH_THREADS_APPS (realistic,issue) narrow it down for a quick look."""
    slow_close_library()
    session(CPUS or False)
    runs = int(os.environ.get("TORVEX_BENCH_THREADS_RUNS", "6"))
    picked = os.environ.get("TORVEX_BENCH_THREADS_CONDITIONS")
    conditions = [CONDITIONS[int(i)] for i in picked.split(",")] if picked else CONDITIONS
    kinds = os.environ.get("TORVEX_BENCH_THREADS_APPS", "realistic,issue").split(",")
    with_peers = os.environ.get("TORVEX_BENCH_PEERS", "1") == "1"
    met = lambda value, goal: "yes" if value <= goal else "no"
    peak = lambda samples: max(s.anon for s in samples) / 2**20
    lines = ["# Benchmark results: writer threads", "",
             f"{date.today().isoformat()}; `TORVEX_BENCH_THREADS=1 bench/run.sh`; {os.cpu_count()} processors, the rows "
             f"confined to {'processors ' + CPUS + ' (taskset, the Wine server included)' if CPUS else 'none of them'}, "
             f"load average at the start {os.getloadavg()[0]:.1f} (the machine is shared: absolute times are noise, "
             f"ratios of alternated runs are the figures)", "",
             "Each application's block is built twice: the default (`--unpack-threads auto`) and `--unpack-threads 1`; "
             "the two alternate round by round. Busy: a program spinning on one processor for the whole "
             "row. Scanner: `bench/slow_close.c` preloaded into the launcher's Wine process, making every close() of "
             "a regular file opened for writing that much longer in the calling thread. Goals: default ≤ 1.0× one "
             "thread quiet and busy, ≤ 0.6× with the 5 ms scanner; first start ≤ 0.35× the fastest peer; peak "
             "memory at most 8 MiB above one thread.", ""]
    summary = []
    for kind in kinds:
        app, block, files, content, rows, memory = thread_rows(kind, runs, conditions)
        lines += [f"## {'The realistic application' if kind == 'realistic' else 'Many small files'}: {files:,} files, "
                  f"{content / 1e6:.0f} MB", "",
                  "| benchmark | default (auto) | --unpack-threads 1 | ratio | goal | met |", "|---|---|---|---|---|---|"]
        for name, ours, theirs, rounds, goal in rows:
            value = ratio(ours, theirs)
            goal_text = f"≤ {goal}" if goal else ""
            lines.append(f"| {name} ({rounds} rounds) | {fmt(ours)} | {fmt(theirs)} | {value:.3f} | {goal_text} | "
                         f"{met(value, goal) if goal else ''} |")
            if goal:
                summary.append((f"{kind}: {name}", value, goal))
        if memory:
            mem, mem_one = memory
            extra = peak(mem) - peak(mem_one)
            lines.append(f"| peak private memory, first start, quiet | {peak(mem):.1f} MiB | {peak(mem_one):.1f} MiB | "
                         f"{extra:+.1f} MiB | ≤ +8 MiB | {met(extra, 8)} |")
            summary.append((f"{kind}: peak private memory above one thread (MiB)", extra, 8))
        if kind == "realistic" and os.environ.get("TORVEX_BENCH_THREADS_REFERENCE", "1") == "1":
            # The program that decodes the same block and writes the same files with the same calls, on
            # one thread: what one thread can do at best.
            ref_target = CACHE / "threads-reference"
            first_ref, ref, _, _ = paired(
                (["wine", WORK / "threads-realistic-auto.exe"], None, clear(CACHE / "threads-realistic-auto")),
                (["wine", WIN / "bench_reference.exe", "unpack", windows_path(block), CACHE_WINDOWS + "threads-reference",
                  CACHE_WINDOWS + "threads-reference\\app.exe"], None,
                 lambda: (shutil.rmtree(ref_target, ignore_errors=True), ref_target.mkdir(parents=True))), CPUS or False,
                runs=max(3, runs // 2))
            lines.append(f"| first start, quiet, against the same calls on one thread (bench/reference.cpp: decodes the "
                         f"block, writes the same files) | {fmt(first_ref)} | {fmt(ref)} | {ratio(first_ref, ref):.3f} | | |")
        if with_peers:
            peers = peer_comparison(app, 9, tag=f"-{kind}", brief=True, runs=max(3, runs // 2), pinned=CPUS or False)
            best = peers.best_peer_ratio
            lines += ["", f"First start of the default build against the fastest peer's: "
                      + (f"{best:.2f}× (goal ≤ 0.35×, {met(best, 0.35)})." if best else "no peer could be measured."),
                      "", *peers]
            if best:
                summary.append((f"{kind}: first start against the fastest peer", best, 0.35))
        lines.append("")
    lines += ["## Goals", "", "| goal | figure | limit | met |", "|---|---|---|---|"]
    lines += [f"| {name} | {value:.3f} | ≤ {goal} | {met(value, goal)} |" for name, value, goal in summary]
    lines += ["", f"Load average at the end: {os.getloadavg()[0]:.1f}, {os.getloadavg()[1]:.1f}, {os.getloadavg()[2]:.1f}."]
    out = Path(os.environ.get("TORVEX_BENCH_THREADS_OUT", HERE / "RESULTS-threads.md"))
    out.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


def integrity_check():
    """TORVEX_BENCH_CHECK=1: what the launcher's whole-block check costs a first start (the CRC-32 of
    every byte the decoder consumes, the frame's end, the trailer, the name and size rules): the
    realistic application's launcher on today's kit against the same block built on a kit without the
    check (TORVEX_BENCH_BASE_KIT, an installed or staged tree), alternating rounds in one session;
    written to RESULTS-check.md."""
    base_kit = os.environ.get("TORVEX_BENCH_BASE_KIT")
    if not base_kit:
        raise SystemExit("TORVEX_BENCH_CHECK=1 wants TORVEX_BENCH_BASE_KIT: a kit without the check")
    runs = int(os.environ.get("TORVEX_BENCH_CHECK_RUNS", str(LAUNCH_RUNS)))
    WORK.mkdir(parents=True, exist_ok=True)
    realistic = WORK / "realistic"
    generate.generate(realistic, WIN / "bench_tiny_app.exe", "realistic")
    block = WORK / "check.bin"
    subprocess.run([TORVEX, "pack", realistic, "--main", "app.exe", "-o", block, "--quiet"], check=True)
    exes = {}
    # A kit reads the build block of its own torvex only: the base kit's launcher is finished by the
    # torvex beside it, when it has one.
    base_tool = Path(base_kit) / "bin" / "torvex"
    for name, kit in (("checked", None), ("unchecked", base_kit)):
        exes[name] = WORK / f"check-{name}.exe"
        env = dict(os.environ, TORVEX_KIT=kit) if kit else None
        tool = base_tool if kit and base_tool.exists() else TORVEX
        subprocess.run([tool, "build", "--quiet", "--payload-block", block, "-o", exes[name],
                        "--target-template", f"{{CACHE_DIR}}\\torvex-bench\\check-{name}"], check=True, env=env)
    session(False)
    first, first_base, _, _ = paired((["wine", exes["checked"]], None, clear(CACHE / "check-checked")),
                                     (["wine", exes["unchecked"]], None, clear(CACHE / "check-unchecked")), False,
                                     runs=runs)
    content = sum(p.stat().st_size for p in realistic.rglob("*") if p.is_file())
    lines = ["# Benchmark results: the launcher's check of the whole block", "",
             f"{date.today().isoformat()}; `TORVEX_BENCH_CHECK=1 TORVEX_BENCH_BASE_KIT=... bench/run.sh`", "",
             f"The realistic application ({content / 1e6:.0f} MB, a {block.stat().st_size / 1e6:.1f} MB block), one "
             f"block built on today's kit and on the kit in `{base_kit}`, which lacks the check; {runs} alternating "
             "first starts each, unpinned, in one Wine session.", "",
             "| benchmark | with the check | without | ratio |", "|---|---|---|---|",
             f"| first launch | {fmt(first)} | {fmt(first_base)} | {ratio(first, first_base):.3f} |"]
    (HERE / "RESULTS-check.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


def journal_cost():
    """TORVEX_BENCH_JOURNAL=1: what noting each created file and folder in the journal as it is made
    costs: the realistic application's first start and a restart that writes nothing (the full check
    of every file), on today's kit against the same block built on TORVEX_BENCH_BASE_KIT (the kit
    before the change, finished by its own torvex), alternating rounds in one session; written to
    RESULTS-journal.md."""
    base_kit = os.environ.get("TORVEX_BENCH_BASE_KIT")
    if not base_kit:
        raise SystemExit("TORVEX_BENCH_JOURNAL=1 wants TORVEX_BENCH_BASE_KIT: the kit to compare with")
    runs = int(os.environ.get("TORVEX_BENCH_JOURNAL_RUNS", str(LAUNCH_RUNS)))
    WORK.mkdir(parents=True, exist_ok=True)
    realistic = WORK / "realistic"
    generate.generate(realistic, WIN / "bench_tiny_app.exe", "realistic")
    block = WORK / "journal.bin"
    subprocess.run([TORVEX, "pack", realistic, "--main", "app.exe", "-o", block, "--quiet"], check=True)
    base_tool = Path(base_kit) / "bin" / "torvex"
    exes = {}
    for name, kit in (("today", None), ("before", base_kit)):
        exes[name] = WORK / f"journal-{name}.exe"
        env = dict(os.environ, TORVEX_KIT=kit) if kit else None
        tool = base_tool if kit and base_tool.exists() else TORVEX
        subprocess.run([tool, "build", "--quiet", "--payload-block", block, "-o", exes[name],
                        "--target-template", f"{{CACHE_DIR}}\\torvex-bench\\journal-{name}"], check=True, env=env)
    session(False)
    first, first_base, _, _ = paired((["wine", exes["today"]], None, clear(CACHE / "journal-today")),
                                     (["wine", exes["before"]], None, clear(CACHE / "journal-before")), False,
                                     runs=runs)
    again, again_base, _, _ = paired((["wine", exes["today"]], None, None), (["wine", exes["before"]], None, None),
                                     False, runs=runs)
    journals = [p for p in CACHE.glob("journal-*/.torvex-onefile-journal")]
    content = sum(p.stat().st_size for p in realistic.rglob("*") if p.is_file())
    files = sum(1 for p in realistic.rglob("*") if p.is_file())
    lines = ["# Benchmark results: the journal of what a start makes, written as it is made", "",
             f"{date.today().isoformat()}; `TORVEX_BENCH_JOURNAL=1 TORVEX_BENCH_BASE_KIT=... bench/run.sh`", "",
             f"The realistic application ({files} files, {content / 1e6:.0f} MB, a {block.stat().st_size / 1e6:.1f} MB "
             f"block), one block built on today's kit and on the kit in `{base_kit}`; {runs} alternating rounds "
             "each, unpinned, in one Wine session.", "",
             "| benchmark | today | before | ratio |", "|---|---|---|---|",
             f"| first launch | {fmt(first)} | {fmt(first_base)} | {ratio(first, first_base):.3f} |",
             f"| no-op relaunch (full check) | {fmt(again)} | {fmt(again_base)} | {ratio(again, again_base):.3f} |", "",
             f"Journals left in the targets after the last round: {len(journals)}."]
    (HERE / "RESULTS-journal.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


def update():
    """TORVEX_BENCH_UPDATE=1: the first start of a new version (2.0, the realistic application, beside
    an unpacked 1.0) built with --remove-old-versions against the same build without it, and the start
    after it, alternating rounds in one session; written to RESULTS-update.md. The application ends at
    once, so a clean-up that kept the launcher until it was over would show in full."""
    runs = int(os.environ.get("TORVEX_BENCH_UPDATE_RUNS", str(LAUNCH_RUNS)))
    WORK.mkdir(parents=True, exist_ok=True)
    realistic = WORK / "realistic"
    generate.generate(realistic, WIN / "bench_tiny_app.exe", "realistic")
    block = WORK / "update.bin"
    subprocess.run([TORVEX, "pack", realistic, "--main", "app.exe", "-o", block, "--quiet"], check=True)
    exes = {}
    for way, extra in (("with", ["--remove-old-versions"]), ("without", [])):
        for version in ("1.0", "2.0"):
            exes[way, version] = WORK / f"update-{way}-{version}.exe"
            subprocess.run([TORVEX, "build", "--quiet", "--payload-block", block, "-o", exes[way, version],
                            "--product", "Update", "--version", version, *extra,
                            # A plain Wine start is an elevated one, which refuses the user's cache.
                            "--accept-shared-target",
                            "--target-template", f"{CACHE_WINDOWS}update-{way}\\{{VERSION}}"], check=True)

    def beside_an_old_version(way):
        def prepare():
            shutil.rmtree(CACHE / f"update-{way}", ignore_errors=True)
            timed(["wine", exes[way, "1.0"]], False)
        return prepare

    session(False)
    first, first_without, _, _ = paired((["wine", exes["with", "2.0"]], None, beside_an_old_version("with")),
                                        (["wine", exes["without", "2.0"]], None, beside_an_old_version("without")),
                                        False, runs=runs)
    again, again_without, _, _ = paired((["wine", exes["with", "2.0"]], None, None),
                                        (["wine", exes["without", "2.0"]], None, None), False, runs=runs)
    left = sum(1 for p in (CACHE / "update-with" / "1.0").rglob("*")) if (CACHE / "update-with" / "1.0").exists() else 0
    content = sum(p.stat().st_size for p in realistic.rglob("*") if p.is_file())
    files = sum(1 for p in realistic.rglob("*") if p.is_file())
    lines = ["# Benchmark results: the first start of a new version, with and without --remove-old-versions", "",
             f"{date.today().isoformat()}; `TORVEX_BENCH_UPDATE=1 bench/run.sh`", "",
             f"The realistic application ({files} files, {content / 1e6:.0f} MB) as version 2.0 beside an unpacked 1.0 "
             f"of the same product; the application ends at once. {runs} alternating rounds, unpinned, in one Wine "
             "session.", "",
             "| benchmark | with --remove-old-versions | without | ratio |", "|---|---|---|---|",
             f"| first start of 2.0 | {fmt(first)} | {fmt(first_without)} | {ratio(first, first_without):.3f} |",
             f"| the start after it | {fmt(again)} | {fmt(again_without)} | {ratio(again, again_without):.3f} |", "",
             f"After the last round and {runs} more starts of 2.0, {left} files and folders of 1.0 were left for later "
             "starts."]
    (HERE / "RESULTS-update.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


def main():
    if os.environ.get("TORVEX_BENCH_THREADS") == "1":
        return threads()
    if os.environ.get("TORVEX_BENCH_SCALE") == "1":
        return scale()
    if os.environ.get("TORVEX_BENCH_OVERLAY") == "1":
        return overlay()
    if os.environ.get("TORVEX_BENCH_SEARCH") == "1":
        return block_search()
    if os.environ.get("TORVEX_BENCH_CHECK") == "1":
        return integrity_check()
    if os.environ.get("TORVEX_BENCH_UPDATE") == "1":
        return update()
    if os.environ.get("TORVEX_BENCH_JOURNAL") == "1":
        return journal_cost()
    WORK.mkdir(parents=True, exist_ok=True)
    rows, notes = [], []
    realistic, tiny = WORK / "realistic", WORK / "tiny"
    # The main program of both trees is a desktop program that ends at once, as the application is
    # not what is measured. A console program as child costs more (see the console-child row).
    generate.generate(realistic, WIN / "bench_tiny_app.exe", "realistic")
    generate.generate(tiny, WIN / "bench_tiny_app.exe", "tiny")
    console_tiny = WORK / "tiny-console"
    generate.generate(console_tiny, WIN / "probe.exe", "tiny")
    content = sum(p.stat().st_size for p in realistic.rglob("*") if p.is_file())
    files = sum(1 for p in realistic.rglob("*") if p.is_file())
    notes.append(f"Realistic app: {files} files, {content / 1e6:.1f} MB; runs per figure: {RUNS} for packing, "
                 f"{LAUNCH_RUNS} for launches, {max(RUNS, 10)} for start-up (launcher and reference alternated).")

    # 1. Packing against the zstd command-line tool on the same record stream.
    for level in LEVELS:
        block = WORK / f"pack-{level}.bin"
        ours = series([TORVEX, "pack", realistic, "--main", "app.exe", "-o", block, "--quiet",
                      "--level", level, "--threads", 2])
        frame = block.read_bytes()
        stream = WORK / "stream.bin"
        count = int.from_bytes(frame[-8:], "little")
        for fill in range(8):  # the frame is what decodes once the zero fill is taken off
            if subprocess.run(["zstd", "-d", "-q", "-f", "-o", stream], input=frame[3:count - fill],
                              capture_output=True).returncode == 0:
                break
        window_log = next(w for w in range(10, 28) if (1 << w) >= stream.stat().st_size or w == 27)
        reference_frame = WORK / f"zstd-{level}.zst"
        theirs = series(["zstd", "-q", "-f", f"-{level}", "-T2", f"--zstd=wlog={window_log}", "--no-check",
                        "--no-content-size", stream, "-o", reference_frame])
        # Our block carries magic, fill and count besides the frame; the comparison charges them to us.
        size_ratio = len(frame) / (reference_frame.stat().st_size + 11)
        rows.append((f"pack, level {level} (time)", fmt(ours), fmt(theirs), ratio(ours, theirs), 1.05))
        rows.append((f"pack, level {level} (size)", f"{len(frame):,} B", f"{reference_frame.stat().st_size + 11:,} B "
                     "(frame + magic + count)", size_ratio, 1.005))

    # The launchers: the realistic app at the default level and window, and smaller windows.
    def pack(name, app, extra=()):
        block = WORK / f"{name}.bin"
        subprocess.run([TORVEX, "pack", app, "--main", "app.exe", "-o", block, "--quiet", *map(str, extra)],
                       check=True)
        return block

    def launcher(name, block, extra=()):
        exe = WORK / f"{name}.exe"
        subprocess.run([TORVEX, "build", "--quiet", "--payload-block", block, "-o", exe,
                        "--target-template", "{CACHE_DIR}\\torvex-bench\\" + name, *map(str, extra)], check=True)
        return exe, block

    default_block = WORK / "pack-9.bin" if 9 in LEVELS else pack("default", realistic)
    built = {"real": launcher("real", default_block)}
    for window_log in (25, 27):
        built[f"real-w{window_log}"] = launcher(f"real-w{window_log}",
                                                pack(f"w{window_log}", realistic, ["--window-log", window_log]))
    tiny_exe, tiny_block = launcher("tiny", pack("tiny", tiny))
    splash_exe, _ = launcher("tiny-splash", tiny_block, ["--splash", SOURCE / "demo" / "splash.png"])
    # The probe is a console program: torvex gives it the console launcher.
    console_exe, _ = launcher("tiny-console", pack("tiny-console", console_tiny))
    quick_exe, _ = launcher("real-quick", default_block, ["--check", "quick"])
    reference = WIN / "bench_reference.exe"

    memory = {}
    for pinned in (False, True):
        session(pinned)
        label = "pinned to one processor" if pinned else "unpinned"
        for name, (exe, block) in built.items():
            if pinned and name != "real":
                continue
            target = CACHE / name
            ref_target = CACHE / (name + "-reference")
            # The references unpack or check the same files, start the same program and wait for it:
            # the calls a launcher without a splash must make, and nothing else.
            first, ref_first, first_mem, ref_mem = paired(
                (["wine", exe], exe.name, clear(target)),
                (["wine", reference, "unpack", windows_path(block), CACHE_WINDOWS + name + "-reference",
                  CACHE_WINDOWS + name + "-reference\\app.exe"],
                 "bench_reference.exe",
                 lambda: (shutil.rmtree(ref_target, ignore_errors=True), ref_target.mkdir(parents=True))),
                pinned, runs=LAUNCH_RUNS)
            again, ref_again, again_mem, _ = paired(
                (["wine", exe], exe.name, None),
                (["wine", reference, "check", windows_path(block), CACHE_WINDOWS + name, CACHE_WINDOWS + name + "\\app.exe"],
                 None, None), pinned, runs=LAUNCH_RUNS)
            header = block.read_bytes()[3:3 + 6]
            window_log = 10 + (header[5] >> 3)
            what = f"window 2^{window_log}" + (" (default)" if name == "real" else "")
            rows.append((f"first launch, {what}, {label}", fmt(first), fmt(ref_first), ratio(first, ref_first), 1.10))
            rows.append((f"no-op relaunch, {what}, {label}", fmt(again), fmt(ref_again), ratio(again, ref_again), 1.10))
            if not pinned:
                window = 1 << window_log
                memory[what] = (max(s.anon for s in first_mem + again_mem), max(s.file for s in first_mem + again_mem),
                                max(s.anon for s in ref_mem), window)
        start_reference = WIN / "bench_start_reference.exe"
        start, direct, start_mem, _ = paired((["wine", tiny_exe], tiny_exe.name, None),
                                             (["wine", start_reference, CACHE_WINDOWS + "tiny\\app.exe"], None, None),
                                             pinned, runs=max(RUNS, 10))
        rows.append((f"start-up overhead, tiny app, {label}", fmt(start), fmt(direct), ratio(start, direct), 1.15))
        console_start, console_direct, _, _ = paired(
            (["wine", console_exe], None, None),
            (["wine", WIN / "bench_start_reference_console.exe", CACHE_WINDOWS + "tiny-console\\app.exe"], None, None),
            pinned, runs=max(RUNS, 10), expect=0)
        rows.append((f"start-up overhead, console child (console launcher and reference), {label}", fmt(console_start),
                     fmt(console_direct), ratio(console_start, console_direct), 1.15))
        if not pinned:
            # The quick check's no-op relaunch against a program that only makes the launcher's fixed
            # calls (starting the application, waiting): what is left is the check itself.
            timed(["wine", quick_exe], False, prepare=clear(CACHE / "real-quick"))  # unpack and write the record
            quick, quick_direct, _, _ = paired(
                (["wine", quick_exe], None, None),
                (["wine", start_reference, CACHE_WINDOWS + "real-quick\\app.exe"], None, None), pinned, runs=LAUNCH_RUNS)
            rows.append((f"no-op relaunch, --check quick, {label}", fmt(quick), fmt(quick_direct), ratio(quick, quick_direct),
                         1.5))
        if not pinned:
            # What a splash costs a start with the cache in place: the moment the application starts,
            # from the start-up trace, for the same tiny build with the demo's splash and without one.
            for exe in (splash_exe, tiny_exe):
                child_started_ms(exe)  # unpacks once
            with_splash, without = [], []
            for _ in range(LAUNCH_RUNS):
                with_splash.append(child_started_ms(splash_exe))
                without.append(child_started_ms(tiny_exe))
            cost = statistics.median(with_splash) - statistics.median(without)
            notes.append(f"Splash: with the cache in place, the application started {statistics.median(with_splash):.0f} ms "
                         f"after the launcher with the demo's splash (420×220) and {statistics.median(without):.0f} ms "
                         f"without one (medians of {LAUNCH_RUNS}, from the start-up trace): the splash costs "
                         f"{cost:.0f} ms, for decoding the image and making the window before anything else.")
        if not pinned:
            # What any process costs under Wine: the tiny launcher, whose window is a few KiB.
            baseline = max(s.anon for s in start_mem)
            for what, (anon, mapped, ref_anon, window) in memory.items():
                rows.append((f"peak private memory, {what}",
                             f"{anon / 2**20:.1f} MiB (+{mapped / 2**20:.1f} MiB mapped)",
                             f"reference {ref_anon / 2**20:.1f} MiB; Wine baseline {baseline / 2**20:.1f} MiB",
                             (anon - baseline) / 2**20, window / 2**20 + 8))
    session(False)
    rows += block_search_rows()
    default_level = 9
    peer_lines = peer_comparison(realistic, default_level)

    machine = (f"{platform.node()}: {platform.machine()}, {os.cpu_count()} processors, "
               f"{subprocess.run(['wine', '--version'], capture_output=True, text=True).stdout.strip()}, "
               f"{subprocess.run(['zstd', '--version'], capture_output=True, text=True).stdout.strip()}")
    lines = [f"# Benchmark results", "", f"{date.today().isoformat()} — {machine}", ""] + notes + ["",
             "| benchmark | ours | reference | ratio | target | met |", "|---|---|---|---|---|---|"]
    for name, ours, theirs, value, target in rows:
        if name.startswith("peak private memory"):
            lines.append(f"| {name} | {ours} | {theirs} | {value:.1f} MiB above the baseline | ≤ window + 8 = "
                         f"{target:.0f} MiB | {'yes' if value <= target else 'no'} |")
        else:
            lines.append(f"| {name} | {ours} | {theirs} | {value:.3f} | ≤ {target} | {'yes' if value <= target else 'no'} |")
    lines += ["", "## Against the peers", "", f"The same realistic application, built by torvex and by the tools users "
              "would pick instead.", ""] + peer_lines
    (HERE / "RESULTS.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
