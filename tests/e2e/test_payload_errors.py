"""Launchers whose attached payload is damaged end with the right message, stream and exit code."""
import getpass
import os
import re
import shutil
import struct
import subprocess
import time
from pathlib import Path

import e2e
from e2e import (LauncherTest, END_MARK, block_around_frame, main, raw_frame, record, run_windows, torvex, tree,
                 windows_path, PROBE, LOCAL_APPDATA, TORVEX)

HEADER_MESSAGE = "Error, couldn't find attached data header."


def journal_names(path):
    """The names (with '/') a launcher's journal of what a start made notes, files and folders alike."""
    data = path.read_bytes()
    assert data[:8] == b"TVXJRN01", data[:8]
    names, at = set(), 8
    while at + 3 <= len(data):
        units = struct.unpack_from("<H", data, at + 1)[0]
        if len(data) - at < 3 + 2 * units + 24:
            break  # an entry cut short by the kill
        names.add(data[at + 3:at + 3 + 2 * units].decode("utf-16-le").replace("\\", "/"))
        at += 3 + 2 * units + 24
    return names
DECODE_MESSAGE = "Error, couldn't decode attached data."


class DamagedPayload(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.good_block = cls.work / "good.bin"
        app = cls.app_dir("app", {"data/readme.txt": b"hello " * 1000})
        torvex("pack", app, "--main", "probe.exe", "-o", cls.good_block, "--quiet", "--level", "3")

    def launcher_with_block(self, name, block_bytes):
        path = self.work / f"{name}.bin"
        path.write_bytes(block_bytes)
        return self.build(name, block=path, extra=["--unchecked"])

    def test_each_magic_byte_wrong_alone(self):
        good = self.good_block.read_bytes()
        for position in range(3):
            with self.subTest(position=position):
                damaged = bytearray(good)
                damaged[position] ^= 0x01
                run = run_windows(self.launcher_with_block(f"magic{position}", bytes(damaged)))
                self.assertEqual(run.code, 2)
                self.assertEqual(run.stdout, HEADER_MESSAGE + "\n")
                self.assertEqual(run.stderr, "")

    def test_launcher_image_without_build_block(self):
        """The kit's launcher image as it is shipped, before torvex build finishes it, finds no payload."""
        bare = Path(TORVEX).resolve().parents[1] / "lib" / "torvex" / "launcher.exe"
        run = run_windows(bare)
        self.assertEqual((run.code, run.stdout, run.stderr), (2, HEADER_MESSAGE + "\n", ""))

    def test_undecodable_frames(self):
        good = self.good_block.read_bytes()
        corrupt = bytearray(good)
        corrupt[3 + 6] |= 0x06  # the first block header (after a 6-byte frame header) gets the reserved type
        stream = record("probe.exe", PROBE.read_bytes()) + END_MARK
        truncated_frame = raw_frame(stream)[:-5000]
        wide_window = raw_frame(stream, window_log=28)
        cases = {
            "corrupt": bytes(corrupt),
            "truncated": block_around_frame(truncated_frame),
            "window 2^28": block_around_frame(wide_window),
            "no end mark": block_around_frame(raw_frame(record("probe.exe", b"MZ" * 10))),
        }
        for name, block in cases.items():
            with self.subTest(name):
                run = run_windows(self.launcher_with_block(name.replace(" ", "_").replace("^", ""), block))
                self.assertEqual(run.code, 2, run)
                self.assertEqual(run.stdout, DECODE_MESSAGE + "\n")

    def test_block_of_another_packer_launches(self):
        """Records compressed by the zstd command-line tool, wrapped by hand, work like ours."""
        readme = b"from another packer\n" * 100
        stream = record("probe.exe", PROBE.read_bytes()) + record("docs\\readme.txt", readme) + END_MARK
        frame = subprocess.run(["zstd", "-q", "-19", "--long=27", "--no-check", "-c"], input=stream,
                               capture_output=True, check=True).stdout
        block = self.work / "foreign.bin"
        block.write_bytes(block_around_frame(frame))
        listing = torvex("list", block).stdout
        self.assertIn("probe.exe", listing)
        self.assertIn("docs\\readme.txt", listing)
        launcher = self.build("foreign", block=block)
        run = run_windows(launcher, ["x"])
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.report()["argv"][1:], ["x"])
        self.assertEqual((self.cache("foreign") / "docs" / "readme.txt").read_bytes(), readme)

    def test_foreign_record_without_checksum_is_never_created_and_rewritten_when_present(self):
        """A packer may store 0 for a record: no checksum. Its file is not created when missing (also
        in a directory this start makes), and is rewritten when it exists; the launch goes on."""
        stream = (record("probe.exe", PROBE.read_bytes()) + record("new\\made.txt", b"made") +
                  record("new\\unchecked.txt", b"content of the record", checksum=0) +
                  record("unchecked-top.txt", b"top", checksum=0) + END_MARK)
        frame = subprocess.run(["zstd", "-q", "-3", "--no-check", "-c"], input=stream, capture_output=True,
                               check=True).stdout
        block = self.work / "no-checksum.bin"
        block.write_bytes(block_around_frame(frame))
        launcher = self.build("no-checksum", block=block)
        target = self.cache("no-checksum")
        fresh = run_windows(launcher)
        self.assertEqual(fresh.code, 0, fresh)
        self.assertEqual((target / "new" / "made.txt").read_bytes(), b"made")
        self.assertFalse((target / "new" / "unchecked.txt").exists())
        self.assertFalse((target / "unchecked-top.txt").exists())
        (target / "new" / "unchecked.txt").write_bytes(b"left by someone")
        (target / "unchecked-top.txt").write_bytes(b"")
        warm = run_windows(launcher)
        self.assertEqual(warm.code, 0, warm)
        self.assertEqual((target / "new" / "unchecked.txt").read_bytes(), b"content of the record")
        self.assertEqual((target / "unchecked-top.txt").read_bytes(), b"top")

    def test_a_wrong_count_or_fill_is_a_decode_failure(self):
        """The launcher reads the block to its end, as torvex does: the frame ends at the end mark and
        the fill and count follow it, and nothing else."""
        good = self.good_block.read_bytes()
        cases = {"count": good[:-8] + b"\xff" * 8, "bytes after the count": good + b"\0" * 8}
        for name, block in cases.items():
            with self.subTest(name):
                run = run_windows(self.launcher_with_block("bad-" + name.replace(" ", "-"), block))
                self.assertEqual((run.code, run.stdout), (2, DECODE_MESSAGE + "\n"), run)



class WholeOrNotAtAll(LauncherTest):
    """Blocks and launchers that once started the application with files missing, misnamed or torn,
    or that torvex and the launcher judged differently: each is refused by both now, or unpacked whole."""

    def block(self, name, stream):
        path = self.work / f"{name}.bin"
        path.write_bytes(block_around_frame(raw_frame(stream)))
        return path

    def refused_by_torvex(self, path, words):
        verified = torvex("verify", path, check=False)
        self.assertEqual(verified.returncode, 1, verified.stderr)
        self.assertIn(words, verified.stderr)
        built = torvex("build", "--payload-block", path, "-o", self.work / "refused.exe", check=False)
        self.assertEqual(built.returncode, 3, built.stderr)
        self.assertIn(words, built.stderr)

    def test_one_file_named_twice_is_refused_and_never_torn_by_two_writers(self):
        first, last = PROBE.read_bytes(), PROBE.read_bytes() + b"the second record" * 20000
        for index, other in enumerate(("PROBE.EXE", "probe.exe")):
            with self.subTest(other):
                name = f"twice-{index}"  # not the name: Wine finds folders without regard to case
                path = self.block(name, record("probe.exe", first) + record("lib\\x.txt", b"x" * 70000) +
                                  record(other, last) + END_MARK)
                self.refused_by_torvex(path, "names the file of record 1 again")
                launcher = self.build(name, block=path, extra=["--unchecked", "--unpack-threads", "4"])
                for start in range(12):
                    shutil.rmtree(self.cache(name), ignore_errors=True)
                    run = run_windows(launcher)
                    self.assertEqual(run.code, 0, run)
                    self.assertEqual((self.cache(name) / "probe.exe").read_bytes(), last, f"start {start}")

    def test_a_short_name_of_another_file_is_refused_before_it_writes_into_that_file(self):
        """VERY~VR4.DAT is Wine's short name of verylongfilename.dat (VERYLO~1.DAT is Windows' first):
        torvex refuses either after the long name; the launcher, given one anyway, refuses at the
        alias and never starts the application, fresh and over the cache the refused start left."""
        for index, alias in enumerate(("VERY~VR4.DAT", "verylo~1.dat")):
            with self.subTest(alias):
                name = f"alias-{index}"
                path = self.block(name, record("probe.exe", PROBE.read_bytes()) + record("verylongfilename.dat", b"long") +
                                  record(alias, b"alias") + END_MARK)
                self.refused_by_torvex(path, "could be the short (8.3) name Windows gives 'verylongfilename.dat'")
                if alias != "VERY~VR4.DAT":
                    continue  # Wine gives no file that short name: only the tool's refusal shows
                launcher = self.build(name, block=path, extra=["--unchecked"])
                mark = self.work / f"{name}.mark"
                shutil.rmtree(self.cache(name), ignore_errors=True)
                for start in range(2):
                    run = run_windows(launcher, env={"PROBE_MARK": windows_path(mark)})
                    self.assertEqual(run.code, 2, (start, run))
                    self.assertRegex(run.stderr, r"^Error, failed to open '.*\\VERY~VR4\.DAT' for writing\. It is another "
                                                 r"file's name there \(a short name, a link or a second name of it\)\.\n$")
                    self.assertFalse(mark.exists(), "the application started")
                    self.assertNotEqual((self.cache(name) / "verylongfilename.dat").read_bytes(), b"alias")

    def test_a_link_in_the_cache_to_a_file_elsewhere_is_not_written_through(self):
        """A file of the cache replaced by a link to someone's file: its record opens that file, whose
        name is not the record's, so the start is refused before the file is emptied."""
        launcher = self.build("linked", files={"lib/data.txt": b"data"})
        self.assertEqual(run_windows(launcher).code, 0)
        theirs = self.work / "theirs.txt"
        theirs.write_bytes(b"someone's own file")
        linked = self.cache("linked") / "lib" / "data.txt"
        linked.unlink()
        linked.symlink_to(theirs)
        mark = self.work / "linked.mark"
        run = run_windows(launcher, env={"PROBE_MARK": windows_path(mark)})
        self.assertEqual(run.code, 2, run)
        self.assertRegex(run.stderr, r"^Error, failed to open '.*\\lib\\data\.txt' for writing\. It is another file's name")
        self.assertFalse(mark.exists(), "the application started")
        self.assertEqual(theirs.read_bytes(), b"someone's own file")

    def test_names_windows_cannot_hold_as_given_are_refused_before_they_are_written(self):
        names = {"sub\\nul.txt": "a reserved device name", "aux.log": "a reserved device name",
                 "CON": "a reserved device name", "COM1\\x.txt": "a reserved device name",
                 "a.": "a trailing dot or space", "t.txt.": "a trailing dot or space",
                 "d \\f.txt": "a trailing dot or space", "x\\. .": "a name the launcher refuses",
                 "p" * 256: "256 UTF-16 units", "d/e.txt": "a '/', which Windows reserves"}
        for index, (name, words) in enumerate(names.items()):
            with self.subTest(name):
                path = self.block(f"name-{index}", record("probe.exe", PROBE.read_bytes()) + record(name, b"n") + END_MARK)
                self.refused_by_torvex(path, words)
                launcher = self.build(f"name-{index}", block=path, extra=["--unchecked"])
                mark = self.work / f"name-{index}.mark"
                # Twice: a device opened as a file once hung the second start.
                for _ in range(2):
                    run = run_windows(launcher, env={"PROBE_MARK": windows_path(mark)}, timeout=30)
                    self.assertEqual((run.code, run.stdout), (2, DECODE_MESSAGE + "\n"), run)
                self.assertFalse(mark.exists(), "the application started")
                # The record before it, and the journal of what the refused start made.
                self.assertEqual(sorted(p.name for p in self.cache(f"name-{index}").iterdir()),
                                 [".torvex-onefile-journal", "probe.exe"])

    def test_a_damaged_launcher_never_starts_and_the_intact_one_repairs(self):
        """One changed name byte (zstd keeps short names verbatim), a launcher cut short inside its
        payload (Wine reads the missing bytes as zeros, which look like the end mark): the payload's
        CRC-32 in the build block no longer matches, so the launcher refuses, and verify says so."""
        stream = record("probe.exe", PROBE.read_bytes()) + record("lib\\data.txt", b"data " * 1000) + END_MARK
        launcher = self.build("renamed", block=self.block("renamed", stream), extra=["--payload-placement", "image"])
        intact = launcher.read_bytes()
        at = intact.find("data.txt".encode("utf-16-le"))
        renamed = bytearray(intact)
        renamed[at] ^= 0x01  # "data.txt" becomes "eata.txt"
        start = intact.find(b"VQZ(\xb5/\xfd")
        cut = start + len(stream) // 2
        # A download cut short into a file made at its full size: zeros from the cut on. (A file that
        # is shorter than its sections Wine and Windows refuse to start at all.)
        cases = {"a changed name byte": (bytes(renamed), 2), "cut short in its payload": (intact[:cut] + bytes(len(intact) - cut), 2),
                 "shorter than its sections": (intact[:cut], None)}
        mark = self.work / "renamed.mark"
        run = run_windows(launcher)
        self.assertEqual(run.code, 0, run)
        cache_before = tree(self.cache("renamed"))
        for what, (data, code) in cases.items():
            with self.subTest(what):
                launcher.write_bytes(data)
                verified = torvex("verify", launcher, check=False)
                self.assertNotEqual(verified.returncode, 0, verified.stdout)
                run = run_windows(launcher, env={"PROBE_MARK": windows_path(mark)})
                if code is None:
                    self.assertNotEqual(run.code, 0, run)
                else:
                    self.assertEqual((run.code, run.stdout), (code, DECODE_MESSAGE + "\n"), run)
                self.assertFalse(mark.exists(), "the application started with a file missing")
                if code is not None:
                    # Refused before anything was written: over the intact cache, no stray, nothing changed.
                    self.assertEqual(tree(self.cache("renamed")), cache_before)
                launcher.write_bytes(intact)
                run = run_windows(launcher, env={"PROBE_MARK": windows_path(mark)})
                self.assertEqual(run.code, 0, run)
                self.assertEqual((self.cache("renamed") / "lib" / "data.txt").read_bytes(), b"data " * 1000)
                mark.unlink()

    def test_a_damaged_build_block_is_refused_by_verify_as_by_the_launcher(self):
        launcher = self.build("flags", files={"a.txt": b"a"}, target="{TEMP}\\t40-flags")
        intact = launcher.read_bytes()
        header = intact.find(b"TVXBLK05")
        flags = bytearray(intact)
        flags[header + 80 + 3] |= 0x40  # a launch flag no launcher knows
        text = bytearray(intact)
        brace = intact.find("{TEMP}".encode("utf-16-le"), header)
        text[brace + 10] = ord("~")  # "{TEMP~": a placeholder without its closing brace
        cases = [("an unknown flag", flags, "is a damaged launcher", (2, HEADER_MESSAGE + "\n")),
                 ("a damaged template", text, "cannot be expanded", (3, ""))]
        for what, data, words, (code, output) in cases:
            with self.subTest(what):
                launcher.write_bytes(bytes(data))
                for command in ("verify", "list"):
                    result = torvex(command, launcher, check=False)
                    self.assertNotEqual(result.returncode, 0, result.stdout)
                    self.assertIn(words, result.stderr)
                run = run_windows(launcher)
                self.assertEqual((run.code, run.stdout), (code, output), run)

    def test_what_a_start_that_did_not_complete_made_goes_with_the_next_complete_start_and_nothing_else(self):
        """A block embedded unchecked that stops decoding half-way (its CRC-32 is its own, so it passes
        the check before unpacking) leaves what it wrote. The next complete start removes the files and
        folders that start made and its own payload does not name, and nothing else: not a file of the
        application's own, not one put under a noted name since, not what a link there leads to, not a
        folder made first, and never a file its payload names."""
        target = "{CACHE_DIR}\\torvex-e2e\\" + type(self).__name__ + "\\made"
        cache = self.cache("made")
        shutil.rmtree(cache, ignore_errors=True)
        self.addCleanup(shutil.rmtree, cache, True)
        names = ["stray.txt", "made\\deep\\inner.txt", "first\\in.txt", "replaced.txt", "linked.txt",
                 "swapped\\deep\\inner.txt"]
        failing = (record("probe.exe", PROBE.read_bytes()) + record("lib\\data.txt", b"data " * 1000) +
                   b"".join(record(name, b"made by the failing start") for name in names) +
                   record("bad.bin", b"content", checksum=5) + END_MARK)
        (cache / "first").mkdir(parents=True)
        (cache / "first" / "mine.txt").write_bytes(b"the application's own")
        (cache / "own.txt").write_bytes(b"the application's own")
        run = run_windows(self.build("made-failing", block=self.block("made-failing", failing), target=target,
                                     extra=["--unchecked"]))
        self.assertEqual((run.code, run.stdout), (2, DECODE_MESSAGE + "\n"), run)
        for name in names:
            self.assertTrue((cache / name.replace("\\", "/")).exists(), name)
        self.assertTrue((cache / ".torvex-onefile-journal").exists())
        # Since then: one noted file was replaced by another of that name, one by a link to a file
        # elsewhere. The new file is made before the old one goes: Linux gives a new file the inode
        # just freed, and Wine's file id is the inode, where Windows' ids carry a sequence number
        # that a reused entry changes.
        (cache / "replaced.new").write_bytes(b"put there since")
        os.replace(cache / "replaced.new", cache / "replaced.txt")
        victim = self.work / "victim.txt"
        victim.write_bytes(b"elsewhere")
        (cache / "linked.txt").unlink()
        os.symlink(victim, cache / "linked.txt")
        # And a folder the failing start made, moved away and replaced by a link to a folder
        # elsewhere that holds files of the same names.
        elsewhere = self.work / "elsewhere"
        (elsewhere / "deep").mkdir(parents=True, exist_ok=True)
        (elsewhere / "deep" / "inner.txt").write_bytes(b"elsewhere")
        os.rename(cache / "swapped", self.work / "swapped-moved")
        os.symlink(elsewhere, cache / "swapped")

        intact = record("probe.exe", PROBE.read_bytes()) + record("lib\\data.txt", b"data " * 1000) + END_MARK
        trace = self.work / "made-trace.txt"
        run = run_windows(self.build("made-intact", block=self.block("made-intact", intact), target=target),
                          env={"TORVEX_ONEFILE_TRACE": windows_path(trace)})
        self.assertEqual(run.code, 0, run)
        left = set()
        for folder, folders, files in os.walk(cache):  # links are not followed
            left |= {os.path.relpath(os.path.join(folder, name), cache) for name in folders + files}
        self.assertEqual(left, {"probe.exe", "lib", "lib/data.txt", "first", "first/mine.txt", "own.txt", "replaced.txt",
                                "linked.txt", "swapped"}, trace.read_text(errors="replace"))
        self.assertTrue((cache / "swapped").is_symlink())
        self.assertEqual((elsewhere / "deep" / "inner.txt").read_bytes(), b"elsewhere")
        self.assertEqual((cache / "first" / "mine.txt").read_bytes(), b"the application's own")
        self.assertEqual((cache / "replaced.txt").read_bytes(), b"put there since")
        self.assertTrue((cache / "linked.txt").is_symlink())
        self.assertEqual(victim.read_bytes(), b"elsewhere")
        self.assertEqual((cache / "lib" / "data.txt").read_bytes(), b"data " * 1000)
        # A start that completes leaves no journal, and one with nothing to write makes none.
        run = run_windows(self.work / "made-intact.exe")
        self.assertEqual(run.code, 0, run)
        self.assertFalse((cache / ".torvex-onefile-journal").exists())

    def test_what_a_killed_start_made_goes_with_the_next_start_and_nothing_else(self):
        """A first start ended by TerminateProcess half-way through its files writes nothing more, so
        the journal must already name what it made: everything but, at most, the one object each
        writer thread had just created when the kill came. The next start of a build whose payload
        lacks those names removes exactly what the journal names, early or late in the first start,
        and keeps the files of the application's own, a file put under a noted name since, a link put
        there, a folder made first and every file its own payload names."""
        count = 3000
        old = [f"old\\d{i // 100:02}\\part{i:04}.bin" for i in range(count)]
        first_names = [f"first\\part{i:02}.bin" for i in range(20)]
        stream = (record("probe.exe", PROBE.read_bytes()) + record("lib\\data.txt", b"data " * 1000) +
                  b"".join(record(name, b"made by the killed start") for name in first_names + old) + END_MARK)
        intact = record("probe.exe", PROBE.read_bytes()) + record("lib\\data.txt", b"data " * 1000) + END_MARK
        for when, made in (("early", 20), ("late", count // 3)):
            with self.subTest(when):
                target = "{CACHE_DIR}\\torvex-e2e\\" + type(self).__name__ + "\\killed-" + when
                cache = self.cache("killed-" + when)
                shutil.rmtree(cache, ignore_errors=True)
                self.addCleanup(shutil.rmtree, cache, True)
                (cache / "first").mkdir(parents=True)
                (cache / "first" / "mine.txt").write_bytes(b"the application's own")
                (cache / "own.txt").write_bytes(b"the application's own")
                killed = self.build("killed-" + when, block=self.block("killed-" + when, stream), target=target)
                trace = self.work / f"killed-{when}.trace"
                trace.unlink(missing_ok=True)
                env = dict(e2e.WINE_ENV, TORVEX_ONEFILE_TRACE=windows_path(trace))
                process = subprocess.Popen(e2e.start_command(killed), env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=False)
                self.addCleanup(process.kill)
                deadline = time.monotonic() + 60
                found = 0
                while time.monotonic() < deadline and found < made:
                    found = sum(len(files) for _, _, files in os.walk(cache / "old"))
                    time.sleep(0.002)
                launcher_id = re.search(r" start \S+ process (\d+)$", trace.read_text(errors="replace"), re.M)[1]
                kill = subprocess.run(["wine", "taskkill", "/F", "/PID", launcher_id], env=e2e.WINE_ENV,
                                      capture_output=True, text=True, errors="replace")
                self.assertEqual(kill.returncode, 0, kill)
                process.wait(timeout=120)
                self.assertNotIn("child exit code", trace.read_text(errors="replace"), "the start was not cut short")
                made_files = sorted(os.path.relpath(os.path.join(d, f), cache) for d, _, fs in os.walk(cache / "old") for f in fs)
                self.assertTrue(made <= len(made_files) < count, f"{len(made_files)} of {count} made: not killed half-way")
                noted = journal_names(cache / ".torvex-onefile-journal")
                made_objects = {os.path.relpath(os.path.join(d, name), cache)
                                for d, folders, files in os.walk(cache / "old") for name in folders + files}
                unnoted = made_objects - noted
                # The writers (at most 8) each had at most one file made and not yet noted.
                self.assertLessEqual(len(unnoted), 8, sorted(unnoted)[:20])
                self.assertTrue({"first", "old"} & noted == {"old"}, "the folder made first is noted, or the one made is not")
                self.assertTrue(set(made_files[:2]) <= noted)
                # Since then: the first noted file replaced by a new one of that name (made before
                # the old one goes, so that Linux does not hand it the freed inode, Wine's file id),
                # the second by a link to a file elsewhere.
                replaced, linked = cache / made_files[0], cache / made_files[1]
                (cache / "replaced.new").write_bytes(b"put there since")
                os.replace(cache / "replaced.new", replaced)
                victim = self.work / f"victim-{when}.txt"
                victim.write_bytes(b"elsewhere")
                linked.unlink()
                os.symlink(victim, linked)

                next_start = self.build("killed-next-" + when, block=self.block("killed-next-" + when, intact), target=target)
                next_trace = self.work / f"killed-next-{when}.trace"
                run = run_windows(next_start, env={"TORVEX_ONEFILE_TRACE": windows_path(next_trace)})
                self.assertEqual(run.code, 0, run)
                left = set()
                for folder, folders, files in os.walk(cache):  # links are not followed
                    left |= {os.path.relpath(os.path.join(folder, name), cache) for name in folders + files}
                # What stays holds its folders: those above the two files changed since and above
                # what the kill left unnoted.
                kept_folders = set()
                for name in {made_files[0], made_files[1]} | unnoted:
                    while os.path.dirname(name):
                        name = os.path.dirname(name)
                        kept_folders.add(name)
                self.assertEqual(left, {"probe.exe", "lib", "lib/data.txt", "first", "first/mine.txt", "own.txt",
                                        os.path.relpath(replaced, cache), os.path.relpath(linked, cache)} |
                                 kept_folders | unnoted,
                                 next_trace.read_text(errors="replace"))
                self.assertEqual(replaced.read_bytes(), b"put there since")
                self.assertTrue(linked.is_symlink())
                self.assertEqual(victim.read_bytes(), b"elsewhere")
                self.assertEqual((cache / "first" / "mine.txt").read_bytes(), b"the application's own")
                self.assertEqual((cache / "lib" / "data.txt").read_bytes(), b"data " * 1000)
                self.assertFalse((cache / ".torvex-onefile-journal").exists())

    def test_what_a_start_makes_through_a_link_is_never_noted(self):
        """A folder of the target that is a link to a folder elsewhere, made first: what a failing
        start makes through it lies outside the target, so the journal names none of it (nor the link),
        and the next complete start leaves the folder elsewhere as the failing start left it."""
        target = "{CACHE_DIR}\\torvex-e2e\\" + type(self).__name__ + "\\through-link"
        cache = self.cache("through-link")
        shutil.rmtree(cache, ignore_errors=True)
        self.addCleanup(shutil.rmtree, cache, True)
        cache.mkdir(parents=True)
        elsewhere = self.work / "through-link-elsewhere"
        shutil.rmtree(elsewhere, ignore_errors=True)
        elsewhere.mkdir()
        (elsewhere / "theirs.txt").write_bytes(b"someone's own")
        os.symlink(elsewhere, cache / "via")
        failing = (record("probe.exe", PROBE.read_bytes()) + record("via\\made.txt", b"through the link") +
                   record("via\\deep\\inner.txt", b"through the link") + record("stray.txt", b"in the target") +
                   record("bad.bin", b"content", checksum=5) + END_MARK)
        run = run_windows(self.build("through-link-failing", block=self.block("through-link-failing", failing),
                                     target=target, extra=["--unchecked"]))
        self.assertEqual((run.code, run.stdout), (2, DECODE_MESSAGE + "\n"), run)
        # Wine writes through the link (its folder is no reparse point to the launcher).
        self.assertEqual((elsewhere / "made.txt").read_bytes(), b"through the link")
        noted = journal_names(cache / ".torvex-onefile-journal")
        self.assertIn("stray.txt", noted)
        self.assertEqual({name for name in noted if name.split("/")[0] == "via"}, set())
        after_failure = tree(elsewhere)
        intact = record("probe.exe", PROBE.read_bytes()) + END_MARK
        run = run_windows(self.build("through-link-intact", block=self.block("through-link-intact", intact), target=target))
        self.assertEqual(run.code, 0, run)
        self.assertFalse((cache / "stray.txt").exists())
        self.assertTrue((cache / "via").is_symlink())
        self.assertEqual(tree(elsewhere), after_failure)
        self.assertEqual((elsewhere / "theirs.txt").read_bytes(), b"someone's own")

    def test_a_size_no_input_could_give_creates_no_file(self):
        huge = "huge.bin".encode("utf-16-le") + b"\0\0" + struct.pack("<QI", 29 << 50, 5)
        path = self.block("huge", record("probe.exe", PROBE.read_bytes()) + huge + b"x" * 100 + END_MARK)
        self.refused_by_torvex(path, "claims 32651097298436096 bytes")
        run = run_windows(self.build("huge", block=path, extra=["--unchecked"]))
        self.assertEqual((run.code, run.stdout), (2, DECODE_MESSAGE + "\n"), run)
        self.assertFalse((self.cache("huge") / "huge.bin").exists())

    def test_a_main_program_windows_cannot_start_is_said_in_one_line(self):
        """Past MAX_PATH the system starts no program: the launcher says so before it writes anything
        (at 1023 units Wine once faulted inside process creation). torvex refuses the name no target
        could make short enough; a path the target makes too long only the start can know."""
        target = "{TEMP}\\t40-long"
        prefix = len(str(e2e_temp_windows()) + "\\t40-long\\")
        for total in (262, 1023):
            with self.subTest(total):
                length = total - prefix
                folders = (length - 1) // 200  # parts of 199 units and a backslash, then the file's name
                name = ("m" * 199 + "\\") * folders + "e" * (length - 200 * folders)
                self.assertEqual(prefix + len(name), total)
                path = self.block(f"long-{total}", record(name, PROBE.read_bytes()) + END_MARK)
                if len(name) > 254:
                    self.refused_by_torvex(path, "its path passes the 259 Windows starts a program from")
                launcher = self.build(f"long-{total}", block=path, target=target, extra=["--unchecked"])
                run = run_windows(launcher)
                self.assertEqual(run.code, 2, run)
                self.assertRegex(run.stderr, rf"^Error, couldn't launch child: '.*' is {total} characters long, and "
                                             r"Windows starts no program past 259\.\n$")

    def test_list_tells_names_apart_that_look_alike(self):
        path = self.block("alike", record("probe.exe", PROBE.read_bytes()) + record("dir\x7f", b"1") +
                          record("dir\\x7f", b"2") + END_MARK)
        listing = torvex("list", path).stdout
        self.assertIn("  dir<U+007F>\n", listing)
        self.assertIn("  dir\\x7f\n", listing)


def e2e_temp_windows():
    """{TEMP} as the launcher expands it under Wine."""
    return "C:\\users\\" + getpass.getuser() + "\\Temp"

if __name__ == "__main__":
    main()
