"""Unpacking a real launcher's payload: the tree on disk, what a second start writes, repairs."""
import os
import random
import re
import subprocess
from pathlib import Path

import e2e
from e2e import (LauncherTest, LOCAL_APPDATA, PROBE, WINE_ENV, age_tree, main, rewritten, run_windows, torvex, tree,
                 windows_path)

PROBE_BYTES = PROBE.read_bytes()


def pattern(size, seed):
    return bytes((i * 31 + seed * 17 + i // 97) & 0xFF for i in range(size))


FIXTURE = {
    "empty.dat": b"",
    "chunk-8000.bin": pattern(0x8000, 2),
    "chunk-10000.bin": pattern(0x10000, 3),
    "crc-zero.bin": bytes.fromhex("9d0ad96d"),
    "lib/plug ins/deep/m\u00fcller \u65e5\u672c.txt": "non-ASCII name".encode(),
    "lib/plug ins/second.txt": b"second",
    "lib/empty-too.dat": b"",
    "data/big.bin": pattern(300000, 4),
}


def relay_calls(run_stderr, function):
    """Arguments of the launcher's own calls of a KERNEL32 function, before it starts the child, from
    its main thread and its writer threads alike."""
    lines = [line for line in run_stderr.splitlines() if ":Call KERNEL32." in line]
    # Other Wine processes log too: the launcher's threads are those that touch our cache, the main
    # thread first.
    main_thread = next(line.split(":", 1)[0] for line in lines if "torvex-e2e" in line)
    end = next((i for i, line in enumerate(lines)
                if line.startswith(main_thread + ":") and "Call KERNEL32.CreateProcessW" in line), len(lines))
    lines = lines[:end]
    threads = {line.split(":", 1)[0] for line in lines if "torvex-e2e" in line}
    calls = []
    for line in lines:
        if line.split(":", 1)[0] not in threads:
            continue
        match = re.search(r"Call KERNEL32\." + function + r"\(([^)]*)\)", line)
        if match:
            calls.append(match.group(1))
    return calls


def directories_created(run_stderr):
    """The directories the launcher asked for, in order, relative to the cache of these tests."""
    paths = [re.search(r'L"(.*?)"', call).group(1).replace("\\\\", "\\")
             for call in relay_calls(run_stderr, "CreateDirectoryW")]
    return [path.split("\\Unpack\\", 1)[1] for path in paths]


class Unpack(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app = cls.app_dir("fixture", {k: v for k, v in FIXTURE.items()})
        cls.launcher = cls.build("fixture", app=cls.app)
        cls.target = cls.cache("fixture")

    def setUp(self):
        subprocess.run(["rm", "-rf", str(self.target)], check=True)

    def relay_run(self, launcher):
        """Runs with the relay log of the calls that change the disk (the session limits the log to them)."""
        return run_windows(launcher, env={"WINEDEBUG": "+relay"})

    def test_tree_on_disk_equals_the_input_and_a_second_start_writes_nothing(self):
        first = run_windows(self.launcher)
        self.assertEqual(first.code, 0, first)
        self.assertEqual(tree(self.target), tree(self.app))
        age_tree(self.target)
        second = self.relay_run(self.launcher)
        self.assertEqual(second.code, 0)
        self.assertEqual(rewritten(self.target), [])
        self.assertEqual(relay_calls(second.stderr, "WriteFile"), [])
        self.assertEqual(relay_calls(second.stderr, "CreateDirectoryW"), [])
        # The first entry is started although it was skipped.
        self.assertTrue(second.report()["module"].endswith("\\fixture\\probe.exe"))

    def test_a_file_the_application_hid_is_rewritten_with_its_attributes(self):
        """Windows refuses to truncate a hidden or system file unless the call carries those attributes
        (Wine does not refuse): the repair's CreateFileW must carry them, and the file stays hidden."""
        self.assertEqual(run_windows(self.launcher).code, 0)
        hidden = self.target / "chunk-8000.bin"
        system = self.target / "lib" / "plug ins" / "second.txt"
        for path, attributes in ((hidden, b"0x2"), (system, b"0x6")):
            path.write_bytes(b"damaged")
            os.setxattr(path, "user.DOSATTRIB", attributes)  # how Wine keeps a file's DOS attributes
        run = self.relay_run(self.launcher)
        self.assertEqual(run.code, 0, run)
        self.assertEqual(tree(self.target), tree(self.app))
        rewrites = {}
        for call in relay_calls(run.stderr, "CreateFileW"):
            # The log shows whole registers: a 32-bit argument's upper half is whatever was there.
            creation, flags = (int(value, 16) & 0xFFFFFFFF for value in call.split(",")[-3:-1])
            if creation == 2:  # CREATE_ALWAYS
                rewrites[re.search(r'L"(.*?)"', call).group(1).rsplit("\\", 1)[-1]] = flags
        self.assertEqual(rewrites, {"chunk-8000.bin": 0x2, "second.txt": 0x6})
        self.assertEqual(int(os.getxattr(hidden, "user.DOSATTRIB").split(b"\0")[0], 16) & 0x2, 0x2,
                         "the file is no longer hidden")

    def test_trace_of_a_first_and_a_second_start_says_what_was_written_and_why(self):
        trace = self.work / "start.trace"
        trace.unlink(missing_ok=True)
        env = {"TORVEX_ONEFILE_TRACE": windows_path(trace), "PROBE_EXIT_CODE": "7"}
        first = run_windows(self.launcher, env=env)
        self.assertEqual(first.code, 7, first)
        (self.target / "lib" / "plug ins" / "second.txt").write_bytes(b"Second")
        second = run_windows(self.launcher, env=env)
        self.assertEqual(second.code, 7, second)
        lines = trace.read_text(encoding="utf-8").splitlines()
        stamps = [int(line.split()[0]) for line in lines]
        events = [line.split(None, 1)[1] for line in lines]
        starts = [i for i, event in enumerate(events) if event.startswith("start ")]
        self.assertEqual(len(starts), 2, lines)
        first_run, second_run = events[starts[0]:starts[1]], events[starts[1]:]
        for run_events, run_stamps in ((first_run, stamps[starts[0]:starts[1]]), (second_run, stamps[starts[1]:])):
            self.assertEqual(run_stamps, sorted(run_stamps), "time stamps go forward within a start")
            self.assertIn("template {CACHE_DIR}\\torvex-e2e\\Unpack\\fixture", run_events)
            self.assertTrue(any(e.startswith("target C:\\") and e.endswith("\\Unpack\\fixture") for e in run_events))
            self.assertIn("splash none", run_events)
            self.assertTrue(any(e.startswith("lock taken after ") for e in run_events), run_events)
            self.assertTrue(any(e.startswith("child started, process ") and e.endswith("\\probe.exe")
                                for e in run_events), run_events)
            self.assertEqual(run_events[-1], "child exit code 7 (0x00000007)")
        # The first start makes the target before it unpacks, and writes everything: the entries in
        # directories it made without looking, the others because they were missing.
        self.assertIn(f"write (new directory) {len(PROBE_BYTES)} probe.exe", first_run)
        self.assertIn("write (missing) 300000 data\\big.bin", first_run)
        self.assertIn("write (new directory) 6 lib\\plug ins\\second.txt", first_run)
        self.assertTrue(any(e.startswith("directory created ") and e.endswith("\\lib\\plug ins") for e in first_run))
        self.assertIn(f"unpacked: {len(FIXTURE) + 1} entries written "
                      f"({len(PROBE_BYTES) + sum(map(len, FIXTURE.values()))} bytes), 0 unchanged", first_run)
        # The second rewrites the one changed file, says why, and creates nothing.
        self.assertIn("write (changed) 6 lib\\plug ins\\second.txt", second_run)
        self.assertIn(f"skip (unchanged) {len(PROBE_BYTES)} probe.exe", second_run)
        self.assertIn("skip (unchanged) 14 lib\\plug ins\\deep\\m\u00fcller \u65e5\u672c.txt", second_run)
        self.assertFalse([e for e in second_run if e.startswith("directory created")])
        self.assertIn(f"unpacked: 1 entries written (6 bytes), {len(FIXTURE)} unchanged", second_run)

    def test_damaged_entries_and_only_they_are_rewritten(self):
        run_windows(self.launcher)
        (self.target / "chunk-8000.bin").unlink()
        (self.target / "data" / "big.bin").write_bytes(pattern(1000, 4))
        (self.target / "lib" / "plug ins" / "second.txt").write_bytes(b"Second")
        (self.target / "empty.dat").write_bytes(b"not empty")
        (self.target / "unrelated.txt").write_bytes(b"not ours")
        age_tree(self.target)
        run = run_windows(self.launcher)
        self.assertEqual(run.code, 0, run)
        self.assertEqual(rewritten(self.target),
                         ["chunk-8000.bin", "data/big.bin", "empty.dat", "lib/plug ins/second.txt"])
        expected = tree(self.app)
        expected["unrelated.txt"] = b"not ours"  # nothing is ever deleted
        self.assertEqual(tree(self.target), expected)

    def test_entry_whose_path_is_a_directory_fails_to_open(self):
        (self.target / "data" / "big.bin").mkdir(parents=True)
        run = run_windows(self.launcher)
        self.assertEqual(run.code, 2, run)
        self.assertRegex(run.stderr, r"^Error, failed to open '.*\\data\\big\.bin' for writing\.\n$")

    def test_failures_met_by_writer_threads_end_as_on_one_thread(self):
        """Several files fail at once: the first failure decides, one message and its exit code, the
        other writers stop, and once the obstacles are gone the next start completes every file."""
        obstructed = ["data/big.bin", "lib/plug ins/second.txt", "chunk-10000.bin"]
        for threads in ("1", "2", "4"):
            with self.subTest(threads=threads):
                launcher = self.build(f"fail-threads-{threads}", app=self.app, extra=["--unpack-threads", threads])
                target = self.cache(f"fail-threads-{threads}")
                subprocess.run(["rm", "-rf", str(target)], check=True)
                for name in obstructed:
                    (target / name).mkdir(parents=True)
                run = run_windows(launcher)
                self.assertEqual(run.code, 2, run)
                self.assertRegex(run.stderr, r"^Error, failed to open '[^\n]*\\(big\.bin|second\.txt|chunk-10000\.bin)' "
                                             r"for writing\.\n$")
                self.assertEqual(run.stdout, "")
                for name in obstructed:
                    (target / name).rmdir()
                run = run_windows(launcher)
                self.assertEqual(run.code, 0, run)
                self.assertEqual(tree(target), tree(self.app))

    def test_writers_are_kept_where_closing_a_written_file_is_slow_and_the_tree_is_whole(self):
        """The launcher measures whether its writer threads pay. Where closing a written file waits (an
        on-access scanner on Windows; here bench/slow_close.c preloaded, 20 ms a file), epochs with the
        writers are several times faster than without, and the trial must keep them; the tree must be
        whole either way, including the files the main thread wrote in the epochs without them."""
        slow_close = self.work / "slow_close.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(slow_close),
                        str(Path(__file__).resolve().parents[2] / "bench" / "slow_close.c"), "-ldl"], check=True)
        files = {f"part{i % 4}/f{i:03}.bin": pattern(100 + i * 37 % 3000, i) for i in range(300)}
        launcher = self.build("slow-closes", files=files, extra=["--unpack-threads", "4"])
        trace = self.work / "slow-closes.trace"
        trace.unlink(missing_ok=True)
        run = run_windows(launcher, env={"LD_PRELOAD": str(slow_close), "TORVEX_SLOW_CLOSE_US": "20000",
                                         "TORVEX_ONEFILE_TRACE": windows_path(trace)}, timeout=300)
        self.assertEqual(run.code, 0, run)
        lines = trace.read_text(encoding="utf-8").splitlines()
        decisions = [match.group(1) for match in map(re.compile(r"writer threads (on|off):").search, lines) if match]
        self.assertTrue(decisions, lines)
        self.assertEqual(decisions[0], "on", lines)
        self.assertEqual(tree(self.cache("slow-closes")), dict(files, **{"probe.exe": PROBE_BYTES}))

    def test_auto_counts_only_the_processors_the_launcher_may_run_on(self):
        """A start confined to some processors (an affinity given by whoever started it) must not plan
        writers for the others: three processors of a larger machine give three writers at most."""
        if len(os.sched_getaffinity(0)) < 4:
            self.skipTest("needs a machine of four processors or more")
        launcher = self.build("affinity", files={"a.txt": b"a"})
        trace = self.work / "affinity.trace"
        for cpus, expected in ((sorted(os.sched_getaffinity(0))[:3], 3), (sorted(os.sched_getaffinity(0)), None)):
            trace.unlink(missing_ok=True)
            subprocess.run(["rm", "-rf", str(self.cache("affinity"))], check=True)
            run = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), *e2e.start_command(launcher)],
                                 env=dict(WINE_ENV, TORVEX_ONEFILE_TRACE=windows_path(trace)), capture_output=True,
                                 close_fds=False, timeout=120)
            self.assertEqual(run.returncode, 0, run)
            text = trace.read_text(encoding="utf-8")
            planned = int(re.search(r"unpacking with up to (\d+) writer threads", text).group(1))
            self.assertEqual(planned, expected or min(len(cpus), 4))

    def test_damaged_content_found_by_a_writer_ends_in_the_decode_message(self):
        """Content whose stored checksum does not match, whichever thread writes it: the decode
        message on standard output, exit code 2, and a later start does not trust the file."""
        data = random.Random(9).randbytes(200000)  # stored as is at level 1: the damage lands in content
        app = self.app_dir("damaged-writer", {"a.txt": b"a", "zz.bin": data, "zz-after.txt": b"after"})
        for threads in ("1", "3"):
            with self.subTest(threads=threads):
                raw = self.build(f"damaged-{threads}", app=app, extra=["--level", "1", "--unpack-threads", threads])
                image = bytearray(raw.read_bytes())
                at = bytes(image).find(data[100000:100064])
                self.assertGreater(at, 0)
                image[at] ^= 0x01
                raw.write_bytes(bytes(image))
                for attempt in range(2):
                    run = run_windows(raw)
                    self.assertEqual((run.code, run.stdout, run.stderr),
                                     (2, "Error, couldn't decode attached data.\n", ""), attempt)

    def test_messages_keep_non_english_paths_whole_as_utf8(self):
        # Accented, CJK and beyond the basic plane, in the target directory and in the template.
        name = "\u65e5\u672c\u8a9e\u00fc \U0001F600"
        launcher = self.build("non-english", target="{CACHE_DIR}\\torvex-e2e\\Unpack\\" + name + "\\x")
        target = LOCAL_APPDATA / "torvex-e2e" / "Unpack" / name / "x"
        (target / "probe.exe").mkdir(parents=True)
        self.addCleanup(lambda: (target / "probe.exe").rmdir())
        run = run_windows(launcher)
        self.assertEqual(run.code, 2, run)
        self.assertRegex(run.stderr, r"^Error, failed to open 'C:\\users\\[^\\]+\\AppData\\Local\\torvex-e2e"
                                     r"\\Unpack\\" + re.escape(name) + r"\\x\\probe\.exe' for writing\.\n$")
        template = "{CACHE_DIR}\\" + name + "\\{NO_SUCH_PLACEHOLDER}"
        failing = self.build("non-english-template", target=template, extra=["--unchecked"])
        run = run_windows(failing)
        self.assertEqual(run.stderr, f"Error, couldn't runtime expand spec '{template}'.\n")

    def test_directory_climb_creates_each_directory_once_in_order(self):
        files = {f"new/file{i}.txt": b"x" for i in range(20)}
        launcher = self.build("climb", files=files,
                              target="{CACHE_DIR}\\torvex-e2e\\Unpack\\climb-parent\\climb-target")
        subprocess.run(["rm", "-rf", str(LOCAL_APPDATA / "torvex-e2e" / "Unpack" / "climb-parent")], check=True)
        (LOCAL_APPDATA / "torvex-e2e" / "Unpack").mkdir(parents=True, exist_ok=True)
        run = self.relay_run(launcher)
        self.assertEqual(run.code, 0, run)
        calls = directories_created(run.stderr)
        # probe.exe comes first and needs the two missing levels; then "new" is created once for all
        # twenty files in it.
        self.assertEqual(calls, ["climb-parent\\climb-target", "climb-parent", "climb-parent\\climb-target",
                                 "climb-parent\\climb-target\\new"])
        # Nothing can be on disk yet in a directory this run made: there each file is opened once, to be
        # written; only the first file, looked for before its directory existed, is opened twice.
        opened = [re.search(r'L"(.*?)"', call).group(1).rsplit("\\", 1)[-1]
                  for call in relay_calls(run.stderr, "CreateFileW")]
        self.assertEqual([opened.count(f"file{i}.txt") for i in range(20)], [2] + [1] * 19, opened)

    def test_climb_order_for_a_new_subdirectory_of_a_missing_target(self):
        app = self.work / "climb2-app"
        (app / "sub").mkdir(parents=True)
        (app / "sub" / "probe.exe").write_bytes((self.app / "probe.exe").read_bytes())
        launcher = self.work / "climb2.exe"
        torvex("build", "-o", launcher, "--quiet", "--level", "3", "--app-dir", app, "--main", "sub/probe.exe",
               "--target-template", "{CACHE_DIR}\\torvex-e2e\\Unpack\\c2-parent\\c2-target")
        subprocess.run(["rm", "-rf", str(LOCAL_APPDATA / "torvex-e2e" / "Unpack" / "c2-parent")], check=True)
        (LOCAL_APPDATA / "torvex-e2e" / "Unpack").mkdir(parents=True, exist_ok=True)
        run = self.relay_run(launcher)
        self.assertEqual(run.code, 0, run)
        calls = directories_created(run.stderr)
        # The target is made before anything is unpacked (its lock is named after what it is): the
        # climb starts from it, and "sub" then needs one call.
        self.assertEqual(calls, ["c2-parent\\c2-target", "c2-parent", "c2-parent\\c2-target",
                                 "c2-parent\\c2-target\\sub"])


if __name__ == "__main__":
    main()
