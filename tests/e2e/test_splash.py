"""The splash window under Wine and Xvfb: where it lands, how it blends, and the readiness signal."""
import json
import os
import random
import struct
import subprocess
import time

import e2e
from e2e import (LauncherTest, SOURCE, Screen, TEMP_DIR, WIN_BUILD, WINE_ENV, main, png_rgba, run_windows, windows_path)

GREEN = (0, 255, 0)


def splash_pixel(x, y):
    """420x220: a fully transparent strip (red, to show any leak), a half-transparent white strip,
    and opaque green."""
    if x < 20:
        return (255, 0, 0, 0)
    if x < 40:
        return (255, 255, 255, 128)
    return (*GREEN, 255)


def centre_is_green():
    """Whether the screen's centre pixel (inside the test splash, wherever the work area puts it) is
    its green: read straight from xwd's image, many times a second, where a full screenshot takes
    tenths of a second."""
    raw = subprocess.run(["xwd", "-root", "-silent"], env=WINE_ENV, capture_output=True).stdout
    if len(raw) < 100:
        return False  # xwd fails now and then while windows come and go
    fields = struct.unpack(">25I", raw[:100])
    header_size, byte_order, bits_per_pixel, bytes_per_line = fields[0], fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask, colours = fields[14], fields[15], fields[16], fields[19]
    width, height = fields[4], fields[5]
    at = header_size + colours * 12 + (height // 2) * bytes_per_line + (width // 2) * (bits_per_pixel // 8)
    value = int.from_bytes(raw[at:at + bits_per_pixel // 8], "little" if byte_order == 0 else "big")
    return value & green_mask == green_mask and value & (red_mask | blue_mask) == 0


class Splash(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.image = cls.work / "splash.png"
        cls.image.write_bytes(png_rgba(420, 220, splash_pixel))
        cls.launcher = cls.build("splash", extra=["--splash", cls.image])

    def feedback_file(self, report):
        return TEMP_DIR / f"onefile_{report['env']['TORVEX_ONEFILE_PARENT']}_splash_feedback.tmp"

    def test_lands_centred_in_the_work_area_and_blends_per_pixel(self):
        env = dict(WINE_ENV, PROBE_SLEEP_MS="8000")
        process = subprocess.Popen(e2e.start_command(self.launcher), close_fds=False, env=env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.kill)
        screen = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            screen = Screen()
            if screen.bounding_box(GREEN) is not None:
                break
            time.sleep(0.2)
        box = screen.bounding_box(GREEN)
        self.assertIsNotNone(box, "the splash never appeared")
        output, _ = process.communicate(timeout=30)
        report = json.loads(output.splitlines()[0])
        left, top, right, bottom = report["work_area"]
        expected_x = left + (right - left - 420) // 2
        expected_y = top + (bottom - top - 220) // 2
        self.assertEqual(box, (expected_x + 40, expected_y, expected_x + 419, expected_y + 219))
        if report["work_area"] == [0, 0, 1920, 1040]:
            self.assertEqual((expected_x, expected_y), (750, 410))
        desktop = screen.pixel(expected_x - 5, expected_y + 100)
        self.assertEqual(screen.pixel(expected_x + 10, expected_y + 100), desktop, "transparent pixels must show the desktop")
        half = screen.pixel(expected_x + 30, expected_y + 100)
        for channel, under in zip(half, desktop):
            self.assertAlmostEqual(channel, (255 + under) / 2, delta=3)

    def test_feedback_file_is_made_only_where_nothing_is_stays_while_the_splash_is_up_and_goes_at_the_end(self):
        run = run_windows(self.launcher, env={"PROBE_SPLASH_CHECK_MS": "600", "PROBE_EXIT_CODE": "9"})
        report = run.report()
        self.assertEqual(run.code, 9)
        self.assertTrue(report["splash_at_start"])
        self.assertTrue(report["splash_after_check"], "the splash went down though nobody deleted the file")
        self.assertEqual(report["feedback_size"], 0)
        feedback = self.feedback_file(report)
        # The application is told where it is, and it is where applications always looked for it.
        self.assertEqual(report["env"]["TORVEX_ONEFILE_SPLASH_FEEDBACK"],
                         f"C:\\users\\{e2e.USER}\\Temp\\{feedback.name}")
        self.assertFalse(feedback.exists(), "the launcher left its feedback file behind")

    def test_whatever_lies_at_the_feedback_files_name_is_left_as_it_was(self):
        """The launcher's id can be guessed: another program may put a file, a symbolic link or a hard
        link at every name the feedback file can have. The launcher neither writes through it, nor
        empties it, nor removes it: there is no feedback file then, and the splash stays up until the
        application ends."""
        victim = self.work / "victim.txt"
        names = [TEMP_DIR / f"onefile_{pid}_splash_feedback.tmp" for pid in range(4, 4096, 4)]
        TEMP_DIR.mkdir(parents=True, exist_ok=True)
        for kind in ("stale file", "symbolic link", "hard link"):
            with self.subTest(kind):
                victim.write_bytes(b"the user's")
                for path in names:
                    if kind == "stale file":
                        path.write_bytes(b"stale")
                    elif kind == "symbolic link":
                        path.symlink_to(victim)
                    else:
                        os.link(victim, path)
                try:
                    run = run_windows(self.launcher, env={"PROBE_SPLASH_CHECK_MS": "600", "PROBE_EXIT_CODE": "9"})
                    report = run.report()
                    self.assertEqual(run.code, 9, run)
                    ours = TEMP_DIR / f"onefile_{report['env']['TORVEX_ONEFILE_PARENT']}_splash_feedback.tmp"
                    self.assertIn(ours, names, "the launcher's id lay outside the names planted")
                    self.assertNotIn("TORVEX_ONEFILE_SPLASH_FEEDBACK", report["env"])
                    self.assertTrue(report["splash_after_check"])
                    self.assertEqual(victim.read_bytes(), b"the user's")
                    self.assertEqual([p for p in names if not os.path.lexists(p)], [], "a planted name was removed")
                    if kind == "stale file":
                        self.assertEqual(ours.read_bytes(), b"stale")
                    elif kind == "symbolic link":
                        self.assertTrue(ours.is_symlink())
                    else:
                        self.assertEqual(os.stat(victim).st_nlink, len(names) + 1)
                finally:
                    for path in names:
                        if os.path.lexists(path):
                            path.unlink()

    def test_a_file_the_application_put_in_the_feedback_files_place_stays(self):
        run = run_windows(self.launcher, env={"PROBE_REPLACE_FEEDBACK": "1", "PROBE_EXIT_CODE": "9"})
        self.assertEqual(run.code, 9, run)
        feedback = self.feedback_file(run.report())
        self.addCleanup(feedback.unlink, missing_ok=True)
        self.assertEqual(feedback.read_bytes(), b"the application's")

    def test_deleting_the_feedback_file_takes_the_splash_down_and_the_launcher_waits_on(self):
        run = run_windows(self.launcher, env={"PROBE_DELETE_FEEDBACK": "700", "PROBE_SLEEP_MS": "1500",
                                              "PROBE_EXIT_CODE": "5"})
        report = run.report()
        self.assertEqual(run.code, 5)
        self.assertTrue(report["splash_at_start"])
        self.assertGreaterEqual(report["splash_gone_after_ms"], 0, "the splash stayed up")
        self.assertLess(report["splash_gone_after_ms"], 250)
        self.assertGreater(run.seconds, 2.2, "the launcher must wait for the child after the splash went down")

    def test_the_picture_leaves_the_screen_when_the_splash_is_taken_down(self):
        """Under Wine with no window manager (the test screen has none), a splash that had been
        activated waited two seconds for a manager when taken down, its picture still on the screen.
        The picture must go as the trace says the splash went."""
        trace = self.work / "gone-trace.txt"
        env = dict(WINE_ENV, PROBE_DELETE_FEEDBACK="1500", PROBE_SLEEP_MS="5000",
                   TORVEX_ONEFILE_TRACE=windows_path(trace))
        process = subprocess.Popen(e2e.start_command(self.launcher), close_fds=False, env=env, stdout=subprocess.DEVNULL)
        self.addCleanup(process.kill)
        shown = False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if trace.exists() and "ready:" in trace.read_text(errors="replace"):
                break
            shown = shown or centre_is_green()
        else:
            self.fail("the splash was never taken down")
        ready_seen = time.monotonic()
        self.assertTrue(shown, "the splash never appeared")
        while centre_is_green():
            self.assertLess(time.monotonic() - ready_seen, 5, "the picture stayed")
        # Gone within 0.3-0.6 s here, what noticing the trace line and a look at the screen take on a
        # busy machine; the old wait was two seconds from that line on.
        self.assertLess(time.monotonic() - ready_seen, 1.5, "the picture lingered after the splash was taken down")
        self.assertEqual(process.wait(timeout=60), 0)

    def test_without_a_splash_resource_nothing_is_shown_and_no_file_made(self):
        launcher = self.build("nosplash")
        run = run_windows(launcher, env={"PROBE_SPLASH_CHECK_MS": "300"})
        report = run.report()
        self.assertEqual(run.code, 0)
        self.assertFalse(report["splash_at_start"])
        self.assertFalse(self.feedback_file(report).exists())

    def test_a_resource_that_is_not_a_png_shows_nothing_and_the_launch_goes_on(self):
        not_png = self.work / "not.png"
        not_png.write_bytes(b"\x89PNG\r\n\x1a\n but not really an image")
        refused = subprocess.run([os.environ["TORVEX_BIN"], "build", "--app-dir", self.work / "splash-app",
                                  "--main", "probe.exe", "-o", self.work / "x.exe", "--splash", self.work / "splash-app" / "probe.exe"],
                                 capture_output=True, text=True)
        self.assertEqual(refused.returncode, 3, refused.stderr)
        self.assertIn("'" + str(self.work / "splash-app" / "probe.exe") + "' is not a PNG image", refused.stderr)
        launcher = self.build("badpng", extra=["--splash", not_png, "--unchecked"])
        run = run_windows(launcher, env={"PROBE_EXIT_CODE": "4"})
        report = run.report()
        self.assertEqual(run.code, 4)
        self.assertFalse(report["splash_at_start"])
        self.assertFalse(self.feedback_file(report).exists())

    def test_unwritable_temporary_directory_still_shows_the_splash_then_takes_it_down_at_once(self):
        # The splash is up only while the payload unpacks, and goes the moment it is taken down: many
        # files (each costs Wine a few server calls) keep it up long enough for a few screenshots.
        files = {f"lib/part{i:04}.bin": bytes([i % 251]) * 1000 for i in range(2500)}
        files["zz-big.bin"] = os.urandom(1 << 20) * 80
        big = self.app_dir("slow-app", files)
        launcher = self.build("slow", app=big, extra=["--splash", self.image])
        # Wine takes the temporary directory from its own settings, so make that directory a file:
        # nothing can be created in it.
        saved = TEMP_DIR.with_name("Temp.saved-by-test")
        TEMP_DIR.rename(saved)
        TEMP_DIR.write_bytes(b"")

        def restore():
            TEMP_DIR.unlink()
            saved.rename(TEMP_DIR)
        self.addCleanup(restore)
        env = dict(WINE_ENV, PROBE_SPLASH_CHECK_MS="400")
        process = subprocess.Popen(e2e.start_command(launcher), close_fds=False, env=env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.kill)
        seen = False
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and process.poll() is None and not seen:
            seen = Screen().bounding_box(GREEN) is not None
        output, _ = process.communicate(timeout=30)
        self.assertTrue(seen, "the splash was never shown")
        report = json.loads(output.splitlines()[0])
        self.assertFalse(report["splash_after_check"], "the splash stayed up without its feedback file")

    def test_splash_answers_messages_while_unpacking_and_while_the_child_runs(self):
        # A program that sends every top-level window a message and waits (a settings broadcast) must
        # not hang on the splash. Many files and a large one make the unpacking last a while. Closing a
        # written file made slow, as an on-access scanner makes it on Windows (bench/slow_close.c
        # preloaded), keeps the writers busy, so the main thread waits for them, at the end most of all.
        files = {f"lib/part{i:04}.bin": bytes([i % 251]) * 2000 for i in range(1500)}
        files["zz-big.bin"] = random.Random(7).randbytes(1 << 20) * 120
        app = self.app_dir("answering-app", files)
        slow_close = self.work / "slow_close.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(slow_close), str(SOURCE / "bench" / "slow_close.c"),
                        "-ldl"], check=True)
        for name, threads, extra_env in [("default", "auto", {}),
                                         ("slow closes", "4", {"LD_PRELOAD": str(slow_close),
                                                               "TORVEX_SLOW_CLOSE_US": "10000"})]:
            with self.subTest(name):
                launcher = self.build(f"answering-{threads}", app=app,
                                      extra=["--splash", self.image, "--unpack-threads", threads])
                mark = self.work / "answering-child-running"
                mark.unlink(missing_ok=True)
                env = dict(WINE_ENV, PROBE_MARK=windows_path(mark), PROBE_SLEEP_MS="2500", **extra_env)
                process = subprocess.Popen(e2e.start_command(launcher), close_fds=False, env=env, stdout=subprocess.DEVNULL)
                self.addCleanup(process.kill)
                pings = run_windows(WIN_BUILD / "pinger.exe", env={"PINGER_CHILD_MARK": windows_path(mark)}, timeout=180)
                process.wait(timeout=120)
                lines = [dict(field.split("=") for field in line.split()[2:]) for line in pings.stdout.splitlines()
                         if line.startswith("ping ")]
                self.assertTrue(lines, pings)
                unpacking = [line for line in lines if line["child"] == "0"]
                child = [line for line in lines if line["child"] == "1"]
                self.assertTrue(unpacking, f"no message reached the splash while unpacking: {pings.stdout}")
                self.assertTrue(child, f"no message reached the splash while the child ran: {pings.stdout}")
                unanswered = [line for line in lines if line["answered"] != "1"]
                self.assertEqual(unanswered, [], pings.stdout)
                self.assertLess(max(int(line["took"]) for line in lines), 1000, pings.stdout)

    def unaware_launcher(self, name, extra):
        """A launcher whose application is a windowed program that never touches the feedback file."""
        app = self.app_dir(name + "-app", {}, main_bytes=(WIN_BUILD / "window_app.exe").read_bytes())
        return self.build(name, app=app, extra=["--splash", self.image, *extra], subsystem=None)

    def run_unaware(self, launcher, env):
        report = self.work / "window-app-report.json"
        report.unlink(missing_ok=True)
        feedback_files = set(TEMP_DIR.glob("onefile_*_splash_feedback.tmp"))
        run = run_windows(launcher, env={"WINDOW_REPORT": windows_path(report), **env})
        self.assertEqual(run.code, 0, run)
        # The application never removed the feedback file; the launcher did, at its end.
        self.assertEqual(set(TEMP_DIR.glob("onefile_*_splash_feedback.tmp")), feedback_files)
        return json.loads(report.read_text())

    def test_splash_until_window_goes_down_when_an_unaware_application_shows_its_window(self):
        launcher = self.unaware_launcher("until-window", ["--splash-until", "window"])
        report = self.run_unaware(launcher, {"WINDOW_AFTER_MS": "1500", "WINDOW_STAY_MS": "1500"})
        self.assertTrue(report["splash_at_start"])
        self.assertGreaterEqual(report["splash_gone_after_ms"], 1500, "down before the application's window")
        self.assertLess(report["splash_gone_after_ms"], 1500 + 400, "the splash stayed over the application's window")

    def test_by_default_an_unaware_application_keeps_the_splash(self):
        launcher = self.unaware_launcher("until-signal", [])
        report = self.run_unaware(launcher, {"WINDOW_AFTER_MS": "300", "WINDOW_STAY_MS": "1500"})
        self.assertTrue(report["splash_at_start"])
        self.assertEqual(report["splash_gone_after_ms"], -1)

    def test_splash_timeout_takes_the_splash_down_at_the_latest(self):
        launcher = self.unaware_launcher("timeout", ["--splash-timeout", "1"])
        report = self.run_unaware(launcher, {"WINDOW_STAY_MS": "2500"})  # never shows a window
        self.assertTrue(report["splash_at_start"])
        # The application starts a little after the splash is shown: it sees less than the full second.
        self.assertGreater(report["splash_gone_after_ms"], 300)
        self.assertLess(report["splash_gone_after_ms"], 1400)

    def test_a_window_that_cannot_be_created_is_not_shown_and_the_application_starts(self):
        """The splash is optional: without a window (no X server on this display, so Wine has no window
        driver) the start goes on as without an image that can be decoded, and no feedback file is made."""
        trace = self.work / "no-window.trace"
        run = run_windows(self.launcher, env={"DISPLAY": ":59", "TORVEX_ONEFILE_TRACE": windows_path(trace)})
        self.assertEqual(run.code, 0, run)
        report = run.report()
        self.assertFalse(report["splash_at_start"])
        self.assertEqual(report["feedback_size"], -1)
        self.assertIn("splash not shown: no window", trace.read_text(errors="replace"))

if __name__ == "__main__":
    main()
