"""Console control events on a pseudo-terminal. Ctrl+C and Ctrl+Break are the application's to decide:
the launcher waits and ends with the application's exit code. Under Wine an interactive cmd itself
quits on Ctrl+C, so the launcher runs straight on the terminal and its exit code is read here."""
import os
import re
import time
from pathlib import Path

from e2e import ConsoleSession, LauncherTest, main, png_rgba, wait_for, windows_path


# What the C library prints when it finds its heap broken, before it aborts.
WINE_HEAP_BROKEN = re.compile(rb"Fatal glibc error: malloc|malloc\(\): |free\(\): |double free or corruption")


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

    def test_ctrl_c_is_the_applications_to_decide(self):
        cases = [
            # (what the application does on Ctrl+C, its exit code, shortest and longest time to the end)
            ("its handler exits with 130", {"PROBE_CTRL_C_EXIT_MS": "300", "PROBE_EXIT_CODE": "130"}, 130, 0.2, 4.5),
            # A REPL cancelling a line, a server finishing a request: it carries on past five seconds.
            ("it carries on and ends later", {"PROBE_IGNORE_CTRL_C": "1", "PROBE_SLEEP_MS": "7000",
                                              "PROBE_EXIT_CODE": "5"}, 5, 5.5, 20),
        ]
        for what, env, code, shortest, longest in cases:
            with self.subTest(what):
                session, mark = self.start("decides", env)
                wait_for(mark)
                session.press_ctrl_c()
                seconds = session.wait(timeout=30)
                self.assertIsNotNone(seconds, "the launcher did not end")
                self.assertEqual(session.exit_code, code)
                self.assertGreater(seconds, shortest)
                self.assertLess(seconds, longest)

    def test_ctrl_c_during_unpacking_ends_the_launcher_without_a_child(self):
        big = os.urandom(1 << 20) * 300  # 300 MiB that takes a while to write
        app = self.app_dir("bigapp", {})
        with open(app / "zz-big.bin", "wb") as out:
            out.write(big)
        launcher = self.build("big", app=app, subsystem=self.subsystem)
        target = self.cache("big")
        trace = self.work / "unpacking.trace"
        session, mark = self.start("unpacking", {"TORVEX_ONEFILE_TRACE": windows_path(trace)}, exe=launcher)
        wait_for(target / "zz-big.bin", timeout=60)
        session.press_ctrl_c()
        seconds = session.wait(timeout=30)
        self.assertIsNotNone(seconds, "the launcher did not end")
        self.assertLess(seconds, 3)
        # STATUS_CONTROL_C_EXIT, as Windows ends an interrupted console program (Wine's own handling
        # would give 0); Wine hands a Linux parent its low byte.
        self.assertEqual(session.exit_code, 0xC000013A & 0xFF)
        self.assertIn("interrupted by a console event before the application started: exit code 0xc000013a",
                      trace.read_text())
        time.sleep(0.5)
        self.assertFalse(mark.exists(), "a child was started after the interruption")
        self.assertLess((target / "zz-big.bin").stat().st_size, len(big), "unpacking was not interrupted")

    def test_ctrl_c_in_the_first_100_ms_never_hangs_the_launcher(self):
        """Pressed at many moments of the start: the launcher ends, with the interrupted code while
        no application runs. (A default handling that ends the process from the console's control
        thread once waited for ever on the loader lock, which the main thread held loading a DLL.)"""
        # With a splash, whose libraries the launcher loads on first use: the launcher of before hung
        # in 10 of 40 presses so (console form), and in none of 140 without a splash.
        image = self.work / "early.png"
        image.write_bytes(png_rgba(64, 32, lambda x, y: (200, 90, 40, 255)))
        launcher = self.build("early", extra=["--splash", image], subsystem=self.subsystem)
        codes = {}
        checked = 0
        heap_broken = []  # presses after which a process's heap broke under Wine's signal

        def press(name, wait=lambda trace: time.sleep(0)):
            nonlocal checked
            trace = self.work / f"early-{name}.trace"
            session, mark = self.start(f"early-{name}", {"TORVEX_ONEFILE_TRACE": windows_path(trace)}, exe=launcher)
            wait(trace)
            session.press_ctrl_c()
            seconds = session.wait(timeout=20)
            if seconds is None and WINE_HEAP_BROKEN.search(session.output):
                # Wine turns Ctrl+C into a signal to each process on the terminal; one that comes
                # while a process is busy in the C library's allocator (the launcher making the
                # splash's first window, the probe or the harness starting) can break its heap: the
                # C library says so and aborts, and the exit that follows waits for ever on the
                # allocator's lock. Whichever process that is, no code of the launcher's caused it;
                # any other hang is the launcher's.
                heap_broken.append(name)
                return
            self.assertIsNotNone(seconds, f"the launcher hung after Ctrl+C ({name})")
            code = session.exit_code
            codes[code] = codes.get(code, 0) + 1
            # Once the launcher's code runs (its trace starts right after the handler is registered)
            # and before the application does, the interrupted code. Earlier, Wine's own handling
            # ends the process (with 0, or by the signal: -2) before any code of the launcher's
            # could; once the application runs it decides (the probe, ended by Wine's handling
            # before it makes its mark or after, gives 0).
            text = trace.read_text() if trace.exists() else ""
            if " start " in text and "child started" not in text:
                checked += 1
                self.assertEqual(code, 0xC000013A & 0xFF, name)
                self.assertIn("exit code 0xc000013a", text)

        for moment in range(20):
            with self.subTest(moment=moment):
                press(f"{moment * 5} ms", lambda trace, moment=moment: time.sleep(moment * 0.005))
        if checked == 0:
            # A slow machine: every press came before the launcher's code ran. One press once it does.
            def started(trace):
                deadline = time.monotonic() + 20
                while " start " not in (trace.read_text() if trace.exists() else "") and time.monotonic() < deadline:
                    time.sleep(0.001)
            press("once the trace starts", started)
        self.assertGreater(checked, 0, codes)
        print(f"Ctrl+C in the first 100 ms, exit codes: {codes}; "
              f"ended by Wine's broken heap, not counted: {heap_broken or 'none'}")

    def test_ctrl_c_with_the_splash_up_is_the_applications_too(self):
        image = self.work / "splash.png"
        image.write_bytes(png_rgba(64, 32, lambda x, y: (40, 90, 200, 255)))
        launcher = self.build("console-splash", extra=["--splash", image], subsystem=self.subsystem)
        session, mark = self.start("splash", {"PROBE_CTRL_C_EXIT_MS": "1000", "PROBE_EXIT_CODE": "130"}, exe=launcher)
        wait_for(mark)
        session.press_ctrl_c()
        seconds = session.wait(timeout=20)
        self.assertIsNotNone(seconds, "the launcher did not end")
        self.assertTrue(Path(str(mark) + ".done").exists(), "the child was terminated instead of ending by itself")
        self.assertEqual(session.exit_code, 130)
        self.assertLess(seconds, 4.5)


class ConsoleLauncherEvents(ConsoleEvents):
    """The same with the console launcher, which torvex picks for the probe, a console program: the
    child shares its console, and both get the event."""
    subsystem = None


if __name__ == "__main__":
    main()
