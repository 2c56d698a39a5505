"""Payloads after the launcher's image, where torvex puts those that would make the image too large for
Windows' loader. The launcher reads them from its own file, a view at a time: the unpacked tree is the
same as from the image, a scanner holding the launcher's file is waited for, a file swapped in under
the launcher's name is not taken for its own, a payload of several GB builds, lists, verifies,
unpacks and starts again, and one that would make the launcher pass 4 GiB (which Windows never starts)
is refused. (The payload tests of test_unpack, test_payload_errors, test_quick_check
and test_faults also run with every payload after the image: see CMakeLists.txt.)"""
import os
import re
import shutil
import subprocess
import time
import zlib
from pathlib import Path

import e2e
from e2e import LauncherTest, WIN_BUILD, main, run_windows, torvex, wait_for, windows_path

LOCKER = WIN_BUILD / "locker.exe"
HEADER_MESSAGE = "Error, couldn't find attached data header."
DECODE_MESSAGE = "Error, couldn't decode attached data."


def crc_of_file(path):
    crc = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 24):
            crc = zlib.crc32(chunk, crc)
    return crc


def output_of(process):
    process.output.seek(0)
    return process.output.read()


class Overlay(LauncherTest):
    # 150 MB that do not compress: the payload spans three of the launcher's 64 MiB views.
    FILES = {"data/big.bin": os.urandom(150 << 20), "small.txt": b"small " * 100}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.launcher = cls.build("views", files=cls.FILES, extra=["--level", "1", "--payload-placement", "overlay"])
        cls.target = cls.cache("views")

    def start(self, launcher, env=None, popen=False):
        trace = self.work / f"trace-{time.monotonic_ns()}.txt"
        env = {"PROBE_EXIT_CODE": "6", "TORVEX_ONEFILE_TRACE": windows_path(trace), **(env or {})}
        if popen:
            # Output to a file: Wine's server can hold a pipe open after the process has gone.
            output = open(self.work / f"output-{time.monotonic_ns()}.txt", "w+")
            process = subprocess.Popen(e2e.start_command(launcher), env=dict(e2e.WINE_ENV, **env), stdout=output,
                                       stderr=subprocess.STDOUT, close_fds=False)
            process.output = output
            self.addCleanup(output.close)
            self.addCleanup(process.kill)
            return process, trace
        run = run_windows(launcher, env=env)
        return run, trace.read_text(errors="replace") if trace.exists() else ""

    def lock(self, path, hold_ms):
        ready = self.work / f"locked-{time.monotonic_ns()}.mark"
        locker = subprocess.Popen(["wine", str(LOCKER), windows_path(path), str(hold_ms)],
                                  env=dict(e2e.WINE_ENV, LOCKER_READY=windows_path(ready)), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, close_fds=False)
        self.addCleanup(locker.kill)
        wait_for(ready)
        return locker

    def wait_in_trace(self, trace, text, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if trace.exists() and text in trace.read_text(errors="replace"):
                return
            time.sleep(0.05)
        self.fail(f"{text!r} never appeared in {trace}")

    def hold_target(self, hold_ms):
        """Makes a start of the build hold the target's lock for about hold_ms: the cache's small.txt is
        damaged and held by the locker, so that start waits to repair it (as it would for a scanner)."""
        run, _ = self.start(self.launcher)
        self.assertEqual(run.code, 6, run)
        (self.target / "small.txt").write_bytes(b"X" * len(self.FILES["small.txt"]))
        self.lock(self.target / "small.txt", hold_ms)
        holder, trace = self.start(self.launcher, popen=True)
        self.wait_in_trace(trace, "locked: reading")
        return holder

    def test_a_payload_spanning_several_views_unpacks_relaunches_and_repairs(self):
        listing = torvex("list", self.launcher).stdout
        self.assertRegex(listing, r"payload: +\d+ bytes after the image, at offset \d+ of the file")
        self.assertIn("ok: 3 records", torvex("verify", self.launcher).stdout)
        shutil.rmtree(self.target, ignore_errors=True)
        run, trace = self.start(self.launcher)
        self.assertEqual(run.code, 6, run)
        self.assertIn("bytes after the image", trace)
        for name, content in self.FILES.items():
            self.assertEqual((self.target / name).read_bytes(), content, name)
        # Again: everything in place, nothing written.
        run, trace = self.start(self.launcher)
        self.assertEqual(run.code, 6, run)
        self.assertIn("0 entries written", trace)
        # A damaged byte in the middle of the big file (its second view) is found and repaired.
        big = self.target / "data" / "big.bin"
        with open(big, "r+b") as f:
            f.seek(100 << 20)
            f.write(b"\0")
        run, trace = self.start(self.launcher)
        self.assertEqual(run.code, 6, run)
        self.assertEqual(big.read_bytes(), self.FILES["data/big.bin"])
        self.assertIn("write (changed) 157286400 data\\big.bin", trace)
        self.assertIn("1 entries written", trace)

    def start_held(self, launcher, hold_ms):
        """Starts the launcher suspended, holds its file without sharing (as a scanner does) before its
        first instruction, then lets it run: it meets the lock when it opens its own file."""
        resume = self.work / f"resume-{time.monotonic_ns()}.mark"
        process, trace = self.start(launcher, popen=True, env={"HARNESS_SUSPENDED_UNTIL": windows_path(resume)})
        wait_for(Path(str(resume) + ".created"))
        locker = self.lock(launcher, hold_ms)
        resume.write_bytes(b"")
        return process, trace, locker

    def forged_copy(self):
        """This launcher's image and build block with another build's payload after it: a file that
        whoever may rename in the launcher's folder could put under its name. The other build is of
        the same size and layout, one byte of its big file changed, so that nothing but the payload's
        own bytes tells the two apart."""
        # The content is random: now and then the changed byte makes or breaks a chance match of the
        # compressor and the sizes differ by a few bytes; another byte is tried then.
        for offset in range(1000, 11000, 1000):
            changed = bytearray(self.FILES["data/big.bin"])
            changed[offset] ^= 0xFF
            other = self.build("other", files={**self.FILES, "data/big.bin": bytes(changed)},
                               target="{CACHE_DIR}\\torvex-e2e\\Overlay\\views",
                               extra=["--level", "1", "--payload-placement", "overlay"])
            if other.stat().st_size == self.launcher.stat().st_size:
                break
        self.assertEqual(other.stat().st_size, self.launcher.stat().st_size)
        at = re.compile(r"at offset (\d+) of the file")
        offset = int(at.search(torvex("list", self.launcher).stdout).group(1))
        self.assertEqual(int(at.search(torvex("list", other).stdout).group(1)), offset)
        forged = self.work / "views-forged.exe"
        forged.write_bytes(self.launcher.read_bytes()[:offset] + other.read_bytes()[offset:])
        return forged

    def put_in_place(self, forged, name):
        """Moves the file at name away and puts a copy of forged there, in one step: a copy made in
        place could be read half written, and a name left empty for a moment could be read as missing."""
        staged = self.work / f"staged-{time.monotonic_ns()}.exe"
        shutil.copy(forged, staged)
        os.link(name, self.work / f"renamed-{time.monotonic_ns()}.exe")
        os.replace(staged, name)

    def test_a_scanner_holding_the_launcher_when_it_reads_its_payload_is_waited_for(self):
        copy = self.work / "views-copy.exe"
        shutil.copy(self.launcher, copy)
        waiting, trace, locker = self.start_held(copy, 3000)
        self.assertEqual(waiting.wait(timeout=60), 6, output_of(waiting))
        steps = trace.read_text(errors="replace")
        self.assertRegex(steps, r"locked: reading the launcher .*views-copy\.exe \(error 32\)")
        self.assertEqual(locker.wait(timeout=30), 0)
        for name, content in self.FILES.items():
            self.assertEqual((self.target / name).read_bytes(), content, name)

    def test_a_launcher_swapped_before_it_reads_its_file_runs_nothing_forged_and_writes_nothing(self):
        """The running launcher's file is renamed away and a forged one put in its place (this image,
        this build block, another payload) while a scanner holds it, before the launcher opens it: the
        payload's digest is not the build block's, so the start ends with the decode message before
        anything is made, not even the target directory."""
        forged = self.forged_copy()
        copy = self.work / "views-swapped.exe"
        shutil.copy(self.launcher, copy)
        shutil.rmtree(self.target, ignore_errors=True)
        waiting, trace, locker = self.start_held(copy, 3000)
        self.wait_in_trace(trace, "locked: reading the launcher")
        self.put_in_place(forged, copy)
        self.assertEqual(waiting.wait(timeout=60), 2, output_of(waiting))
        self.assertEqual(output_of(waiting), DECODE_MESSAGE + "\n")
        self.assertIn("its SHA-256 is not the build block's", trace.read_text(errors="replace"))
        self.assertFalse(self.target.exists(), "the refused start made its target")
        self.assertEqual(locker.wait(timeout=30), 0)
        # torvex sees it as the launcher does: the forged file's payload is not its image's.
        verified = torvex("verify", forged, check=False)
        self.assertEqual(verified.returncode, 1, verified.stdout)
        self.assertIn("SHA-256 is not the one its build block holds", verified.stderr)

    def test_a_launcher_holding_its_file_lets_no_program_change_it_and_decodes_what_it_checked(self):
        """Once the launcher has checked its file it holds it: no Windows program may rename, delete
        or write it meanwhile. A Linux program is not bound by Wine's share modes and can put another
        file under the name; the launcher still decodes the file it opened and checked."""
        forged = self.forged_copy()
        copy = self.work / "views-held.exe"
        shutil.copy(self.launcher, copy)
        intact = copy.read_bytes()
        # The copy checks and holds its file, then waits for the target, which another start holds.
        holder = self.hold_target(6000)
        waiting, trace = self.start(copy, popen=True)
        self.wait_in_trace(trace, "bytes after the image")
        held = windows_path(copy)
        for command in (f'ren "{held}" views-held-renamed.exe', f'del "{held}"', f'echo x>>"{held}"'):
            with self.subTest(command=command):
                run_windows("cmd", ["/c", command], elevated=True)
                self.assertEqual(copy.read_bytes(), intact, command)
                self.assertFalse((self.work / "views-held-renamed.exe").exists(), command)
        self.put_in_place(forged, copy)
        self.assertEqual(holder.wait(timeout=60), 6)
        self.assertEqual(waiting.wait(timeout=60), 6, output_of(waiting))
        for name, content in self.FILES.items():
            self.assertEqual((self.target / name).read_bytes(), content, name)

    def test_a_launcher_whose_medium_goes_away_while_it_unpacks_ends_with_the_decode_message(self):
        """A USB stick pulled or a share dropped while the launcher reads its payload: the pages of its
        file can no longer be read. Here the file shrinks under the running launcher, which the system
        reports the same way. The launcher ends with the decode message and exit 2, not a crash, and
        the next start of an intact launcher repairs what it left half written."""
        pulled = self.work / "views-pulled.exe"
        shutil.copy(self.launcher, pulled)
        offset = int(re.search(r"at offset (\d+) of the file", torvex("list", pulled).stdout).group(1))
        shutil.rmtree(self.target, ignore_errors=True)
        process, trace = self.start(pulled, popen=True)
        self.wait_in_trace(trace, "data\\big.bin")
        os.truncate(pulled, offset + (4 << 20))
        self.assertEqual(process.wait(timeout=60), 2, output_of(process))
        self.assertEqual(output_of(process), DECODE_MESSAGE + "\n")
        run, trace = self.start(self.launcher)
        self.assertEqual(run.code, 6, run)
        for name, content in self.FILES.items():
            self.assertEqual((self.target / name).read_bytes(), content, name)

    def test_a_launcher_cut_short_of_its_payload_says_so(self):
        cut = self.work / "views-cut.exe"
        data = self.launcher.read_bytes()
        cut.write_bytes(data[:len(data) - 4096])
        run, trace = self.start(cut)
        self.assertEqual((run.code, run.stdout), (2, HEADER_MESSAGE + "\n"), run)


class PastFourGigabytes(LauncherTest):
    """Applications of several GB, almost all of them incompressible: torvex puts a 3.1 GB payload after
    the image by itself, and the launcher lists, verifies, unpacks and starts again; with 1.6 GB more,
    the launcher would pass 4 GiB, which Windows never starts (Wine does): torvex refuses it as soon as
    the compressed payload passes the limit, and writes nothing. Needs about 20 GB of free disk."""
    SIZES = {"data/part1.bin": 1200 << 20, "data/part2.bin": 1200 << 20, "data/deep/part3.bin": 640 << 20}
    TOO_MUCH = {"data/part4.bin": 1600 << 20}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        free = shutil.disk_usage(cls.work).free
        if free < 20 << 30:
            cls.tearDownClass()
            raise __import__("unittest").SkipTest(f"needs 20 GB of free disk, {free >> 30} GB free")

    def write_random(self, app, sizes):
        crcs = {}
        for name, size in sizes.items():
            path = app / name
            path.parent.mkdir(parents=True, exist_ok=True)
            with open(path, "wb") as f:
                for _ in range(size >> 24):
                    f.write(os.urandom(1 << 24))
            crcs[name] = crc_of_file(path)
        return crcs

    def test_past_four_gib_refused_and_several_gb_build_list_verify_first_start_and_relaunch(self):
        app = self.app_dir("huge-app", {"readme.txt": b"compressible " * 10000})
        crcs = self.write_random(app, self.SIZES)
        launcher = self.work / "huge.exe"
        target = "{CACHE_DIR}\\torvex-e2e\\PastFourGigabytes\\huge"

        self.write_random(app, self.TOO_MUCH)
        refused = torvex("build", "--app-dir", app, "--main", "probe.exe", "-o", launcher, "--level", "1",
                         "--target-template", target, "--subsystem", "windows", check=False)
        self.assertEqual(refused.returncode, 3, refused.stderr)
        self.assertIn("would make the launcher pass 4095 MiB, and Windows starts no program file of 4 GiB",
                      refused.stderr)
        self.assertEqual(len(refused.stderr.strip().splitlines()), 1, refused.stderr)
        self.assertFalse(launcher.exists())
        self.assertEqual(list(self.work.glob("huge.exe*")), [], "a partial launcher was left behind")
        for name in self.TOO_MUCH:
            (app / name).unlink()

        shutil.rmtree(self.cache("huge"), ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.cache("huge"), True)
        built = torvex("build", "--app-dir", app, "--main", "probe.exe", "-o", launcher, "--level", "1",
                       "--target-template", target, "--subsystem", "windows")
        self.assertGreater(launcher.stat().st_size, 3_000_000_000)
        self.assertIn("payload after the image", built.stderr)
        listing = torvex("list", launcher).stdout
        self.assertRegex(listing, r"payload: +\d+ bytes after the image")
        self.assertIn("5 records, " + str(sum(self.SIZES.values()) + 130000 + (app / "probe.exe").stat().st_size),
                      listing)
        self.assertIn("ok: 5 records", torvex("verify", launcher).stdout)
        shutil.rmtree(app)  # room for the unpacked copy
        for start in ("first", "again"):
            with self.subTest(start=start):
                trace = self.work / f"huge-{start}.txt"
                run = run_windows(launcher, ["x y"], env={"PROBE_EXIT_CODE": "9", "TORVEX_ONEFILE_TRACE": windows_path(trace)},
                                  timeout=900)
                self.assertEqual(run.code, 9, run)
                self.assertEqual(run.report()["argv"][1:], ["x y"])
                steps = trace.read_text(errors="replace")
                written = re.search(r"unpacked: (\d+) entries written", steps).group(1)
                self.assertEqual(written, "5" if start == "first" else "0")
        for name, crc in crcs.items():
            self.assertEqual(crc_of_file(self.cache("huge") / name), crc, name)


if __name__ == "__main__":
    main()
