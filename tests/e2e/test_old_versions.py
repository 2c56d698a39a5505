"""--remove-old-versions: a new version removes the older versions of the same product beside it, and
nothing else: no folder without the product's marker, no other product's, none another account made,
none a running launcher uses, no newer version, never what a link leads to. The clean-up runs while
the application does and gives way when it ends; what is left, after a kill or a refused first start
too, is finished by a later start of the new version, and once finished it never runs again."""
import os
import re
import shutil
import subprocess
import threading
import time

import e2e
from e2e import LauncherTest, main, run_windows, torvex, wait_for, windows_path
from test_faults import write_manifest

NOBODY = 65534


def wait_for_text(path, text, timeout=60):
    """Waits until the file holds the text (a launcher's trace while it runs)."""
    start = time.monotonic()
    while not (path.exists() and text in path.read_text(errors="replace")):
        if time.monotonic() - start > timeout:
            raise AssertionError(f"{path} never said {text!r}:\n" + (path.read_text(errors="replace") if path.exists() else ""))
        time.sleep(0.02)


class OldVersions(LauncherTest):
    TEMPLATE = "{CACHE_DIR}\\torvex-e2e\\OldVersions\\shared\\{VERSION}"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.shared = e2e.LOCAL_APPDATA / "torvex-e2e" / "OldVersions" / "shared"
        cls.elsewhere = cls.work / "elsewhere"
        cls.launchers = {}
        # 1.9 and 1.10: newer by number, older by text.
        for version in ("1.0", "2.0", "3.0", "1.9", "1.10"):
            cls.launchers[version] = cls.build(f"oldver-{version}", files={"lib/data.txt": version.encode()},
                                               target=cls.TEMPLATE,
                                               extra=["--product", "OldVer", "--company", "Torvex Tests", "--version",
                                                      version, "--remove-old-versions"], subsystem="console")
        cls.other = cls.build("other-5", files={"lib/data.txt": b"other"}, target=cls.TEMPLATE,
                              extra=["--product", "Other", "--company", "Torvex Tests", "--version", "5.0",
                                     "--remove-old-versions"])

    def setUp(self):
        shutil.rmtree(self.shared, ignore_errors=True)
        shutil.rmtree(self.elsewhere, ignore_errors=True)

    def start(self, version, **env):
        run = run_windows(self.launchers[version], env={"PROBE_EXIT_CODE": "7", **env})
        self.assertEqual(run.code, 7, run)
        return run

    def start_until_cleaned_up(self, launcher, name="start", owed=True, env=None):
        """Starts a launcher whose application keeps running until the clean-up of old versions has
        said how it ended (when one is owed), then lets the application end. Returns the trace; the
        probe's report is in self.last_report."""
        trace = self.work / f"{name}.trace"
        trace.unlink(missing_ok=True)
        env = dict(e2e.WINE_ENV, PROBE_READ_STDIN="1", PROBE_EXIT_CODE="7", TORVEX_ONEFILE_TRACE=windows_path(trace),
                   **(env or {}))
        process = subprocess.Popen(e2e.start_command(launcher), env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, close_fds=False)
        self.addCleanup(process.kill)
        if owed:
            wait_for_text(trace, "old versions: clean-up ")
        output, _ = process.communicate(input=b"", timeout=120)
        self.assertEqual(process.returncode, 7, output)
        self.last_report = output.decode(errors="replace")
        return trace.read_text(errors="replace")

    def start_running(self, version, mark):
        """A launcher of this version that keeps running until the test lets it go (it ends by itself
        after 6 seconds)."""
        env = dict(e2e.WINE_ENV, PROBE_MARK=windows_path(mark), PROBE_SLEEP_MS="6000")
        process = subprocess.Popen(e2e.start_command(self.launchers[version]), env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, close_fds=False)
        self.addCleanup(process.kill)
        wait_for(mark)
        return process

    def listing(self):
        return sorted(p.name for p in self.shared.iterdir())

    def test_three_versions_in_turn_and_what_is_kept(self):
        # Beside the versions: a folder that looks like one but has no marker, another product's version,
        # and a link to a folder of the user's.
        run = run_windows(self.other, env={"PROBE_EXIT_CODE": "7"})
        self.assertEqual(run.code, 7, run)
        (self.shared / "9.9").mkdir(parents=True)
        (self.shared / "9.9" / "notes.txt").write_bytes(b"not a version of ours")
        (self.elsewhere / "mine").mkdir(parents=True)
        (self.elsewhere / "mine" / "photo.jpg").write_bytes(b"the user's")
        os.symlink(self.elsewhere / "mine", self.shared / "link-to-mine")

        first = self.start_running("1.0", self.work / "v1.mark")
        # A copy of version 1.0, marker and all, in a folder another account made.
        shutil.copytree(self.shared / "1.0", self.shared / "0.9")
        for path in [self.shared / "0.9", *(self.shared / "0.9").rglob("*")]:
            os.chown(path, NOBODY, NOBODY, follow_symlinks=False)
        steps = self.start_until_cleaned_up(self.launchers["2.0"], "v2")
        self.assertIn("old versions: kept 1.0: a launcher of it is running", steps)
        # What was running is still owed: the clean-up is not over for good.
        self.assertIn("old versions: clean-up left to a later start of this version", steps)
        self.assertIn("1.0", self.listing())
        first.wait(timeout=60)

        # A link among the siblings that leads to a version of this product (a copy of 2.0, marker and
        # all): removed as a link on Windows, kept under Wine; what it leads to is untouched either way.
        shutil.copytree(self.shared / "2.0", self.elsewhere / "copy-of-2.0")
        os.symlink(self.elsewhere / "copy-of-2.0", self.shared / "link-to-a-version")

        steps = self.start_until_cleaned_up(self.launchers["3.0"], "v3")
        self.assertIn("old versions: removed 1.0", steps)
        self.assertIn("old versions: removed 2.0", steps)
        self.assertIn("old versions: kept 9.9: it holds no marker of this product", steps)
        self.assertIn("old versions: kept 5.0: it holds no marker of this product", steps)
        self.assertIn("old versions: kept 0.9: another account made it", steps)
        self.assertIn("old versions: kept link-to-mine: a link to no version of this product", steps)
        self.assertIn("old versions: clean-up done", steps)
        left = self.listing()
        self.assertTrue(set(left) - {"link-to-a-version"} == {"0.9", "3.0", "5.0", "9.9", "link-to-mine"}, left)
        self.assertEqual((self.shared / "9.9" / "notes.txt").read_bytes(), b"not a version of ours")
        self.assertEqual((self.shared / "5.0" / "lib" / "data.txt").read_bytes(), b"other")
        self.assertEqual((self.shared / "0.9" / "lib" / "data.txt").read_bytes(), b"1.0")
        self.assertEqual((self.elsewhere / "mine" / "photo.jpg").read_bytes(), b"the user's")
        self.assertTrue((self.elsewhere / "copy-of-2.0" / "probe.exe").is_file(), "a link's destination was removed")
        self.assertTrue((self.elsewhere / "copy-of-2.0" / ".torvex-onefile-product").is_file())

        # The old version's launcher, started again, unpacks again whole and runs; it never takes the
        # newer version away.
        steps = self.start_until_cleaned_up(self.launchers["1.0"], "v1-again")
        self.assertIn("old versions: kept 3.0: a version no older than this one", steps)
        self.assertEqual(sorted(e2e.tree(self.shared / "1.0")), [".torvex-onefile-product", "lib/data.txt", "probe.exe"])
        self.assertEqual((self.shared / "1.0" / "lib" / "data.txt").read_bytes(), b"1.0")
        self.assertEqual(sorted(e2e.tree(self.shared / "3.0")), [".torvex-onefile-product", "lib/data.txt", "probe.exe"])

    def test_a_finished_clean_up_never_runs_again(self):
        self.start("1.0")
        shutil.copytree(self.shared / "1.0", self.elsewhere / "copy-of-1.0")
        self.start_until_cleaned_up(self.launchers["2.0"], "first")
        self.assertEqual(self.listing(), ["2.0"])
        # An older version of this product appears beside it (copied, marker and all); 2.0 starts again:
        # its clean-up is over, so it removes nothing.
        shutil.copytree(self.elsewhere / "copy-of-1.0", self.shared / "0.5")
        steps = self.start_until_cleaned_up(self.launchers["2.0"], "again", owed=False)
        self.assertEqual(self.listing(), ["0.5", "2.0"])
        self.assertNotIn("old versions:", steps)
        self.assertIn("unpacked: 0 entries written", steps)

    def test_a_target_someone_made_first_cleans_up_nothing(self):
        """A folder at the new version's place that this start did not create may be anyone's: the
        start unpacks there but marks nothing and removes nothing, then or later."""
        self.start("1.0")
        (self.shared / "2.0").mkdir()
        for name in ("first", "second"):
            steps = self.start_until_cleaned_up(self.launchers["2.0"], name, owed=False)
            self.assertNotIn("old versions:", steps)
        self.assertEqual(self.listing(), ["1.0", "2.0"])
        self.assertFalse((self.shared / "2.0" / ".torvex-onefile-product").exists())
        self.assertEqual(sorted(e2e.tree(self.shared / "1.0")), [".torvex-onefile-product", "lib/data.txt", "probe.exe"])

    def test_switching_back_and_forth_unpacks_the_older_version_once(self):
        for older, newer in (("1.0", "2.0"), ("1.9", "1.10")):
            with self.subTest(older=older, newer=newer):
                shutil.rmtree(self.shared, ignore_errors=True)
                self.start(older)
                steps = self.start_until_cleaned_up(self.launchers[newer], "to-newer")
                self.assertIn(f"old versions: removed {older}", steps)
                self.assertEqual(self.listing(), [newer])
                back = self.start_until_cleaned_up(self.launchers[older], "back-to-older")
                self.assertIn(f"old versions: kept {newer}: a version no older than this one", back)
                self.assertIn("old versions: clean-up done", back)
                for version in (newer, older, newer):
                    steps = self.start_until_cleaned_up(self.launchers[version], "switch", owed=False)
                    self.assertNotIn("old versions:", steps)
                    self.assertIn("unpacked: 0 entries written", steps)
                    self.assertEqual(sorted(self.listing()), sorted([older, newer]))

    def test_old_version_started_in_a_loop_while_new_ones_clean_up(self):
        """A start of the old version comes either before the clean-up's look (it is then starting or
        running, and kept) or after it (the folder is gone, or marked as cut short, and it repairs):
        never does an application start with files missing. Each start of 1.0 that unpacks it anew
        looks at 2.0 in turn and keeps it, the newer version."""
        versions = {}
        for version, count in (("1.0", 120), ("2.0", 40)):
            files = {f"lib/part{i:03}.bin": version.encode() * 7000 for i in range(count)}
            launcher = self.build(f"race-{version}", files=files, target=self.TEMPLATE, subsystem="console",
                                  extra=["--product", "OldVer", "--company", "Torvex Tests", "--version", version,
                                         "--remove-old-versions"])
            manifest = write_manifest(self.work / f"race-{version}-app", self.work / f"race-{version}.manifest")
            versions[version] = (launcher, manifest)
        self.assertEqual(run_windows(versions["1.0"][0]).code, 0)

        stop = threading.Event()
        old_runs = []

        def start_the_old_version_again_and_again():
            while not stop.is_set():
                old_runs.append(run_windows(versions["1.0"][0], env={"PROBE_VERIFY": versions["1.0"][1]}))

        loop = threading.Thread(target=start_the_old_version_again_and_again)
        loop.start()
        steps = []
        try:
            for _ in range(6):
                shutil.rmtree(self.shared / "2.0", ignore_errors=True)
                trace = self.start_until_cleaned_up(versions["2.0"][0], "race", env={"PROBE_VERIFY": versions["2.0"][1]})
                self.assertIn('"verify": "ok"', self.last_report)
                steps += [line for line in trace.splitlines() if "old versions: " in line]
        finally:
            stop.set()
            loop.join(timeout=120)
        self.assertGreater(len(old_runs), 3, "the old version was hardly started")
        for run in old_runs:
            self.assertEqual((run.code, run.report()["verify"]), (0, "ok"), run)
        self.assertTrue(any("removed 1.0" in step or "kept 1.0" in step for step in steps), steps)

    def build_version(self, name, version, files, block=None):
        extra = ["--product", "OldVer", "--company", "Torvex Tests", "--version", version, "--remove-old-versions"]
        return self.build(name, files=files, block=block, target=self.TEMPLATE, subsystem="console", extra=extra)

    def test_a_clean_up_cut_short_is_finished_by_the_next_start(self):
        """However the first start of 2.0 ends while it removes 1.0 (killed, or its application ended
        and the clean-up gave way at once), 1.0 stays marked as a removal under way and 2.0 as owing
        the clean-up; the next start of 2.0 finishes it, and the one after does nothing more."""
        count = 1500
        big = self.build_version("big-1.0", "1.0", {f"lib/part{i:04}.bin": b"x" * 100 for i in range(count)})
        for how in ("killed", "application ended"):
            with self.subTest(how):
                shutil.rmtree(self.shared, ignore_errors=True)
                self.assertEqual(run_windows(big, env={"PROBE_EXIT_CODE": "7"}).code, 7)
                lib = self.shared / "1.0" / "lib"
                trace = self.work / "cut.trace"
                trace.unlink(missing_ok=True)
                env = dict(e2e.WINE_ENV, PROBE_READ_STDIN="1", PROBE_EXIT_CODE="7",
                           TORVEX_ONEFILE_TRACE=windows_path(trace))
                process = subprocess.Popen(e2e.start_command(self.launchers["2.0"]), env=env,
                                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, close_fds=False)
                self.addCleanup(process.kill)
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and (not lib.is_dir() or len(os.listdir(lib)) > count - 100):
                    time.sleep(0.005)
                if how == "killed":
                    # Ended as abruptly as Windows ends a process: TerminateProcess, by its process id.
                    launcher_id = re.search(r" start \S+ process (\d+)$", trace.read_text(errors="replace"), re.M)[1]
                    kill = subprocess.run(["wine", "taskkill", "/F", "/PID", launcher_id], env=e2e.WINE_ENV,
                                          capture_output=True, text=True, errors="replace")
                    self.assertEqual(kill.returncode, 0, kill)
                    process.communicate(input=b"", timeout=120)  # the application outlives its launcher
                else:
                    process.communicate(input=b"", timeout=120)
                    self.assertEqual(process.returncode, 7)
                    steps = trace.read_text(errors="replace")
                    self.assertIn("old versions: stopped removing 1.0: the application ended", steps)
                    self.assertIn("old versions: clean-up left to a later start of this version", steps)
                    self.assertLess(steps.index("clean-up left to a later start"), steps.index("child exit code 7"))
                left = len(os.listdir(lib))
                self.assertTrue(0 < left < count - 50, f"{left} of {count} files left: the clean-up was not cut short")
                self.assertEqual((self.shared / "1.0" / ".torvex-onefile-product").read_bytes()[:8], b"TVXPRODR")
                self.assertEqual((self.shared / "2.0" / ".torvex-onefile-product").read_bytes()[:8], b"TVXPRODP")

                steps = self.start_until_cleaned_up(self.launchers["2.0"], "finish")
                self.assertIn("old versions: the clean-up of older versions is still owed", steps)
                self.assertIn("old versions: removed 1.0", steps)
                self.assertIn("old versions: clean-up done", steps)
                self.assertEqual(self.listing(), ["2.0"])
                self.assertEqual((self.shared / "2.0" / ".torvex-onefile-product").read_bytes()[:8], b"TVXPROD1")
                self.assertNotIn("old versions:", self.start_until_cleaned_up(self.launchers["2.0"], "after", owed=False))

    def test_a_refused_first_start_leaves_the_clean_up_to_the_next(self):
        self.start("1.0")
        kept = e2e.tree(self.shared / "1.0")
        app = self.app_dir("refused-2.0-app", {"lib/data.txt": b"2.0" * 5000})
        block = self.work / "refused-2.0.bin"
        torvex("pack", app, "--main", "probe.exe", "-o", block, "--quiet", "--level", "3")
        good = self.build_version("refused-2.0", "2.0", None, block=block)
        image = bytearray(good.read_bytes())
        payload = block.read_bytes()
        at = bytes(image).find(payload)
        self.assertGreater(at, 0)
        image[at + len(payload) // 2] ^= 0x55
        damaged = self.work / "refused-2.0-damaged.exe"
        damaged.write_bytes(bytes(image))
        run = run_windows(damaged)
        self.assertEqual(run.code, 2, run)
        # The payload is proven before anything is made: the refused start touched no old version and
        # made no folder of its own, so the first good start is the one that owes the clean-up.
        self.assertEqual(e2e.tree(self.shared / "1.0"), kept)
        self.assertFalse((self.shared / "2.0").exists())
        steps = self.start_until_cleaned_up(good, "after-refusal")
        self.assertIn("old versions: removed 1.0", steps)
        self.assertIn("old versions: clean-up done", steps)
        self.assertEqual(self.listing(), ["2.0"])

    def test_the_setting_in_list_and_the_templates_it_refuses(self):
        self.assertIn("old versions:    removed by the starts of a newer version",
                      torvex("list", self.launchers["1.0"]).stdout)
        app = self.app_dir("refused-app", {})
        for template, extra in [("{TEMP}\\App-{PID}", []), ("{CACHE_DIR}\\App\\{VERSION}\\{RANDOM}", []),
                                ("{CACHE_DIR}\\App\\{VERSION}", ["--remove-after-exit"]),
                                ("{CACHE_DIR}\\App", []), ("{CACHE_DIR}\\{VERSION}\\bin", [])]:
            with self.subTest(template=template):
                output = self.work / "refused.exe"
                result = torvex("build", "--app-dir", app, "--main", "probe.exe", "-o", output, "--target-template",
                                template, "--remove-old-versions", *extra, check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn("--remove-old-versions", result.stderr)
                self.assertFalse(output.exists())


class RunningVersionSpelledAnotherWay(LauncherTest):
    """A running version is kept however its launcher spelled its folder: Windows (and Wine) reach one
    folder through an 8.3 short name, through letters of another case outside ASCII, through a second
    drive letter (subst, a mapped drive), and a template may end in a separator. The launchers live in
    a folder of the prefix and unpack beside themselves ({PROGRAM_DIR}), so the spelling they were
    started with is the spelling of their target."""
    ROOT = "torvex-e2e-spellings"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = e2e.PREFIX / "drive_c" / cls.ROOT
        cls.built = {}
        for template in ("{PROGRAM_DIR}\\versions\\{VERSION}", "{PROGRAM_DIR}\\versions\\{VERSION}\\"):
            for version in ("1.0", "2.0"):
                cls.built[template, version] = cls.build(
                    f"spelled-{len(template)}-{version}", files={"lib/data.txt": version.encode() * 1000},
                    target=template, subsystem="console",
                    extra=["--product", "Spelled", "--company", "Torvex Tests", "--version", version,
                           "--remove-old-versions", "--accept-shared-target"])

    def setUp(self):
        shutil.rmtree(self.root, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.root, True)

    def place(self, folder, template):
        folder.mkdir(parents=True, exist_ok=True)
        for version in ("1.0", "2.0"):
            shutil.copyfile(self.built[template, version], folder / f"spelled-{version}.exe")

    def short_name(self, folder):
        """The 8.3 name Wine gives the folder, as `dir /x` shows it."""
        listing = subprocess.run(["wine", "cmd", "/c", "dir", "/x", "C:\\" + self.ROOT], env=e2e.WINE_ENV,
                                 capture_output=True, text=True, errors="replace").stdout
        for line in listing.splitlines():
            if line.rstrip().endswith(folder.name) and "<DIR>" in line:
                return line.split("<DIR>", 1)[1].split()[0]
        raise AssertionError(f"no short name for {folder.name} in:\n{listing}")

    def test_the_running_version_is_kept_whatever_the_spelling(self):
        plain = "{PROGRAM_DIR}\\versions\\{VERSION}"
        long_folder = self.root / "A Long Folder Name For Versions"
        accented = self.root / "Äpfel-Straße"
        lettered = self.root / "lettered"
        cases = [
            # (what differs, template, folder, how 1.0 is started, how 2.0 is started)
            ("8.3 short name", plain, long_folder, None, f"C:\\{self.ROOT}\\{long_folder.name}"),
            ("case outside ASCII", plain, accented, f"C:\\{self.ROOT}\\äPFEL-STRAßE",
             f"C:\\{self.ROOT}\\{accented.name}"),
            ("second drive letter", plain, lettered, "Y:", f"C:\\{self.ROOT}\\lettered"),
            ("template ending in a separator", plain + "\\", self.root / "trailing",
             f"C:\\{self.ROOT}\\trailing", f"C:\\{self.ROOT}\\trailing"),
        ]
        drive = e2e.PREFIX / "dosdevices" / "y:"
        for what, template, folder, first_as, second_as in cases:
            with self.subTest(what):
                shutil.rmtree(folder, ignore_errors=True)
                self.place(folder, template)
                if what == "8.3 short name":
                    first_as = f"C:\\{self.ROOT}\\{self.short_name(folder)}"
                if what == "second drive letter":
                    drive.unlink(missing_ok=True)
                    os.symlink(folder, drive)
                    self.addCleanup(drive.unlink, missing_ok=True)
                mark = self.work / "spelled.mark"
                mark.unlink(missing_ok=True)
                first_trace = self.work / "spelled-1.trace"
                first_trace.unlink(missing_ok=True)
                env = dict(e2e.WINE_ENV, PROBE_MARK=windows_path(mark), PROBE_SLEEP_MS="6000",
                           TORVEX_ONEFILE_TRACE=windows_path(first_trace))
                # Started from Linux, which keeps the spelling it is given; Wine's CreateProcessW (the
                # harness's ordinary start) expands a short name. A plain start, an ordinary one under Wine.
                first = subprocess.Popen(e2e.start_command(first_as + "\\spelled-1.0.exe", plain=True), env=env,
                                         stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, close_fds=False)
                self.addCleanup(first.kill)
                wait_for(mark)
                # The running 1.0 knows its folder by this spelling, not by the one 2.0 sees.
                self.assertIn(f"target {first_as}\\versions\\1.0", first_trace.read_text(errors="replace"))

                trace = self.work / "spelled-2.trace"
                trace.unlink(missing_ok=True)
                second = run_windows(second_as + "\\spelled-2.0.exe",
                                     env={"PROBE_EXIT_CODE": "7", "TORVEX_ONEFILE_TRACE": windows_path(trace)})
                self.assertEqual(second.code, 7, second)
                self.assertIn("old versions: kept 1.0: a launcher of it is running", trace.read_text(errors="replace"))
                kept = e2e.tree(folder / "versions" / "1.0")
                self.assertEqual(sorted(kept), [".torvex-onefile-product", "lib/data.txt", "probe.exe"])
                self.assertEqual(kept["lib/data.txt"], b"1.0" * 1000)
                self.assertEqual(first.wait(timeout=60), 0)


if __name__ == "__main__":
    main()
