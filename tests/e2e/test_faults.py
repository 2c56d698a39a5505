"""Reliability: interrupted unpacking, a full disk, an unwritable target, the application already
running, concurrent starts, damaged payloads and Ctrl+C at every phase."""
import os
import random
import shutil
import struct
import subprocess
import time
import zlib

import e2e
from e2e import (LauncherTest, END_MARK, LOCAL_APPDATA, PREFIX, WINE_ENV, WORK, age_tree, block_around_frame, main,
                 raw_frame, record, rewritten, run_windows, run_with_harness, torvex, tree, windows_path, PROBE)

DECODE_MESSAGE = "Error, couldn't decode attached data.\n"
# Launchers of damaged-payload cases that failed, kept for replay (outside the per-class directory,
# which is removed when the class ends).
FAULTS_KEEP = WORK / "faults-kept"


def write_manifest(app, path):
    """The probe's list of files to check: CRC-32, size and path relative to the application."""
    lines = []
    for p in sorted(app.rglob("*")):
        if p.is_file():
            data = p.read_bytes()
            lines.append(f"{zlib.crc32(data):08x} {len(data)} {str(p.relative_to(app)).replace('/', chr(92))}")
    path.write_text("\n".join(lines) + "\n")
    return windows_path(path)


class SmallDrive:
    """A tmpfs of a given size shown to Wine as a drive letter."""

    def __init__(self, mount_point, letter, size, read_only=False):
        self.mount_point, self.link = mount_point, PREFIX / "dosdevices" / f"{letter}:"
        mount_point.mkdir(parents=True, exist_ok=True)
        # mode=755: a tmpfs root is 1777 otherwise, which Wine shows as a folder anyone may empty (it
        # cannot show the sticky bit), and the launcher refuses a target below such a folder.
        options = f"size={size},mode=755" + (",ro" if read_only else "")
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(mount_point)],
                                capture_output=True, text=True)
        self.mounted = result.returncode == 0
        self.why = result.stderr.strip()
        if self.mounted:
            if self.link.is_symlink():
                self.link.unlink()
            self.link.symlink_to(mount_point)

    def resize(self, size):
        subprocess.run(["mount", "-o", f"remount,size={size}", str(self.mount_point)], check=True)

    def close(self):
        if self.mounted:
            self.link.unlink()
            subprocess.run(["umount", str(self.mount_point)], check=True)


class Faults(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        random.seed(1234)

    def small_drive(self, name, letter, size, read_only=False):
        drive = SmallDrive(self.work / name, letter, size, read_only)
        if not drive.mounted:
            self.skipTest(f"this machine does not allow mounting a small file system: {drive.why}")
        self.addCleanup(drive.close)
        return drive

    def test_interrupted_unpacking_is_repaired_by_the_next_start(self):
        app = self.app_dir("interrupt-app", {"a.txt": b"a" * 1000, "lib/b.dll": os.urandom(300000),
                                             "zz-big.bin": os.urandom(1 << 20) * 150})
        launcher = self.build("interrupt", app=app)
        target = self.cache("interrupt")
        process = subprocess.Popen(e2e.start_command(launcher), close_fds=False, env=WINE_ENV, stdout=subprocess.DEVNULL)
        big = target / "zz-big.bin"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (big.exists() and big.stat().st_size > 20 << 20):
            time.sleep(0.01)
        process.kill()  # as abrupt as a power cut for this process
        process.wait()
        self.assertLess(big.stat().st_size, 150 << 20, "the launcher finished before it could be interrupted")
        age_tree(target)
        run = run_windows(launcher, env={"PROBE_VERIFY": write_manifest(app, self.work / "interrupt.manifest")})
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.report()["verify"], "ok")
        self.assertEqual(rewritten(target), ["zz-big.bin"])
        self.assertEqual(tree(target), tree(app))

    def test_full_disk_fails_cleanly_and_the_next_start_completes(self):
        drive = self.small_drive("small-fs", "t", "3m")
        app = self.app_dir("full-app", {"data/big.bin": os.urandom(5 << 20)})
        launcher = self.build("full", app=app, target="T:\\app")
        run = run_windows(launcher)
        self.assertEqual(run.code, 2, run)
        self.assertRegex(run.stderr, r"^Error, couldn't unpack file to target path\. \(\[Error \d+\] [^\r\n]+\)\n$")
        drive.resize("20m")
        run = run_windows(launcher, env={"PROBE_VERIFY": write_manifest(app, self.work / "full.manifest")})
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.report()["verify"], "ok")

    def test_a_run_scoped_start_on_a_full_disk_removes_all_it_made(self):
        """The disk fills while the main thread writes a large file: the start closes that file before
        it removes its run folder, so nothing stays (an open file is one the removal cannot take), with
        one writer and with several."""
        drive = self.small_drive("small-run-fs", "r", "3m")
        app = self.app_dir("full-run-app", {"a.txt": b"a" * 1000, "data/big.bin": os.urandom(5 << 20)})
        for threads in ("1", "auto"):
            with self.subTest(threads=threads):
                launcher = self.build(f"full-run-{threads}", app=app, target="R:\\run-{PID}",
                                      extra=["--remove-after-exit", "--unpack-threads", threads])
                trace = self.work / f"full-run-{threads}.trace"
                run = run_windows(launcher, env={"TORVEX_ONEFILE_TRACE": windows_path(trace)})
                self.assertEqual(run.code, 2, run)
                self.assertRegex(run.stderr, r"^Error, couldn't unpack file to target path\. \(\[Error \d+\] [^\r\n]+\)\n$")
                steps = trace.read_text(errors="replace")
                self.assertRegex(steps, r"write \(\w+( \w+)?\) 5242880 data\\big\.bin")
                self.assertRegex(steps, r"removal: done\n")
                self.assertEqual(list(drive.mount_point.iterdir()), [], steps)

    def test_a_volume_out_of_inodes_says_so_and_the_next_start_completes(self):
        """The open of one more file fails with the volume's space left: the message says that the
        volume is full, not only which file could not be opened."""
        drive = self.small_drive("few-inodes", "v", "20m,nr_inodes=12")
        app = self.app_dir("inodes-app", {f"f{i:02}.txt": b"x" for i in range(30)})
        launcher = self.build("inodes", app=app, target="V:\\app")
        run = run_windows(launcher)
        self.assertEqual(run.code, 2, run)
        self.assertRegex(run.stderr, r"^Error, failed to open 'V:\\app\\f\d\d\.txt' for writing\. The volume is full: "
                                     r"it has no room for another file\.\n$")
        subprocess.run(["mount", "-o", "remount,nr_inodes=1000", str(drive.mount_point)], check=True)
        run = run_windows(launcher, env={"PROBE_VERIFY": write_manifest(app, self.work / "inodes.manifest")})
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.report()["verify"], "ok")

    def test_a_folder_the_volume_has_no_inode_for_says_so_too(self):
        """The folder is what cannot be made: the file in it then fails as "path not found", and the
        message still says that the volume is full."""
        drive = self.small_drive("few-inodes-folders", "w", "20m,nr_inodes=12")
        deep = "/".join(f"d{i}" for i in range(16))
        app = self.app_dir("inodes-folders-app", {f"{deep}/x.txt": b"x"})
        launcher = self.build("inodes-folders", app=app, target="W:\\app")
        run = run_windows(launcher)
        self.assertEqual(run.code, 2, run)
        self.assertEqual(run.stderr, f"Error, failed to open 'W:\\app\\{deep.replace('/', chr(92))}\\x.txt' for writing. "
                                     "The volume is full: it has no room for another folder.\n")
        subprocess.run(["mount", "-o", "remount,nr_inodes=1000", str(drive.mount_point)], check=True)
        run = run_windows(launcher, env={"PROBE_VERIFY": write_manifest(app, self.work / "inodes-folders.manifest")})
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.report()["verify"], "ok")

    def test_unwritable_target_fails_to_open_and_touches_nothing(self):
        drive = self.small_drive("read-only-fs", "u", "1m", read_only=True)
        launcher = self.build("readonly", files={"x.txt": b"x"}, target="U:\\app")
        run = run_windows(launcher)
        self.assertEqual(run.code, 2, run)
        self.assertEqual(run.stderr, "Error, failed to open 'U:\\app\\probe.exe' for writing.\n")
        self.assertEqual(list(drive.mount_point.iterdir()), [])

    def test_second_start_while_the_application_runs(self):
        app = self.app_dir("running-app", {"lib/data.bin": os.urandom(100000)})
        launcher = self.build("running", app=app)
        target = self.cache("running")
        mark = self.work / "running.mark"
        first = subprocess.Popen(e2e.start_command(launcher), close_fds=False, stdout=subprocess.PIPE, text=True,
                                 env=dict(WINE_ENV, PROBE_SLEEP_MS="8000", PROBE_EXIT_CODE="6",
                                          PROBE_MARK=windows_path(mark)))
        self.addCleanup(first.kill)
        deadline = time.monotonic() + 30
        while not mark.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        age_tree(target)
        second = run_windows(launcher, env={"PROBE_EXIT_CODE": "3"})
        self.assertEqual(second.code, 3, second)
        self.assertEqual(rewritten(target), [], "a second start must not write anything")
        # A changed build over the running program: its file is held, so the start waits (the running
        # application ends within the start's budget for locks), then rewrites it and runs.
        changed_app = self.app_dir("running-changed", {"lib/data.bin": (app / "lib" / "data.bin").read_bytes()},
                                   main_bytes=PROBE.read_bytes() + b"changed")
        changed = self.build("running-changed", app=changed_app, target="{CACHE_DIR}\\torvex-e2e\\Faults\\running")
        shutil.rmtree(self.cache("running-changed"), ignore_errors=True)
        run = run_windows(changed, env={"PROBE_EXIT_CODE": "4"})
        self.assertEqual(run.code, 4, run)
        self.assertEqual((target / "probe.exe").read_bytes(), PROBE.read_bytes() + b"changed")
        output, _ = first.communicate(timeout=30)
        self.assertEqual(first.returncode, 6, "the running application was disturbed")
        self.assertIn('"argv"', output)

    def test_concurrent_starts_over_an_empty_cache_all_see_complete_files(self):
        # Big entries keep each launcher writing long enough for the starts to overlap.
        app = self.app_dir("crowd-app", {f"lib/part{i}.bin": os.urandom(1 << 20) * 40 for i in range(3)})
        launcher = self.build("crowd", app=app, extra=["--level", "1"])
        manifest = write_manifest(app, self.work / "crowd.manifest")
        processes = [subprocess.Popen(e2e.start_command(launcher), stdout=subprocess.PIPE, text=True,
                                      env=dict(WINE_ENV, PROBE_VERIFY=manifest)) for _ in range(10)]
        results = []
        for process in processes:
            output, _ = process.communicate(timeout=300)
            results.append((process.returncode, output))
        for code, output in results:
            self.assertEqual(code, 0, output)
            self.assertIn('"verify": "ok"', output)

    def test_damaged_payloads_end_in_the_decode_message_or_a_launch_of_intact_data(self):
        """Mutated blocks patched into one launcher: bit flips, truncations, inserted bytes, and
        records with oversized names or sizes. No crash, no hang, nothing outside the target.

        Everything, file contents and inserted bytes included, comes from one seeded generator, so a
        case that fails can be replayed with TORVEX_FUZZ_SEED; its launcher is kept in the work
        directory (fuzz-failed-<case>.exe) together with its full 32-bit exit code."""
        seed = int(os.environ.get("TORVEX_FUZZ_SEED", "20261215"))
        count = int(os.environ.get("TORVEX_FUZZ_CASES", "240"))
        rng = random.Random(seed)
        files = {"a.txt": b"alpha " * 3000, "lib/b.bin": rng.randbytes(70000), "lib/c.txt": b""}
        compressed_app = self.app_dir("fuzz-app", files)
        block_file = self.work / "fuzz.bin"
        torvex("pack", compressed_app, "--main", "probe.exe", "-o", block_file, "--quiet", "--level", "3")
        compressed = block_file.read_bytes()
        stream = record("probe.exe", PROBE.read_bytes()) + b"".join(record(n.replace("/", "\\"), c)
                                                                   for n, c in files.items()) + END_MARK
        stored = block_around_frame(raw_frame(stream))
        stored_file = self.work / "fuzz-stored.bin"
        stored_file.write_bytes(stored)
        originals = {zlib.crc32(c) for c in files.values()} | {zlib.crc32(PROBE.read_bytes())}
        root = LOCAL_APPDATA / "torvex-e2e" / "Faults" / "fuzz"
        cases = [(name, base) for name, base in [("compressed", compressed), ("stored", stored)]]
        launchers = {name: self.build("fuzz-" + name, block=self.work / ("fuzz.bin" if name == "compressed"
                                                                           else "fuzz-stored.bin"),
                                      target="{CACHE_DIR}\\torvex-e2e\\Faults\\fuzz\\target")
                     for name, _ in cases}
        kept = FAULTS_KEEP / f"seed-{seed}"
        outcomes = {}
        for index in range(count):
            name, base = cases[index % 2]
            mutated, how = mutate(base, name, stream, rng)
            image = bytearray(launchers[name].read_bytes())
            at = bytes(image).find(base)
            image[at:at + len(base)] = mutated
            exe = self.work / "fuzz-case.exe"
            exe.write_bytes(bytes(image))
            shutil.rmtree(root, ignore_errors=True)
            # Each start leaves its trace: a start that ends without a word still says how far it got.
            trace = self.work / "fuzz-case.trace"
            trace.unlink(missing_ok=True)
            run = run_windows(exe, timeout=60, env={"TORVEX_ONEFILE_TRACE": windows_path(trace)})
            where = f"case {index} of seed {seed} ({name}, {how})"
            if os.environ.get("TORVEX_FUZZ_VERBOSE"):
                print(f"{where}: {run.code} in {run.seconds:.2f} s", flush=True)
            if not as_expected(run):
                # Keep the launcher and its trace, and run it again through the harness, which reads the
                # whole exit code (Wine hands us only its low 8 bits, 1 for a nonzero code whose low byte is 0).
                kept.mkdir(parents=True, exist_ok=True)
                shutil.copy(exe, kept / f"fuzz-failed-{index}.exe")
                steps = trace.read_text(errors="replace") if trace.exists() else "(no trace)"
                (kept / f"fuzz-failed-{index}.trace").write_text(steps)
                shutil.rmtree(root, ignore_errors=True)
                again, full_code = run_with_harness(f'"{windows_path(exe)}"', timeout=60)
                report = (f"{where}: {run}; its trace:\n{steps}\nrun again: exit code {full_code:#010x}, {again}; "
                          f"launcher kept as {kept / f'fuzz-failed-{index}.exe'}")
                self.fail(report)
            written = [p for p in root.rglob("*") if p.is_file()] if root.exists() else []
            self.assertTrue(all(p.is_relative_to(root / "target") for p in written), f"{where}: wrote outside")
            if run.code == 0:  # a failed start may leave a partly written entry; the next start repairs it
                for p in written:
                    self.assertIn(zlib.crc32(p.read_bytes()), originals, f"{where}: {p} holds damaged data")
            outcomes[run.code] = outcomes.get(run.code, 0) + 1
        print(f"{count} damaged payloads (seed {seed}): {outcomes}")


def as_expected(run):
    """A damaged payload ends in the decode message (exit 2) or launches intact data."""
    return run.code == 0 or (run.code == 2 and run.stdout == DECODE_MESSAGE)


def mutate(block, kind, stream, rng):
    """One damaged copy of a block, of the same length so it can be patched into the launcher."""
    data = bytearray(block)
    frame_end = len(block) - 8
    if kind == "stored":
        choice = rng.choice(["flip", "name", "size"])
        header = 3 + 6 + 3  # magic, frame header, first block header
        if choice == "name":
            # Run a name on past its terminator and the buffer: 1100 units of "A".
            span = min(2200, frame_end - header)
            data[header:header + span] = b"A\0" * (span // 2)
            return bytes(data), "oversized name"
        if choice == "size":
            name_end = next(i for i in range(header, frame_end, 2) if block[i:i + 2] == b"\0\0") + 2
            data[name_end:name_end + 8] = struct.pack("<Q", rng.choice([1 << 40, (1 << 64) - 1, 1 << 31]))
            return bytes(data), "oversized size"
    choice = rng.choice(["flip", "flip", "truncate", "insert"])
    if choice == "flip":
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(3, frame_end)
            data[at] ^= 1 << rng.randrange(8)
        return bytes(data), "bit flips"
    if choice == "truncate":
        cut = rng.randrange(4, frame_end)
        data[cut:frame_end] = bytes(frame_end - cut)
        return bytes(data), f"truncated at {cut}"
    at, extra = rng.randrange(3, frame_end), rng.randint(1, 16)
    data[at:frame_end] = rng.randbytes(extra) + bytes(data[at:frame_end - extra])
    return bytes(data), f"{extra} bytes inserted at {at}"


if __name__ == "__main__":
    main()
