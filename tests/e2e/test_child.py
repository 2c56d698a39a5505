"""The child: its arguments, environment, handles and directory, and its exit code coming back whole."""
import shutil

from e2e import (LauncherTest, END_MARK, block_around_frame, main, raw_frame, record, run_windows, run_with_harness,
                 torvex, windows_path, PROBE)


def quote(argument):
    """Windows command-line quoting, independent of the launcher's own."""
    if argument and not any(c in argument for c in ' \t\n\v"'):
        return argument
    out, backslashes = '"', 0
    for c in argument:
        if c == "\\":
            backslashes += 1
            continue
        out += "\\" * (backslashes * 2 + 1 if c == '"' else backslashes) + c
        backslashes = 0
    return out + "\\" * (backslashes * 2) + '"'


HOSTILE = ["plain", "", "two words", "tab\there", 'quote"inside', 'ends with \\', "back\\slash",
           'escaped \\"quote', "trailing\\\\", "", "\u00fcnicode \u65e5\u672c", "new\nline", "%PATH%", "^&|<>"]


class Child(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.launcher = cls.build("child", files={"data.txt": b"x"})
        # A copy under a directory with spaces, to see the module path quoted.
        spaced = cls.work / "dir with spaces"
        spaced.mkdir()
        cls.spaced_launcher = spaced / "child launcher.exe"
        shutil.copy(cls.launcher, cls.spaced_launcher)

    def test_arguments_reach_the_child_exactly(self):
        command_line = quote(windows_path(self.launcher)) + " " + " ".join(quote(a) for a in HOSTILE)
        run, code = run_with_harness(command_line)
        self.assertEqual(code, 0, run)
        report = run.report()
        self.assertEqual(report["argv"], [windows_path(self.launcher)] + HOSTILE)

    def test_raw_command_lines_reach_the_child_as_typed(self):
        """Command lines as a Windows parent gives them (no shell in between), each compared with a
        start of the same program unpacked: the same text after argument 0, the same arguments both as
        the shell's splitter and as the C runtime split them."""
        tails = [
            ' -e "console.log(""hi"")"',
            ' "a""b"',
            ' """"',
            ' "x"y"z" ""a',
            ' a "" b ""',
            ' ""',
            ' "C:\\dir\\" next',
            ' C:\\dir\\ "C:\\my dir\\\\"',
            ' a\\"b "c\\\\"d" e\\\\\\"f',
            ' "tab\there"\tand\ttabs\t',
            '   spaced   out   ',
            ' \u00fcnicode "\u65e5 \u672c"',
            '',
        ]
        probe = self.work / "dir with spaces" / "probe direct.exe"
        shutil.copy(PROBE, probe)
        for tail in tails:
            with self.subTest(tail=tail):
                direct, _ = run_with_harness('"' + windows_path(probe) + '"' + tail)
                packed, _ = run_with_harness('"' + windows_path(self.spaced_launcher) + '"' + tail)
                want, got = direct.report(), packed.report()
                self.assertEqual(got["command_line"], '"' + windows_path(self.spaced_launcher) + '"' + tail)
                self.assertEqual(got["crt_argv"][1:], want["crt_argv"][1:])
                self.assertEqual(got["argv"][1:], want["argv"][1:])
        # Argument 0 by the system's rule: started by a bare name whose quote closes early.
        run, _ = run_with_harness('"' + windows_path(self.spaced_launcher) + '"x "y z"')
        self.assertEqual(run.report()["command_line"], '"' + windows_path(self.spaced_launcher) + '"x "y z"')

    def test_no_arguments_and_a_module_path_with_spaces(self):
        run, code = run_with_harness(quote(windows_path(self.spaced_launcher)))
        report = run.report()
        self.assertEqual(report["command_line"], '"' + windows_path(self.spaced_launcher) + '"')
        self.assertEqual(report["argv"], [windows_path(self.spaced_launcher)])

    def test_variables_handles_and_directory(self):
        cwd = self.work / "cwd"
        cwd.mkdir(exist_ok=True)
        shutil.copy(self.launcher, cwd / "relative.exe")
        # Started by a relative name: argument 0 as given, the module path for everything else.
        run, code = run_with_harness("relative.exe one", env={"PROBE_STDERR": "to standard error"}, cwd=cwd)
        self.assertEqual(code, 0, run)
        report = run.report()
        env = report["env"]
        self.assertEqual(env["TORVEX_ORIGINAL_ARGV0"], "relative.exe")
        self.assertEqual(env["TORVEX_ONEFILE_DIRECTORY"], windows_path(cwd))
        self.assertRegex(env["TORVEX_ONEFILE_PARENT"], r"^\d+$")
        self.assertEqual(report["argv"], [windows_path(cwd / "relative.exe"), "one"])
        self.assertEqual(report["cwd"], windows_path(cwd))
        # Output of the child reaches whoever started the launcher, on both streams.
        self.assertIn("to standard error", run.stderr)

    def test_exit_codes_come_back_whole(self):
        for expected in [0, 3, 259, 0xC0000005, 0xFFFFFFFF]:
            with self.subTest(code=hex(expected)):
                run, code = run_with_harness(quote(windows_path(self.launcher)),
                                             env={"PROBE_EXIT_CODE": str(expected)})
                self.assertEqual(code, expected, run)
        # Started straight from Linux, Wine keeps the low 8 bits.
        self.assertEqual(run_windows(self.launcher, env={"PROBE_EXIT_CODE": "0x1234"}).code, 0x34)

    def test_payload_without_entries_or_with_no_program_first_fails_to_launch(self):
        empty = self.work / "empty.bin"
        empty.write_bytes(block_around_frame(raw_frame(END_MARK)))
        text = self.work / "text.bin"
        text.write_bytes(block_around_frame(raw_frame(record("readme.txt", b"not a program") +
                                                      record("probe.exe", PROBE.read_bytes()) + END_MARK)))
        # torvex refuses a block without records (no program to start); --unchecked embeds it.
        refused = torvex("build", "--payload-block", empty, "-o", self.work / "refused.exe", check=False)
        self.assertEqual(refused.returncode, 3, refused.stderr)
        self.assertIn("the stream holds no records", refused.stderr)
        # Nor does it build a block whose first record is no program the system can start.
        refused = torvex("build", "--payload-block", text, "-o", self.work / "refused.exe", check=False)
        self.assertEqual(refused.returncode, 3, refused.stderr)
        self.assertIn("main program (its first record) is not a Windows executable", refused.stderr)
        for name, block, extra in [("empty", empty, ["--unchecked"]), ("text", text, ["--unchecked"])]:
            with self.subTest(name):
                run = run_windows(self.build(name, block=block, extra=extra))
                self.assertEqual(run.code, 2, run)
                self.assertRegex(run.stderr, r"^Error, couldn't launch child \(\[Error \d+\] .+\)\n$")


if __name__ == "__main__":
    main()
