"""--remove-old-versions: the first start of a new version removes the other versions of the same
product beside it, and nothing else: no folder without the product's marker, no other product's, none
a running launcher uses, never what a link leads to."""
import os
import shutil
import subprocess
import threading

import e2e
from e2e import LauncherTest, main, run_windows, torvex, wait_for, windows_path
from test_faults import write_manifest


class OldVersions(LauncherTest):
    TEMPLATE = "{CACHE_DIR}\\torvex-e2e\\OldVersions\\shared\\{VERSION}"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.shared = e2e.LOCAL_APPDATA / "torvex-e2e" / "OldVersions" / "shared"
        cls.elsewhere = cls.work / "elsewhere"
        cls.launchers = {}
        for version in ("1.0", "2.0", "3.0"):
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
        trace = self.work / "v2.trace"
        trace.unlink(missing_ok=True)
        self.start("2.0", TORVEX_ONEFILE_TRACE=windows_path(trace))
        self.assertIn("old versions: kept 1.0: a launcher of it is running", trace.read_text())
        self.assertIn("1.0", self.listing())
        first.wait(timeout=60)

        # A link among the siblings that leads to a version of this product (a copy of 2.0, marker and
        # all): removed as a link on Windows, kept under Wine; what it leads to is untouched either way.
        shutil.copytree(self.shared / "2.0", self.elsewhere / "copy-of-2.0")
        os.symlink(self.elsewhere / "copy-of-2.0", self.shared / "link-to-a-version")

        trace = self.work / "v3.trace"
        trace.unlink(missing_ok=True)
        self.start("3.0", TORVEX_ONEFILE_TRACE=windows_path(trace))
        steps = trace.read_text()
        self.assertIn("old versions: removed 1.0", steps)
        self.assertIn("old versions: removed 2.0", steps)
        self.assertIn("old versions: kept 9.9: it holds no marker of this product", steps)
        self.assertIn("old versions: kept 5.0: it holds no marker of this product", steps)
        self.assertIn("old versions: kept link-to-mine: a link to no version of this product", steps)
        left = self.listing()
        self.assertTrue(set(left) - {"link-to-a-version"} == {"3.0", "5.0", "9.9", "link-to-mine"}, left)
        self.assertEqual((self.shared / "9.9" / "notes.txt").read_bytes(), b"not a version of ours")
        self.assertEqual((self.shared / "5.0" / "lib" / "data.txt").read_bytes(), b"other")
        self.assertEqual((self.elsewhere / "mine" / "photo.jpg").read_bytes(), b"the user's")
        self.assertTrue((self.elsewhere / "copy-of-2.0" / "probe.exe").is_file(), "a link's destination was removed")
        self.assertTrue((self.elsewhere / "copy-of-2.0" / ".torvex-onefile-product").is_file())

        # The old version's launcher, started again, unpacks again whole and runs; being the first start
        # of 1.0 now, it removes the other version of the product in turn.
        self.start("1.0")
        self.assertEqual(sorted(e2e.tree(self.shared / "1.0")), [".torvex-onefile-product", "lib/data.txt", "probe.exe"])
        self.assertEqual((self.shared / "1.0" / "lib" / "data.txt").read_bytes(), b"1.0")
        self.assertNotIn("3.0", self.listing())

    def test_a_start_whose_target_was_there_removes_nothing(self):
        self.start("1.0")
        self.start("2.0")
        self.assertEqual(self.listing(), ["2.0"])
        # An older version of this product appears beside it (copied, marker and all); 2.0 starts again:
        # its target was there, so it is not the first start of 2.0 and removes nothing.
        shutil.copytree(self.shared / "2.0", self.shared / "0.5")
        trace = self.work / "again.trace"
        trace.unlink(missing_ok=True)
        self.start("2.0", TORVEX_ONEFILE_TRACE=windows_path(trace))
        self.assertEqual(self.listing(), ["0.5", "2.0"])
        steps = trace.read_text()
        self.assertNotIn("old versions:", steps)
        self.assertIn("unpacked: 0 entries written", steps)

    def test_old_version_started_in_a_loop_while_new_ones_clean_up(self):
        """A start of the old version comes either before the clean-up's look (it is then starting or
        running, and kept) or after it (the folder is gone, or marked as cut short, and it repairs):
        never does an application start with files missing. Each first start of 1.0 removes 2.0 in
        turn, so the two clean each other up while both keep starting."""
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
                trace = self.work / "race.trace"
                trace.unlink(missing_ok=True)
                run = run_windows(versions["2.0"][0], env={"PROBE_VERIFY": versions["2.0"][1],
                                                           "TORVEX_ONEFILE_TRACE": windows_path(trace)})
                self.assertEqual((run.code, run.report()["verify"]), (0, "ok"), run)
                steps += [line for line in trace.read_text(errors="replace").splitlines() if "old versions: " in line]
        finally:
            stop.set()
            loop.join(timeout=120)
        self.assertGreater(len(old_runs), 3, "the old version was hardly started")
        for run in old_runs:
            self.assertEqual((run.code, run.report()["verify"]), (0, "ok"), run)
        self.assertTrue(any("removed 1.0" in step or "kept 1.0" in step for step in steps), steps)

    def test_the_setting_in_list_and_the_templates_it_refuses(self):
        self.assertIn("old versions:    removed by the first start of a new version",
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
