"""--remove-after-exit: a target new for every run is removed when the application has ended, and
nothing outside it is touched."""
import json
import os
import shutil
import time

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
                                                 "PROBE_IGNORE_CTRL_C": "1", "PROBE_SLEEP_MS": "60000"})
        self.addCleanup(session.close)
        wait_for(mark)
        target = self.running_target(report)
        self.assertTrue((target / "lib" / "data.bin").exists())
        session.press_ctrl_c()
        self.assertIsNotNone(session.wait(timeout=30), "the launcher did not end")
        self.assertFalse(target.exists(), f"{target} was left behind")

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

    def test_refused_at_build_time_without_a_run_unique_target(self):
        result = torvex("build", "--app-dir", self.app_dir("refused", {}), "--main", "probe.exe", "-o",
                        self.work / "refused.exe", "--remove-after-exit", check=False)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertIn("--remove-after-exit needs a target template that is new for every run", result.stderr)
        self.assertFalse((self.work / "refused.exe").exists())


if __name__ == "__main__":
    main()
