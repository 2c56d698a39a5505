"""--remove-after-exit: a target new for every run is removed when the application has ended, and
nothing outside it is touched."""
import json
import os
import re
import shutil
import subprocess
import time

import e2e
from e2e import ConsoleSession, LauncherTest, TEMP_DIR, main, run_windows, torvex, wait_for, windows_path

TEMPLATE = "{TEMP}\\torvex-e2e-run-{PID}"


class RunScoped(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Left by an earlier run of these tests (process ids come round again).
        for stale in TEMP_DIR.glob("torvex-e2e-run-*"):
            shutil.rmtree(stale, ignore_errors=True)
        files = {"lib/data.bin": b"x" * 100000, "lib/deep/more.txt": b"more", "readonly.txt": b"read only"}
        cls.launcher = cls.build("run-scoped", files=files, target=TEMPLATE, extra=["--remove-after-exit"])

    def running_target(self, report):
        """The target of a running launcher, from its probe's report file."""
        for _ in range(500):
            try:
                pid = int(json.loads(report.read_text())["env"]["TORVEX_ONEFILE_PARENT"])
                return TEMP_DIR / f"torvex-e2e-run-{pid}"
            except (OSError, ValueError):
                time.sleep(0.02)
        raise AssertionError(f"{report} never held a report")

    def run_and_find_target(self, env):
        run = run_windows(self.launcher, env=env)
        target = TEMP_DIR / f"torvex-e2e-run-{int(run.report()['env']['TORVEX_ONEFILE_PARENT'])}"
        return run, target

    def test_nothing_is_left_after_a_normal_end_or_an_error(self):
        for code in ("0", "0xC0000135"):
            with self.subTest(exit_code=code):
                run, target = self.run_and_find_target({"PROBE_EXIT_CODE": code})
                self.assertEqual(run.code, int(code, 0) & 0xFF, run)
                self.assertTrue(run.report()["module"].endswith(f"\\Temp\\{target.name}\\probe.exe"), run)
                self.assertFalse(target.exists(), f"{target} was left behind")

    def test_nothing_is_left_after_ctrl_c(self):
        mark = self.work / "ctrl-c.mark"
        mark.unlink(missing_ok=True)
        report = self.work / "ctrl-c.json"
        report.unlink(missing_ok=True)
        session = ConsoleSession(self.launcher, {"PROBE_MARK": windows_path(mark), "PROBE_REPORT": windows_path(report),
                                                 "PROBE_CTRL_C_EXIT_MS": "500", "PROBE_EXIT_CODE": "130"})
        self.addCleanup(session.close)
        wait_for(mark)
        target = self.running_target(report)
        self.assertTrue((target / "lib" / "data.bin").exists())
        session.press_ctrl_c()
        self.assertIsNotNone(session.wait(timeout=30), "the launcher did not end")
        self.assertEqual(session.exit_code, 130)
        self.assertFalse(target.exists(), f"{target} was left behind")

    def test_ctrl_c_at_any_moment_leaves_nothing(self):
        """Ctrl+C while unpacking, while the application runs, and as it ends (when the main thread
        may already be removing): whatever the moment, the removal completes before the launcher ends.
        The application has no handler of its own, so the event ends it."""
        import random
        rng = random.Random(20261216)
        app = self.app_dir("ctrl-c-app", {"lib/big.bin": rng.randbytes(40 << 20), "lib/small.txt": b"small"})
        launcher = self.build("ctrl-c-any", app=app, target="{TEMP}\\torvex-e2e-ctrl-c\\{PID}",
                              extra=["--remove-after-exit", "--level", "1"])
        parent = TEMP_DIR / "torvex-e2e-ctrl-c"
        shutil.rmtree(parent, ignore_errors=True)
        delays = [0.3, 0.5, 0.7, 0.9, 1.1, 1.3, 1.5, 1.7, 1.9, 2.1, 2.3, 2.5, 2.7, 2.9, 3.1, 3.3, 3.5, 3.7, 3.9, 4.1]
        trace = self.work / "ctrl-c-any.trace"
        for run, delay in enumerate(delays):
            with self.subTest(run=run, delay=delay):
                trace.unlink(missing_ok=True)
                session = ConsoleSession(launcher, {"PROBE_SLEEP_MS": str(rng.choice([200, 600, 1500])),
                                                    "TORVEX_ONEFILE_TRACE": windows_path(trace)})
                self.addCleanup(session.close)
                session.pump(delay)
                if session.wait(timeout=0.01) is None:
                    session.press_ctrl_c()
                    if session.wait(timeout=20) is None:
                        self.end_hung_application(session, trace)
                left = sorted(str(p.relative_to(parent)) for p in parent.rglob("*")) if parent.exists() else []
                self.assertEqual(left, [], "left behind")
                self.assertFalse(parent.exists(), "the folder this start created above its target stayed")

    def end_hung_application(self, session, trace):
        """Under Wine, a console program that gets Ctrl+C in the moment it is starting can fail to end
        as far as Windows' calls can tell (seen twice in about 250 such starts: the probe once
        stayed asleep, once its Unix process was already a zombie whose handle Wine's server never
        signalled). Ctrl+C is the application's, so the launcher rightly goes on waiting for it; a user
        would end the application. The test does that (`taskkill /F`): the launcher must then remove
        its target and end. A launcher that hangs while its application is not running fails here."""
        steps = trace.read_text(errors="replace") if trace.exists() else "(no trace)"
        child = re.search(r"child started, process (\d+)", steps)
        self.assertIsNotNone(child, f"the launcher did not end, and it had started no application:\n{steps}")
        ended = subprocess.run(["wine", "taskkill", "/F", "/PID", child.group(1)], env=e2e.WINE_ENV,
                               capture_output=True, text=True)
        self.assertEqual(ended.returncode, 0, f"the launcher did not end, and its application was not running:\n"
                                              f"{ended.stdout}{ended.stderr}\n{steps}")
        print(f"the application (process {child.group(1)}) hung after Ctrl+C at its start; ended it", flush=True)
        self.assertIsNotNone(session.wait(timeout=30), f"the launcher did not end after its application did:\n{steps}")

    def test_a_link_inside_the_target_is_removed_not_followed(self):
        outside = self.work / "outside"
        outside.mkdir(exist_ok=True)
        (outside / "precious.txt").write_bytes(b"keep me")
        report = self.work / "link.json"
        report.unlink(missing_ok=True)
        mark = self.work / "link.mark"
        mark.unlink(missing_ok=True)
        session = ConsoleSession(self.launcher, {"PROBE_MARK": windows_path(mark), "PROBE_REPORT": windows_path(report),
                                                 "PROBE_SLEEP_MS": "1500"})
        self.addCleanup(session.close)
        wait_for(mark)
        target = self.running_target(report)
        # Wine shows a Linux link to a directory as a directory reparse point, as Windows shows a junction.
        os.symlink(outside, target / "lib" / "junction")
        self.assertIsNotNone(session.wait(timeout=30), "the launcher did not end")
        time.sleep(0.2)
        self.assertEqual((outside / "precious.txt").read_bytes(), b"keep me")
        # Everything of ours is gone. Windows removes a junction itself with RemoveDirectoryW; Wine
        # cannot remove a Unix link that way (it tries the directory it points to, which is not
        # empty here), so under Wine the link, and the directories holding it, stay.
        left = sorted(str(p.relative_to(target)) for p in target.rglob("*")) if target.exists() else []
        self.assertIn(left, ([], ["lib", "lib/junction"]))

    def test_a_nested_template_leaves_none_of_its_folders(self):
        launcher = self.build("nested", files={"bin/lib/x.txt": b"x"}, target="{TEMP}\\torvex-e2e-nested\\{RANDOM}\\bin",
                              extra=["--remove-after-exit"])
        parent = TEMP_DIR / "torvex-e2e-nested"
        shutil.rmtree(parent, ignore_errors=True)
        run = run_windows(launcher, env={"PROBE_EXIT_CODE": "9"})
        self.assertEqual(run.code, 9, run)
        self.assertIn("\\torvex-e2e-nested\\", run.report()["module"])
        self.assertFalse(parent.exists(), f"{parent} was left behind: {list(parent.rglob('*'))}")

    def test_refused_at_build_time_without_a_run_unique_target(self):
        result = torvex("build", "--app-dir", self.app_dir("refused", {}), "--main", "probe.exe", "-o",
                        self.work / "refused.exe", "--remove-after-exit", check=False)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertIn("--remove-after-exit needs a target template that is new for every run", result.stderr)
        self.assertFalse((self.work / "refused.exe").exists())


class HostileTemplates(LauncherTest):
    """A run-scoped launcher removes only what its own start created: templates that climb out of their
    run-unique part, name a folder that was there before, or reach it through a link, remove nothing
    of the user's, and the application still runs with its exit code. Each launcher is built with
    --unchecked, as a careless or hostile build would be. Wine takes the temporary folder from the
    prefix's registry, not from TEMP, so the user's files stand in the test prefix's own temporary
    folder and profile, under names of the test's own."""

    FILES = {"lib/data.txt": b"the application's own"}
    TAG = "torvex-e2e-hostile-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.temp = TEMP_DIR
        cls.profile = TEMP_DIR.parent
        cls.downloads = cls.work / "downloads"
        cls.elsewhere = cls.work / "elsewhere"
        cls.app = cls.app_dir("app", cls.FILES)

    def clear(self):
        for place in (self.temp, self.profile, self.downloads):
            for stale in place.glob(self.TAG + "*"):
                if stale.is_symlink() or stale.is_file():
                    stale.unlink()
                else:
                    shutil.rmtree(stale)
            # What a launcher whose target is one of these folders unpacked there.
            (place / "probe.exe").unlink(missing_ok=True)
            (place / "lib" / "data.txt").unlink(missing_ok=True)
            if (place / "lib").is_dir() and not any((place / "lib").iterdir()):
                (place / "lib").rmdir()
        shutil.rmtree(self.elsewhere, ignore_errors=True)
        shutil.rmtree(self.downloads, ignore_errors=True)

    def setUp(self):
        self.clear()
        self.addCleanup(self.clear)
        t = self.TAG
        precious = {
            self.profile / f"{t}profile.txt": b"beside the temporary folder",
            self.temp / f"{t}notes.txt": b"another program's temporary file",
            self.temp / f"{t}existing" / "report.txt": b"a folder that was there first",
            self.temp / f"{t}EXISTING-upper" / "keep.txt": b"spelled in other letters",
            self.downloads / "thesis.pdf": b"beside the launcher",
            self.work / "above-the-launcher.txt": b"one folder above the launcher",
            self.elsewhere / "photo.jpg": b"reached only through a link",
        }
        for path, content in precious.items():
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
        (self.elsewhere / "empty").mkdir()
        os.symlink(self.elsewhere, self.temp / f"{t}link-to-elsewhere")
        self.precious = precious

    def assert_nothing_of_the_users_is_gone(self, launcher):
        for path, content in self.precious.items():
            self.assertTrue(path.is_file(), f"{path} is gone")
            self.assertEqual(path.read_bytes(), content, path)
        self.assertTrue((self.elsewhere / "empty").is_dir(), "an empty folder reached through a link is gone")
        self.assertTrue((self.temp / f"{self.TAG}link-to-elsewhere").is_symlink(), "the user's link is gone")
        self.assertTrue(launcher.is_file(), "the launcher itself is gone")

    def build_hostile(self, name, template):
        # Some templates lead beside the launcher, into the checkout; a checkout below /tmp lies in a
        # folder everyone may change, which the launcher refuses unless the build accepts it. What is
        # tested here is what a run removes, so these builds accept it wherever the checkout is.
        output = self.downloads / f"{name}.exe"
        torvex("build", "-o", output, "--quiet", "--level", "1", "--subsystem", "console", "--app-dir", self.app,
               "--main", "probe.exe", "--target-template", template, "--remove-after-exit", "--unchecked",
               "--accept-shared-target")
        return output

    def env(self):
        return {"PROBE_EXIT_CODE": "7"}

    def test_hostile_templates_remove_nothing_that_was_there(self):
        t = self.TAG
        cases = [
            # (template, started in the downloads folder, the exit code it must end with)
            ("{TEMP}\\{PID}\\..", False, 7),
            ("{TEMP}/{PID}/..", False, 7),
            ("{TEMP}\\\\{PID}\\\\..\\\\", False, 7),
            ("{TEMP}\\{PID}\\.. ", False, 7),
            ("{TEMP}\\{PID}\\..\\.", False, 7),
            ("{TEMP}\\{PID}\\...", False, 7),
            # Two levels up from the launcher rather than from the temporary folder: above that folder
            # lies the prefix's profile, whose links lead into the home of whoever runs the tests.
            ("{PROGRAM_DIR}\\{PID}\\..\\..", False, 7),
            # A folder that is there, whatever value is drawn: a run never shares it (code 2, below).
            (f"{{TEMP}}\\{{RANDOM}}\\..\\{t}existing", False, 2),
            (f"{{TEMP}}\\{{TIME_US}}\\..\\{t}existing-UPPER", False, 2),
            ("{PROGRAM_DIR}\\{TIME_US}\\..", False, 2),
            ("{PROGRAM_DIR}", False, 7),
            ("{TEMP}", False, 7),
            (f"{{TEMP}}\\{t}existing", False, 7),
            (f"{{TEMP}}\\{t}link-to-elsewhere", False, 7),
            (f"{{TEMP}}\\{t}link-to-elsewhere\\{{PID}}\\..", False, 7),
            (f"{{TEMP}}\\{{PID}}\\..\\{t}link-to-elsewhere\\empty", False, 7),
            ("\\\\?\\{TEMP}\\{PID}\\..", False, None),
            ("{PID}\\..", True, 7),
            ("{PROGRAM}", False, 2),
        ]
        for index, (template, in_downloads, code) in enumerate(cases):
            with self.subTest(template=template):
                self.setUp()
                launcher = self.build_hostile(f"hostile-{index}", template)
                run = run_windows(launcher, env=self.env(), cwd=self.downloads if in_downloads else None)
                if code is not None:
                    self.assertEqual(run.code, code, run)
                if code == 2 and ("{RANDOM}" in template or "{TIME_US}" in template):
                    self.assertIn("Error, couldn't make a new run directory:", run.stderr)
                self.assert_nothing_of_the_users_is_gone(launcher)

    def test_a_template_that_climbs_into_a_new_folder_removes_only_that(self):
        launcher = self.build_hostile("climb-new", f"{{TEMP}}\\{{PID}}\\..\\{self.TAG}fresh-{{PID}}")
        run = run_windows(launcher, env=self.env())
        self.assertEqual(run.code, 7, run)
        self.assertIn(f"\\{self.TAG}fresh-", run.report()["module"])
        self.assertEqual(list(self.temp.glob(f"{self.TAG}fresh-*")), [])
        self.assert_nothing_of_the_users_is_gone(launcher)

    def start_and_wait_for_the_application(self, launcher, name, sleep_ms):
        """Starts the launcher; returns its process and target once the application runs."""
        mark = self.work / f"{name}.mark"
        report = self.work / f"{name}.json"
        mark.unlink(missing_ok=True)
        report.unlink(missing_ok=True)
        env = dict(e2e.WINE_ENV)
        env.update(self.env())
        env.update({"PROBE_MARK": windows_path(mark), "PROBE_SLEEP_MS": sleep_ms, "PROBE_REPORT": windows_path(report)})
        process = subprocess.Popen(e2e.start_command(launcher), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(process.kill)
        wait_for(mark)
        for _ in range(500):
            try:
                module = json.loads(report.read_text())["module"]
                drive, _, rest = module.rpartition("\\")[0].partition(":\\")
                self.assertEqual(drive, "C")
                return process, e2e.PREFIX / "drive_c" / rest.replace("\\", "/")
            except (OSError, ValueError, KeyError):
                time.sleep(0.02)
        raise AssertionError(f"{report} never held a report")

    def test_links_and_swaps_inside_a_run_lead_nowhere(self):
        """What the application (or anything else) does to its folder while it runs: links to the
        user's files and folders inside it, and the folder itself swapped for a link. Windows removes
        a link itself; Wine deletes what a link leads to even when asked for the link, so there the
        launcher leaves the link in place."""
        for swap in (False, True):
            with self.subTest(folder_swapped_for_a_link=swap):
                self.setUp()
                launcher = self.build_hostile("inside", f"{{TEMP}}\\{self.TAG}run-{{PID}}")
                process, target = self.start_and_wait_for_the_application(launcher, "inside", "3000")
                if swap:
                    os.rename(target, self.temp / f"{self.TAG}moved-away")
                    os.symlink(self.elsewhere, target)
                else:
                    # A hard link to a read-only file of the user's: the link goes, and the file keeps
                    # its content and stays read-only under its own name.
                    own = self.elsewhere / "read-only.txt"
                    own.write_bytes(b"read-only, the user's")
                    own.chmod(0o444)
                    os.link(own, target / "lib" / "hard-link")
                    os.symlink(self.profile / f"{self.TAG}profile.txt", target / "lib" / "file-link")
                    os.symlink(self.elsewhere / "empty", target / "lib" / "empty-link")
                    os.symlink(self.elsewhere, target / "folder-link")
                self.assertEqual(process.wait(timeout=60), 7)
                self.assert_nothing_of_the_users_is_gone(launcher)
                if not swap:
                    left = sorted(str(p.relative_to(target)) for p in target.rglob("*")) if target.exists() else []
                    # Only links (Wine) or nothing (Windows) may stay; every file of ours is gone.
                    self.assertTrue(all((target / p).is_symlink() or (target / p).is_dir() for p in left), left)
                    self.assertNotIn("probe.exe", left)
                    self.assertNotIn("lib/data.txt", left)
                    self.assertNotIn("lib/hard-link", left)
                    self.assertEqual(own.read_bytes(), b"read-only, the user's")
                    self.assertEqual(own.stat().st_mode & 0o222, 0, "the user's file was made writable")

    def test_a_second_launcher_in_a_shared_parent_keeps_its_folder(self):
        """{TEMP}\\MyApp\\{RANDOM}: the first start creates MyApp, a second one puts its own folder in
        it; the first to end must not take the second's folder with it."""
        launcher = self.build_hostile("shared", f"{{TEMP}}\\{self.TAG}shared\\{{RANDOM}}")
        shared = self.temp / f"{self.TAG}shared"
        first, first_target = self.start_and_wait_for_the_application(launcher, "first", "1500")
        second, second_target = self.start_and_wait_for_the_application(launcher, "second", "6000")
        self.assertEqual(first.wait(timeout=60), 7)
        self.assertFalse(first_target.exists())
        self.assertEqual(list(shared.iterdir()), [second_target])
        self.assertTrue((second_target / "lib" / "data.txt").is_file(), "the second start's files are gone")
        self.assertEqual(second.wait(timeout=60), 7)
        # The second start did not create the shared folder: it removes its own and leaves that.
        self.assertEqual(list(shared.iterdir()), [])
        self.assert_nothing_of_the_users_is_gone(launcher)

    def test_the_tool_refuses_dot_parts_before_packing(self):
        cases = [
            ("{TEMP}\\{PID}\\..", False),
            ("{TEMP}/{PID}/..", False),
            ("{TEMP}\\{PID}\\.\\x", False),
            ("{TEMP}\\{PID}\\\\..\\\\", False),
            ("{TEMP}\\{PID}\\.. ", False),
            ("{TEMP}\\{PID}\\. .", False),
            ("{TEMP}\\{PID}\\...", False),
            ("{TEMP}\\MyApp-{PID}", True),
            ("{TEMP}\\MyApp\\{RANDOM}", True),
            ("{TEMP}\\.MyApp\\{RANDOM}..x", True),
            ("{TEMP}\\{PID}.d", True),
        ]
        for template, accepted in cases:
            with self.subTest(template=template):
                output = self.downloads / "refused.exe"
                output.unlink(missing_ok=True)
                result = torvex("build", "--app-dir", self.app, "--main", "probe.exe", "-o", output, "--quiet",
                                "--level", "1", "--target-template", template, "--product", "..",
                                "--remove-after-exit", check=False)
                if accepted:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertIn("'.' or '..' part", result.stderr)
                    self.assertFalse(output.exists())
                    self.assertFalse(output.with_name("refused.exe.partial").exists())


if __name__ == "__main__":
    main()
