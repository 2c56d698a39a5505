"""Console control events on a pseudo-terminal: the child gets five seconds, then goes down with it."""
import os
import time
from pathlib import Path

from e2e import ConsoleSession, LauncherTest, main, png_rgba, wait_for, windows_path


class ConsoleEvents(LauncherTest):
    """With the windowed launcher, which Wine lets handle console events when it runs on a terminal."""
    subsystem = "windows"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.launcher = cls.build("console", subsystem=cls.subsystem)

    def start(self, name, env, exe=None):
        mark = self.work / f"{name}.mark"
        for stale in (mark, Path(str(mark) + ".done")):
            if stale.exists():
                stale.unlink()
        session = ConsoleSession(exe or self.launcher, {"PROBE_MARK": windows_path(mark), **env})
        self.addCleanup(session.close)
        return session, mark

    def test_child_that_ends_by_itself_within_five_seconds_is_not_terminated(self):
        session, mark = self.start("ends", {"PROBE_CTRL_C_EXIT_MS": "1500", "PROBE_EXIT_CODE": "7"})
        wait_for(mark)
        session.press_ctrl_c()
        seconds = session.wait(timeout=20)
        self.assertIsNotNone(seconds, "the launcher did not end")
        self.assertTrue(Path(str(mark) + ".done").exists(), "the child was terminated instead of ending by itself")
        self.assertGreater(seconds, 1.2)
        self.assertLess(seconds, 4.5)

    def test_child_that_ignores_the_event_is_terminated_after_five_seconds(self):
        session, mark = self.start("ignores", {"PROBE_IGNORE_CTRL_C": "1", "PROBE_SLEEP_MS": "60000"})
        wait_for(mark)
        session.press_ctrl_c()
        seconds = session.wait(timeout=30)
        self.assertIsNotNone(seconds, "the launcher did not end")
        self.assertGreater(seconds, 4.8)
        self.assertLess(seconds, 9)

    def test_ctrl_c_during_unpacking_ends_the_launcher_without_a_child(self):
        big = os.urandom(1 << 20) * 300  # 300 MiB that takes a while to write
        app = self.app_dir("bigapp", {})
        with open(app / "zz-big.bin", "wb") as out:
            out.write(big)
        launcher = self.build("big", app=app, subsystem=self.subsystem)
        target = self.cache("big")
        session, mark = self.start("unpacking", {}, exe=launcher)
        wait_for(target / "zz-big.bin", timeout=60)
        session.press_ctrl_c()
        seconds = session.wait(timeout=30)
        self.assertIsNotNone(seconds, "the launcher did not end")
        self.assertLess(seconds, 3)
        time.sleep(0.5)
        self.assertFalse(mark.exists(), "a child was started after the interruption")
        self.assertLess((target / "zz-big.bin").stat().st_size, len(big), "unpacking was not interrupted")

    def test_ctrl_c_with_the_splash_up_gives_the_child_the_same_five_seconds(self):
        image = self.work / "splash.png"
        image.write_bytes(png_rgba(64, 32, lambda x, y: (40, 90, 200, 255)))
        launcher = self.build("console-splash", extra=["--splash", image], subsystem=self.subsystem)
        session, mark = self.start("splash", {"PROBE_CTRL_C_EXIT_MS": "1000"}, exe=launcher)
        wait_for(mark)
        session.press_ctrl_c()
        seconds = session.wait(timeout=20)
        self.assertIsNotNone(seconds, "the launcher did not end")
        self.assertTrue(Path(str(mark) + ".done").exists(), "the child was terminated instead of ending by itself")
        self.assertLess(seconds, 4.5)


class ConsoleLauncherEvents(ConsoleEvents):
    """The same with the console launcher, which torvex picks for the probe, a console program: the
    child shares its console, both get the event, and the child has the same five seconds."""
    subsystem = None


if __name__ == "__main__":
    main()
