"""The console launcher: chosen from the main program's subsystem, and behaving as a console program
does. Wine hides much of the difference from the windowed launcher; the tests below look where it
does not (an interactive cmd) and say where it does."""
import json
import re
import struct
import subprocess
from pathlib import Path

from e2e import (ConsoleSession, LauncherTest, TORVEX, WIN_BUILD, main, record, END_MARK, block_around_frame,
                 raw_frame, run_windows, run_with_harness, torvex, wait_for, windows_path)


def subsystem_of(image_path):
    image = Path(image_path).read_bytes()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    return struct.unpack_from("<H", image, pe + 24 + 68)[0]


WINDOWS, CONSOLE = 2, 3


class ConsoleLauncher(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.console = cls.build("tool", subsystem=None)      # the probe is a console program
        cls.windowed = cls.build("windowed", subsystem="windows")

    def test_form_follows_the_main_program_unless_overridden(self):
        kit = Path(TORVEX).parent.parent / "lib" / "torvex"
        self.assertEqual(subsystem_of(kit / "launcher.exe"), WINDOWS)
        self.assertEqual(subsystem_of(kit / "launcher-console.exe"), CONSOLE)
        demo = WIN_BUILD / "demo-app"  # a windowed program
        cases = [
            ("console main", dict(app=None), [], CONSOLE),
            ("windowed main", dict(app=demo), [], WINDOWS),
            ("console main, --subsystem windows", dict(app=None), ["--subsystem", "windows"], WINDOWS),
            ("windowed main, --subsystem console", dict(app=demo), ["--subsystem", "console"], CONSOLE),
        ]
        for index, (what, where, extra, expected) in enumerate(cases):
            with self.subTest(what):
                app = where["app"] if where["app"] is not None else self.app_dir(f"form-{index}", {})
                output = self.work / f"form-{index}.exe"
                main_file = "demo.exe" if where["app"] is not None else "probe.exe"
                built = torvex("build", "--app-dir", app, "--main", main_file, "-o", output, "--level", "3", *extra)
                self.assertEqual(subsystem_of(output), expected)
                form = "console" if expected == CONSOLE else "windowed"
                self.assertIn(f"({form} launcher, payload in the image)", built.stderr)
                self.assertIn(f"launcher:        {form} ", torvex("list", output).stdout)
        # A block whose first record is not a Windows program: windowed, and a line says so.
        stream = record("start.cmd", b"@echo off\r\n") + END_MARK
        block = self.work / "script.bin"
        block.write_bytes(block_around_frame(raw_frame(stream)))
        built = torvex("build", "--payload-block", block, "-o", self.work / "script.exe")
        self.assertEqual(subsystem_of(self.work / "script.exe"), WINDOWS)
        self.assertIn("note: the main program is not a Windows executable: building the windowed launcher",
                      built.stderr)
        refused = torvex("build", "--app-dir", self.app_dir("bad-form", {}), "--main", "probe.exe", "-o",
                         self.work / "bad.exe", "--subsystem", "posix", check=False)
        self.assertEqual(refused.returncode, 2)
        self.assertEqual(refused.stderr, "torvex: --subsystem wants console or windows, not 'posix'\n")

    def test_cmd_c_waits_and_receives_the_exit_code(self):
        # Wine's `cmd /c` waits for both forms (Windows' waits for console programs only), so this
        # shows the exit code arriving, and the interactive test below shows the waiting.
        for name, launcher in (("console", self.console), ("windowed", self.windowed)):
            with self.subTest(name):
                run = run_windows("cmd", ["/c", f"{windows_path(launcher)} & echo errorlevel=%ERRORLEVEL%"],
                                  env={"PROBE_EXIT_CODE": "7"})
                self.assertIn("errorlevel=7", run.stdout)
        run, code = run_with_harness(f'"{windows_path(self.console)}"', env={"PROBE_EXIT_CODE": "0xC0000135"})
        self.assertEqual(code, 0xC0000135, run)

    def test_interactive_cmd_waits_for_the_console_launcher_and_not_for_the_windowed_one(self):
        # Typed at cmd on a terminal, as a user would. Wine's interactive cmd follows Windows here: it
        # waits for a console program and returns to the prompt at once for a windowed one.
        results = {}
        for name, launcher in (("console", self.console), ("windowed", self.windowed)):
            level = self.work / f"errorlevel-{name}.txt"
            level.unlink(missing_ok=True)
            shell = ConsoleSession("cmd", {"PROBE_EXIT_CODE": "7", "PROBE_SLEEP_MS": "1500"})
            self.addCleanup(shell.close)
            shell.pump(1.5)
            shell.type_line(windows_path(launcher))
            shell.pump(0.2)
            shell.type_line(f"echo %ERRORLEVEL% > {windows_path(level)}")
            for _ in range(200):
                if level.exists() and level.read_text().strip():
                    break
                shell.pump(0.05)
            results[name] = level.read_text().strip()
            shell.type_line("exit")
            shell.pump(0.5)
        self.assertEqual(results["console"], "7", "cmd went on before the console launcher ended")
        self.assertNotEqual(results["windowed"], "7", "cmd waited for the windowed launcher")

    def test_child_shares_the_launchers_console(self):
        report_file = self.work / "shared-console.json"
        report_file.unlink(missing_ok=True)
        session = ConsoleSession(self.console, {"PROBE_REPORT": windows_path(report_file)})
        self.addCleanup(session.close)
        self.assertIsNotNone(session.wait(timeout=30), "the launcher did not end")
        report = json.loads(report_file.read_text())
        launcher_pid = int(report["env"]["TORVEX_ONEFILE_PARENT"])
        self.assertIn(launcher_pid, report["console_processes"], "the child has a console of its own")

    def test_standard_streams_pass_through(self):
        text = "line one\nline two: \u00fc is not ASCII but arrives as bytes\n"
        run = run_windows(self.console, env={"PROBE_READ_STDIN": "1", "PROBE_STDERR": "to standard error"},
                          input=text)
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.report()["stdin_text"].encode("latin-1"), text.encode())
        self.assertIn("to standard error", run.stderr)
        # Redirected by a shell, both ways.
        out = self.work / "redirected.txt"
        inp = self.work / "input.txt"
        inp.write_bytes(b"from a file\r\n")
        run_windows("cmd", ["/c", f"{windows_path(self.console)} < {windows_path(inp)} > {windows_path(out)}"],
                    env={"PROBE_READ_STDIN": "1"})
        report = json.loads(out.read_text(errors="replace").splitlines()[0])
        self.assertEqual(report["stdin_text"], "from a file\r\n")

    def test_a_long_first_start_shows_one_progress_line_on_a_console_and_nothing_when_redirected(self):
        """8,000 small files written by one thread take seconds under Wine: on a terminal the line comes
        after about a second and is gone before the probe writes; redirected, the output is the
        probe's alone. A start with the cache in place shows nothing."""
        files = {f"d{d}/f{i}.txt": b"x" * i for d in range(80) for i in range(100)}
        app = self.app_dir("slow-first-start-app", files)

        def launcher(name):
            return self.build(name, app=app, subsystem=None, extra=["--unpack-threads", "1", "--product", "Slow Tool",
                                                                    "--version", "2.1"])

        on_terminal = launcher("progress-terminal")
        session = ConsoleSession(on_terminal, {"PROBE_STDERR": "probe's own line"})
        self.addCleanup(session.close)
        self.assertIsNotNone(session.wait(timeout=120), "the launcher did not end")
        self.assertEqual(session.exit_code, 0)
        # What Wine's console sent to the terminal, without its cursor hiding and showing.
        raw = re.sub(rb"\x1b\[\?25[hl]", b"", session.output).decode(errors="replace")
        progress = r"Slow Tool 2\.1: unpacking for the first start, (\d+) % \((\d+) s\)"
        updates = list(re.finditer(progress, raw))
        self.assertTrue(updates, raw[:2000])
        self.assertGreaterEqual(int(updates[-1].group(2)), 1)
        # One line, rewritten in place from its start, and the first thing on the terminal.
        self.assertEqual(raw[:updates[0].start()].strip(), "", raw[:300])
        for before, after in zip(updates, updates[1:]):
            self.assertEqual(raw[before.end():after.start()], "\r")
        # Erased (back to its start, cleared to the end) before the application wrote anything.
        self.assertTrue(raw[updates[-1].end():].startswith("\r\x1b[K"), repr(raw[updates[-1].end():][:80]))
        shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", raw.replace("\x1b[1C", " "))
        self.assertLess(shown.index("Slow Tool"), shown.index("probe's own line"))
        self.assertLess(shown.index("Slow Tool"), shown.index('{"argv"'))
        # Again, with everything in place: nothing to say.
        again = ConsoleSession(on_terminal, {})
        self.addCleanup(again.close)
        self.assertIsNotNone(again.wait(timeout=120))
        self.assertNotIn(b"unpacking", again.output)

        # Redirected to files: not a byte of the line, the probe's own lines only.
        redirected = launcher("progress-redirected")
        run = run_windows(redirected, env={"PROBE_STDERR": "probe's own line"})
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.stderr.replace("\r\n", "\n"), "probe's own line\n")
        self.assertNotIn("unpacking", run.stdout)
        self.assertTrue(run.stdout.startswith('{"argv"'), run.stdout[:200])


if __name__ == "__main__":
    main()
