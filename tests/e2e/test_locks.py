"""Brief locks, as on-access scanners take them: a file of the cache held without sharing for a moment
is waited for; one held past the start's budget ends the start with the open-failure message. The
locks come from tests/locker, a Windows program that opens the file without sharing (Wine has no
scanner of its own, but enforces share modes as Windows does)."""
import os
import re
import shutil
import subprocess
import time

import e2e
from e2e import (ConsoleSession, LauncherTest, WIN_BUILD, main, png_rgba, run_windows, wait_for, windows_path)

BUDGET_S = 15  # the launcher's lock_budget_ms
LOCKER = WIN_BUILD / "locker.exe"


class BriefLocks(LauncherTest):
    FILES = {"lib/data.bin": os.urandom(1 << 20), "lib/zz-later.bin": os.urandom(24 << 20)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.launcher = cls.build("locks", files=cls.FILES, extra=["--level", "1"])
        cls.target = cls.cache("locks")
        image = cls.work / "splash.png"
        image.write_bytes(png_rgba(64, 32, lambda x, y: (200, 90, 40, 255)))
        cls.splash_launcher = cls.build("locks-splash", files=cls.FILES, extra=["--level", "1", "--splash", image])

    def lock(self, path, hold_ms, when_it_appears=False):
        """Starts the locker on path; returns once it holds the file (or, for a file yet to appear, at once)."""
        ready = self.work / f"locked-{time.monotonic_ns()}.mark"
        args = [windows_path(path), str(hold_ms)] + (["appears"] if when_it_appears else [])
        env = dict(e2e.WINE_ENV, LOCKER_READY=windows_path(ready))
        locker = subprocess.Popen(["wine", str(LOCKER), *args], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, close_fds=False)
        self.addCleanup(locker.kill)
        if not when_it_appears:
            wait_for(ready)
        return locker, ready

    def first_start(self):
        run = run_windows(self.launcher, env={"PROBE_EXIT_CODE": "7"})
        self.assertEqual(run.code, 7, run)

    def traced_run(self, launcher, env=None):
        trace = self.work / f"trace-{time.monotonic_ns()}.txt"
        run = run_windows(launcher, env={"PROBE_EXIT_CODE": "7", "TORVEX_ONEFILE_TRACE": windows_path(trace),
                                         **(env or {})})
        return run, trace.read_text(errors="replace") if trace.exists() else ""

    def test_a_file_being_repaired_is_waited_for(self):
        self.first_start()
        data = self.target / "lib" / "data.bin"
        data.write_bytes(b"\0" * len(self.FILES["lib/data.bin"]))
        locker, _ = self.lock(data, 2000)
        run, trace = self.traced_run(self.launcher)
        self.assertEqual(run.code, 7, run)
        self.assertEqual(data.read_bytes(), self.FILES["lib/data.bin"])
        self.assertIn("locked: reading", trace)
        self.assertIn("write (changed)", trace)
        self.assertEqual(locker.wait(timeout=30), 0)

    def test_the_main_program_is_waited_for_at_the_moment_it_starts(self):
        # The locker takes the program as soon as the launcher has written it and let go, as a scanner
        # does with a fresh executable; the launcher meets the lock when it starts the program.
        for launcher, name in ((self.launcher, "locks"), (self.splash_launcher, "locks-splash")):
            with self.subTest(splash=launcher is self.splash_launcher):
                target = self.cache(name)
                shutil.rmtree(target, ignore_errors=True)
                locker, ready = self.lock(target / "probe.exe", 1500, when_it_appears=True)
                pinger = None
                if launcher is self.splash_launcher:
                    # While the launcher waits, its splash stays up and answers whoever sends it a message.
                    pinger = subprocess.Popen(["wine", str(WIN_BUILD / "pinger.exe")], env=dict(e2e.WINE_ENV),
                                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                              close_fds=False)
                    self.addCleanup(pinger.kill)
                run, trace = self.traced_run(launcher)
                self.assertEqual(run.code, 7, run)
                if pinger is not None:
                    pings = pinger.communicate(timeout=60)[0]
                    answered = [line for line in pings.splitlines() if line.startswith("ping ")]
                    self.assertGreaterEqual(len(answered), 5, pings)
                    self.assertTrue(all("answered=1" in line for line in answered), pings)
                self.assertTrue(ready.exists(), "the locker never held the program")
                self.assertIn("locked: starting", trace)
                self.assertEqual(locker.wait(timeout=30), 0)

    def test_a_lock_longer_than_the_budget_ends_the_start_with_the_message(self):
        self.first_start()
        data = self.target / "lib" / "data.bin"
        damaged = b"\1" * len(self.FILES["lib/data.bin"])
        data.write_bytes(damaged)
        self.lock(data, (BUDGET_S + 6) * 1000)
        run, trace = self.traced_run(self.launcher)
        self.assertEqual(run.code, 2, run)
        self.assertEqual(run.stderr, f"Error, failed to open '{self.windows_target()}\\lib\\data.bin' for writing. "
                                     "Another program holds it.\n")
        # The whole budget was waited, and not much more (Wine's own start included).
        self.assertGreater(run.seconds, BUDGET_S - 0.5)
        self.assertLess(run.seconds, BUDGET_S + 1.5)
        self.assertIn("outlasted", trace)
        waits = [int(m) for m in re.findall(r"waiting (\d+) ms", trace)]
        self.assertEqual(waits[:3], [10, 20, 40], "the waits grow from short ones")
        self.assertLessEqual(max(waits), 500)
        self.assertEqual(data.read_bytes(), damaged, "a file was written though it could not be checked")

    def windows_target(self):
        return "C:\\users\\" + e2e.USER + "\\AppData\\Local\\torvex-e2e\\BriefLocks\\locks"

    def test_ctrl_c_still_ends_the_launcher_at_once_while_it_waits(self):
        self.first_start()
        data = self.target / "lib" / "data.bin"
        data.write_bytes(b"\2" * len(self.FILES["lib/data.bin"]))
        self.lock(data, 12000)
        trace = self.work / "ctrl-c-trace.txt"
        session = ConsoleSession(self.launcher, {"TORVEX_ONEFILE_TRACE": windows_path(trace)})
        self.addCleanup(session.close)
        for _ in range(500):
            if trace.exists() and "locked: reading" in trace.read_text(errors="replace"):
                break
            time.sleep(0.02)
        else:
            self.fail("the launcher never waited for the lock")
        session.press_ctrl_c()
        seconds = session.wait(timeout=10)
        self.assertIsNotNone(seconds, "the launcher did not end")
        self.assertLess(seconds, 1.5)


if __name__ == "__main__":
    main()
