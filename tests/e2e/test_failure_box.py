"""A windowed launcher that fails where nobody can read its streams (double-clicked: no console, no
standard handles) shows its one message in a message box, then ends with the same exit code. A
redirected launcher and a console launcher write to their streams as before, and so does a build
made with --no-error-box, and a launcher on a window station nobody looks at (a service, a task run
while nobody is logged on), where a box would only keep it from ending.

The harness starts the launchers as Explorer does (HARNESS_NO_HANDLES: nothing inherited, no standard
handles), finds the box among the windows of the launcher's process, reads its title and text and
answers it; a launcher that shows no box ends by itself ("box=none")."""
import shutil

import e2e
from e2e import LauncherTest, main, run_with_harness, torvex, windows_path

# Z:\tmp is world-writable (Wine cannot show its sticky bit): a target below it is refused.
REFUSED_TARGET = "Z:\\tmp\\torvex-e2e-failure-box\\target"
DOUBLE_CLICK = {"HARNESS_NO_HANDLES": "1", "HARNESS_ANSWER_BOX": "1"}


class FailureBox(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        product = ["--product", "Box Test"]
        cls.windowed = cls.build("windowed", target=REFUSED_TARGET, extra=product)
        cls.console = cls.build("console", target=REFUSED_TARGET, extra=product, subsystem="console")
        cls.quiet = cls.build("no-box", target=REFUSED_TARGET, extra=[*product, "--no-error-box"])
        cls.splashed = cls.build("splashed", target=REFUSED_TARGET,
                                 extra=[*product, "--splash", e2e.SOURCE / "demo" / "splash.png"])
        # A kit image that torvex never finished: no build block, so no product name either.
        cls.bare = cls.work / "bare-kit.exe"
        shutil.copyfile(e2e.BUILD / "stage" / "lib" / "torvex" / "launcher.exe", cls.bare)

    def start(self, launcher, **env):
        """Runs the launcher under the harness; returns what it reported: box title and text (or None),
        the launcher's output and its full exit code."""
        run, code = run_with_harness(f'"{windows_path(launcher)}"', env={"HARNESS_UNELEVATED": "1", **env}, timeout=90)
        report = dict(line.split("=", 1) for line in run.stdout.splitlines() if line.startswith("box"))
        output = "".join(line + "\n" for line in run.stdout.splitlines()
                         if not line.startswith(("box", "harness-exit-code=")))
        self.splash_beside_box = report.get("box-splash")
        title = report.get("box-title")
        text = report.get("box-text", "").replace("\\n", "\n") if "box-text" in report else None
        self.assertTrue(title is not None or report.get("box") == "none", run)
        return title, text, output + run.stderr, code

    def test_a_double_clicked_windowed_launcher_shows_its_message_in_a_box(self):
        cases = [
            # (what, launcher, box title, exit code)
            ("refused target, on standard error", self.windowed, "Box Test", 4),
            ("no build block, on standard output", self.bare, "bare-kit.exe", 2),
            # The splash is up before the target is checked; it must not stand in front of the box.
            ("refused target, with a splash", self.splashed, "Box Test", 4),
        ]
        for what, launcher, expected_title, expected_code in cases:
            with self.subTest(what):
                # Redirected, as a script runs it: the message is on its stream and no box comes.
                title, text, streams, code = self.start(launcher, HARNESS_ANSWER_BOX="1")
                self.assertIsNone(title, text)
                self.assertEqual(code, expected_code, streams)
                message = streams.strip()
                self.assertTrue(message.startswith("Error, "), streams)
                # Double-clicked: the same text in a box of the product's name, then the same exit code.
                title, text, streams, code = self.start(launcher, **DOUBLE_CLICK)
                self.assertEqual((title, text), (expected_title, message), streams)
                self.assertEqual(self.splash_beside_box, "none")
                self.assertEqual(streams, "")
                self.assertEqual(code, expected_code)

    def test_where_no_box_comes(self):
        cases = [
            # (what, launcher, harness settings)
            ("a console launcher, in its own console", self.console, DOUBLE_CLICK),
            ("a build made with --no-error-box", self.quiet, DOUBLE_CLICK),
            ("a window station nobody looks at", self.windowed, {**DOUBLE_CLICK, "HARNESS_HIDDEN_STATION": "1"}),
        ]
        for what, launcher, env in cases:
            with self.subTest(what):
                title, text, streams, code = self.start(launcher, **env)
                self.assertIsNone(title, text)
                self.assertEqual(code, 4, streams)

    def test_the_setting_in_list(self):
        self.assertIn("failures:        written to the launcher's streams, or shown in a box when they lead nowhere",
                      torvex("list", self.windowed).stdout)
        self.assertIn("failures:        written to the launcher's streams only", torvex("list", self.quiet).stdout)


if __name__ == "__main__":
    main()
