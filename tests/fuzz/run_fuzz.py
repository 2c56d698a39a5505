"""A bounded run of the fuzz target of torvex's readers (tests/fuzz/fuzz_readers.cpp), as a test.

Seeds: small launchers and blocks that torvex makes here (in the image and after it, with a splash,
cut short), blocks made by hand (raw frames, records without checksums, a frame with its own content
checksum, a wrong count), and the regression seeds in tests/fuzz/regressions, each an input that once
found a fault:
  legacy-v07-frame.bin   a block whose frame is in zstd's v0.7 format: Debian's libzstd decoded it,
                         the launcher does not (and its old decoders showed undefined behaviour)
  search-shared-chain.bin  places that look like blocks, all walking one long chain of empty zstd
                         blocks: the block search took time growing with the square of the size

TORVEX_FUZZ_RUNS (default 20000) and TORVEX_FUZZ_SECONDS (default 180) bound the run; whichever comes
first ends it. An input that makes the target fail is kept in <test work>/fuzz/artifacts; once its
fault is fixed, copy it into tests/fuzz/regressions, so that every later run tries it again.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from e2e import END_MARK, PROBE, SOURCE, TORVEX, WORK, block_around_frame, raw_frame, record  # noqa: E402

FUZZER = Path(os.environ.get("TORVEX_FUZZER", SOURCE / "build" / "fuzz" / "torvex_fuzz"))
REGRESSIONS = Path(__file__).resolve().parent / "regressions"
RUNS = int(os.environ.get("TORVEX_FUZZ_RUNS", "20000"))
SECONDS = int(os.environ.get("TORVEX_FUZZ_SECONDS", "180"))


def torvex(*args):
    subprocess.run([TORVEX, *map(str, args)], check=True, capture_output=True)


def make_seeds(seeds, scratch):
    """Small launchers and blocks, the kinds of file the readers are handed."""
    app = scratch / "app"
    (app / "lib").mkdir(parents=True)
    # A small Windows program first, so that the launcher's form is read from real headers.
    shutil.copy(PROBE, app / "probe.exe")
    (app / "lib" / "data.txt").write_bytes(b"data " * 200)
    (app / "empty.txt").write_bytes(b"")
    block = seeds / "block.bin"
    torvex("pack", app, "--main", "probe.exe", "-o", block, "--quiet", "--level", "3")
    small = scratch / "small.bin"
    stream = record("run.cmd", b"@echo off\r\n") + record("lib\\a.txt", b"alpha " * 50) + END_MARK
    small.write_bytes(block_around_frame(raw_frame(stream)))
    shutil.copy(small, seeds / "raw-frame.bin")
    for placement in ("image", "overlay"):
        torvex("build", "--payload-block", small, "-o", seeds / f"launcher-{placement}.exe", "--quiet",
               "--payload-placement", placement, "--splash", SOURCE / "demo" / "splash.png")
    launcher = (seeds / "launcher-overlay.exe").read_bytes()
    (seeds / "launcher-cut-short.exe").write_bytes(launcher[:len(launcher) - 40])
    unchecked = record("a.txt", b"no checksum", checksum=0) + record("b.txt", b"checked") + END_MARK
    (seeds / "records-without-checksum.bin").write_bytes(block_around_frame(raw_frame(unchecked)))
    checked_frame = subprocess.run(["zstd", "-q", "-3", "--check", "-c"], input=stream, capture_output=True,
                                   check=True).stdout
    (seeds / "frame-with-content-checksum.bin").write_bytes(block_around_frame(checked_frame))
    wrong_count = bytearray(small.read_bytes())
    wrong_count[-8:] = b"\xff" * 8
    (seeds / "wrong-count.bin").write_bytes(bytes(wrong_count))
    # A block placed inside some other file: found by the search.
    (seeds / "block-inside.bin").write_bytes(b"x" * 37 + small.read_bytes() + b"y" * 11)


def main():
    if not FUZZER.is_file():
        print(f"the fuzz target {FUZZER} is missing: scripts/build.sh builds it (build/fuzz)", file=sys.stderr)
        return 1
    work = WORK / "fuzz"
    shutil.rmtree(work, ignore_errors=True)
    corpus, artifacts = work / "corpus", work / "artifacts"
    corpus.mkdir(parents=True)
    artifacts.mkdir()
    with tempfile.TemporaryDirectory(dir=work) as scratch:
        make_seeds(corpus, Path(scratch))
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
               UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
    command = [FUZZER, corpus, REGRESSIONS, f"-runs={RUNS}", f"-max_total_time={SECONDS}", "-timeout=60",
               "-rss_limit_mb=2560", "-seed=20261217", "-print_final_stats=1", f"-artifact_prefix={artifacts}/"]
    print(" ".join(map(str, command)), flush=True)
    result = subprocess.run(command, env=env, capture_output=True, text=True)
    log = result.stderr
    (work / "fuzz.log").write_text(log)
    done = re.search(r"stat::number_of_executed_units:\s*(\d+)", log)
    seconds = re.search(r"Done (\d+) runs in (\d+) second", log)
    print(log[-4000:] if result.returncode != 0 else "\n".join(log.splitlines()[-12:]))
    if done:
        print(f"fuzz target: {done.group(1)} runs"
              + (f" in {seconds.group(2)} s" if seconds else "") + f", exit code {result.returncode}")
    if result.returncode != 0:
        print(f"inputs kept in {artifacts}: {sorted(p.name for p in artifacts.iterdir())}", file=sys.stderr)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
