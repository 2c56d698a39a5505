"""A start with administrator rights runs nothing that a program without them could have changed.

Wine gives every program started from Linux the full token of a split pair, yet there elevation
separates nothing, so a plain Wine start is an ordinary one; TORVEX_WINE_ELEVATION=1 makes it follow
Windows' rules for "Run as administrator" (elevated=True below). An ordinary start goes through the
harness, which uses the linked limited token, as Explorer does. Wine reports every folder of the
prefix (C:\\ProgramData and C:\\windows\\Temp too) as owned by the user, who could change them without
administrator rights: so under Wine an elevated start of the default template is refused at
C:\\ProgramData, as on a Windows machine where that folder belonged to the user. Where a test needs the
elevated start to get past the check, to show where it unpacks, reuses and removes, its build opts
out with --accept-shared-target (the folders it makes are still made for the administrators alone).
For the same reason an elevated start under Wine writes no trace (no folder is the administrators'
alone there): these tests learn the target from the probe's report or from the refusal.
"""
import os
import re
import shutil
import stat
import time

import e2e
from e2e import LauncherTest, LOCAL_APPDATA, USER, main, run_windows, windows_path

NOBODY = 65534
REFUSED = 4
PLANTED = b"fake!"  # a 5-byte version.dll: loaded, the application ends with 53
WINDOWS_ORDER = {"WINEDLLOVERRIDES": "mscoree,mshtml=;version=n,b"}  # a DLL beside the program first


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class ElevatedStarts(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app = cls.app_dir("app", {"lib/data.txt": b"data"})
        cls.program_data = e2e.PREFIX / "drive_c" / "ProgramData"
        cls.elevated_root = cls.program_data / "Torvex Onefile"

    def setUp(self):
        shutil.rmtree(self.elevated_root, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.elevated_root, True)

    def launcher(self, name, template="{CACHE_DIR}\\{PRODUCT}\\{VERSION}", extra=()):
        product = f"Elevated-{name}"
        shutil.rmtree(LOCAL_APPDATA / product, ignore_errors=True)
        self.addCleanup(shutil.rmtree, LOCAL_APPDATA / product, True)
        return self.build(name, app=self.app, target=template, extra=["--product", product, "--version", "1.0", *extra]), product

    def start(self, launcher, elevated, plain=False, **env):
        trace = self.work / f"{launcher.stem}-{time.monotonic_ns()}.trace"
        mark = self.work / f"{launcher.stem}-{time.monotonic_ns()}.mark"
        traced = {} if elevated else {"TORVEX_ONEFILE_TRACE": windows_path(trace)}
        run = run_windows(launcher, env={**traced, "PROBE_MARK": windows_path(mark), **WINDOWS_ORDER, **env},
                          elevated=elevated, plain=plain)
        run.trace = trace.read_text(errors="replace") if trace.exists() else ""
        run.started = mark.exists()
        target = re.search(r"^\s*\d+ target (.*)$", run.trace, re.M)
        refused = re.match(r"Error, refusing target '(.*?)': ", run.stderr)
        if target:
            run.target = target.group(1)
        elif refused:
            run.target = refused.group(1)
        elif run.started:
            run.target = run.report()["module"].rsplit("\\", 1)[0]
        else:
            run.target = None
        return run

    def account_folder(self, run):
        """The elevated cache of this account, from the target the start names."""
        found = re.match(r"C:\\ProgramData\\Torvex Onefile\\(S-1-5-[0-9-]+)\\", run.target or "")
        self.assertIsNotNone(found, run.trace)
        return self.elevated_root / found.group(1)

    def test_an_ordinary_start_unpacks_into_the_per_user_cache_an_elevated_one_never_runs_from_there(self):
        launcher, product = self.launcher("cache")
        ordinary = self.start(launcher, elevated=False)
        self.assertEqual(ordinary.code, 0, ordinary)
        self.assertEqual(ordinary.target, f"C:\\users\\{USER}\\AppData\\Local\\{product}\\1.0")
        self.assertEqual((LOCAL_APPDATA / product / "1.0" / "lib" / "data.txt").read_bytes(), b"data")
        # An unelevated program of the same user plants a DLL where the application's own folder is.
        (LOCAL_APPDATA / product / "1.0" / "version.dll").write_bytes(PLANTED)
        elevated = self.start(launcher, elevated=True)
        self.assertTrue(elevated.target.startswith("C:\\ProgramData\\Torvex Onefile\\S-1-5-"), elevated)
        # Wine shows C:\ProgramData as the user's: the elevated start refuses it, and nothing runs.
        self.assertEqual(elevated.code, REFUSED, elevated)
        self.assertEqual(elevated.stderr,
                         f"Error, refusing target '{elevated.target}': this start has administrator rights, and "
                         f"'C:\\ProgramData' can be changed without them, by {self.user_account(elevated)}. "
                         "Start it without administrator rights, or from a folder only administrators can change.\n")
        self.assertFalse(elevated.started)
        self.assertFalse(self.elevated_root.exists(), "something was made below C:\\ProgramData")
        # The next ordinary start still uses its own cache (and, by Windows' DLL order, the planted DLL:
        # what an unelevated program plants there is the unelevated user's own business).
        again = self.start(launcher, elevated=False)
        self.assertEqual(again.target, ordinary.target)
        self.assertEqual(again.code, 53, again)

    def user_account(self, run):
        found = re.search(r"can be changed without them, by (.*?)\. Start it", run.stderr)
        self.assertIsNotNone(found, run)
        self.assertTrue(found.group(1).endswith("\\" + USER), found.group(1))
        return found.group(1)

    def test_the_administrators_only_cache_is_made_for_them_reused_and_cleaned_up(self):
        launcher, product = self.launcher("place", extra=["--accept-shared-target", "--check", "quick"])
        ordinary = self.start(launcher, elevated=False)
        self.assertEqual(ordinary.code, 0, ordinary)
        (LOCAL_APPDATA / product / "1.0" / "version.dll").write_bytes(PLANTED)
        first = self.start(launcher, elevated=True)
        self.assertEqual(first.code, 0, first)  # the planted DLL was not loaded: it would end with 53
        account = self.account_folder(first)
        target = account / product / "1.0"
        self.assertEqual(first.report()["module"], first.target + "\\probe.exe")
        self.assertEqual((target / "lib" / "data.txt").read_bytes(), b"data")
        self.assertFalse((target / "version.dll").exists())
        # Made with a DACL for SYSTEM and the administrators alone. Wine maps onto the mode only the
        # entries of the user and of Everyone, so these folders keep the server's default mode (775
        # here): what shows is that nobody else may write.
        for folder in (self.elevated_root, account, account / product, target):
            self.assertEqual(mode(folder) & 0o002, 0, folder)
        written = {p: p.stat().st_mtime_ns for p in target.rglob("*") if p.is_file()}
        second = self.start(launcher, elevated=True)
        self.assertEqual(second.code, 0, second)
        self.assertEqual(second.target, first.target)
        # The quick check's record matched: nothing written.
        self.assertEqual({p: p.stat().st_mtime_ns for p in target.rglob("*") if p.is_file()}, written)
        # The ordinary start after the elevated ones keeps to its own cache.
        after = self.start(launcher, elevated=False)
        self.assertEqual(after.target, ordinary.target)
        self.assertEqual(after.code, 53, after)

    def test_old_versions_are_removed_in_the_elevated_cache(self):
        extra = ["--accept-shared-target", "--remove-old-versions"]
        old = self.build("old", app=self.app, target="{CACHE_DIR}\\{PRODUCT}\\{VERSION}",
                         extra=["--product", "Elevated-versions", "--version", "1.0", *extra])
        new = self.build("new", app=self.app, target="{CACHE_DIR}\\{PRODUCT}\\{VERSION}",
                         extra=["--product", "Elevated-versions", "--version", "2.0", *extra])
        first = self.start(old, elevated=True)
        self.assertEqual(first.code, 0, first)
        product = self.account_folder(first) / "Elevated-versions"
        self.assertTrue((product / "1.0").is_dir())
        # The clean-up runs while the application does and gives way when it ends: this one stays a while.
        second = self.start(new, elevated=True, PROBE_SLEEP_MS="3000")
        self.assertEqual(second.code, 0, second)
        # An elevated start writes no trace into the user's folders: what is left shows the clean-up.
        self.assertEqual(sorted(p.name for p in product.iterdir()), ["2.0"], second)

    def test_an_elevated_run_scoped_temp_target_lies_outside_the_profile_and_is_removed_after(self):
        template = "{TEMP}\\torvex-e2e-elevated-{PID}"
        system_temp = e2e.PREFIX / "drive_c" / "windows" / "temp"
        places_before = set(system_temp.glob("torvex-*"))
        accepting, _ = self.launcher("run-accepting", template, ["--remove-after-exit", "--accept-shared-target"])
        run = self.start(accepting, elevated=True, PROBE_SLEEP_MS="200")
        self.assertEqual(run.code, 0, run)
        # In a folder of the start's own, of an unpredictable name, in the system's temporary folder.
        self.assertRegex(run.target, r"^C:\\windows\\Temp\\torvex-[0-9a-f]{32}\\torvex-e2e-elevated-\d+$")
        self.assertEqual(run.report()["module"].lower(), (run.target + "\\probe.exe").lower())
        self.assertEqual(set(system_temp.glob("torvex-*")), places_before, "the run folder or its place stayed")
        # Checked, the system's temporary folder is the user's under Wine: refused, nothing left.
        checked, _ = self.launcher("run-checked", template, ["--remove-after-exit"])
        refused = self.start(checked, elevated=True)
        self.assertEqual(refused.code, REFUSED, refused)
        self.assertIn("this start has administrator rights", refused.stderr)
        self.assertEqual(set(system_temp.glob("torvex-*")), places_before)
        # Unelevated, the same build unpacks into the user's own temporary folder.
        ordinary = self.start(checked, elevated=False)
        self.assertEqual(ordinary.code, 0, ordinary)
        self.assertRegex(ordinary.target, rf"^C:\\users\\{USER}\\Temp\\torvex-e2e-elevated-\d+$")

    def test_a_run_folder_taken_in_advance_in_the_system_temporary_folder_is_never_used(self):
        """Every name {PID} can give, taken in the system's temporary folder by another account and by
        the user's unelevated programs (a folder, a link to a folder elsewhere): the elevated start runs
        in a folder of its own, and what was there stays as it was."""
        template = "{TEMP}\\torvex-e2e-taken-{PID}"
        system_temp = e2e.PREFIX / "drive_c" / "windows" / "temp"
        elsewhere = self.work / "taken-elsewhere"
        elsewhere.mkdir(exist_ok=True)
        (elsewhere / "version.dll").write_bytes(PLANTED)
        taken = [system_temp / f"torvex-e2e-taken-{pid}" for pid in range(4, 4096, 4)]
        for index, path in enumerate(taken):
            if index % 2:
                path.symlink_to(elsewhere)
            else:
                path.mkdir()
                (path / "version.dll").write_bytes(PLANTED)
                os.chown(path, NOBODY, NOBODY)

        def clean():
            for path in taken:
                if path.is_symlink():
                    path.unlink()
                else:
                    shutil.rmtree(path, ignore_errors=True)
        self.addCleanup(clean)
        launcher, _ = self.launcher("run-taken", template, ["--remove-after-exit", "--accept-shared-target"])
        run = self.start(launcher, elevated=True)
        self.assertEqual(run.code, 0, run)  # the planted DLL was not loaded: it would end with 53
        self.assertRegex(run.target, r"^C:\\windows\\Temp\\torvex-[0-9a-f]{32}\\torvex-e2e-taken-\d+$")
        self.assertTrue(all(os.path.lexists(p) for p in taken), "something planted was removed")
        self.assertEqual(sorted(p.name for p in elsewhere.iterdir()), ["version.dll"])

    def test_a_plain_wine_start_is_an_ordinary_one_in_the_users_places(self):
        """What a Linux desktop, a file manager or Proton does: start the launcher with Wine's full
        token and nothing else. The default, a run-scoped and a {HOME} build all run from the user's
        own places, as from an ordinary start; only TORVEX_WINE_ELEVATION=1 asks for the elevated rules."""
        home = e2e.PREFIX / "drive_c" / "users" / USER / "torvex-e2e-plain-home"
        shutil.rmtree(home, ignore_errors=True)
        self.addCleanup(shutil.rmtree, home, True)
        cases = [
            ("default", "{CACHE_DIR}\\{PRODUCT}\\{VERSION}", [], rf"C:\\users\\{USER}\\AppData\\Local\\Elevated-plain-default\\1\.0"),
            ("run-scoped", "{TEMP}\\torvex-e2e-plain-{PID}", ["--remove-after-exit"], rf"C:\\users\\{USER}\\Temp\\torvex-e2e-plain-\d+"),
            ("home", "{HOME}\\torvex-e2e-plain-home\\{VERSION}", [], rf"C:\\users\\{USER}\\torvex-e2e-plain-home\\1\.0"),
        ]
        for name, template, extra, where in cases:
            launcher, _ = self.launcher(f"plain-{name}", template, extra)
            for setting in (None, "0", "yes"):
                with self.subTest(name, TORVEX_WINE_ELEVATION=setting):
                    env = {} if setting is None else {"TORVEX_WINE_ELEVATION": setting}
                    run = self.start(launcher, elevated=False, plain=True, **env)
                    self.assertEqual(run.code, 0, run)
                    self.assertTrue(run.started)
                    self.assertRegex(run.target, f"^{where}$")
                    self.assertIn("trust: under Wine, where elevation separates nothing, an ordinary start", run.trace)
            # The same build, the same plain start, asked for the elevated rules: refused.
            elevated = self.start(launcher, elevated=True)
            self.assertEqual(elevated.code, REFUSED, elevated)
            self.assertIn("this start has administrator rights", elevated.stderr)

    def test_the_trace_of_an_elevated_start_goes_only_where_administrators_alone_can_write(self):
        """TORVEX_ONEFILE_TRACE comes from the user's environment, which the user's unelevated programs
        set: an elevated start writes no trace into a folder the user can change (under Wine every folder
        is the user's, C:\\windows\\system32 too), says so in one line, and runs on."""
        launcher, _ = self.launcher("traced", extra=["--accept-shared-target"])
        system32 = e2e.PREFIX / "drive_c" / "windows" / "system32"
        user_temp = e2e.TEMP_DIR
        victim = user_temp / "torvex-e2e-trace-victim.txt"
        victim.write_bytes(b"the user's")
        self.addCleanup(victim.unlink, missing_ok=True)
        link = user_temp / "torvex-e2e-trace-link.txt"
        link.unlink(missing_ok=True)
        link.symlink_to(victim)
        self.addCleanup(link.unlink, missing_ok=True)
        cases = [
            ("a command file in the system folder", system32 / "torvex-e2e-trace.cmd", "C:\\windows\\system32\\torvex-e2e-trace.cmd"),
            ("a file in the user's temporary folder", user_temp / "torvex-e2e-trace.txt", None),
            ("a link to a file of the user's", link, None),
        ]
        note = ("Note, no start-up trace: this start has administrator rights, and TORVEX_ONEFILE_TRACE names a "
                "file in a folder that can be changed without them.\n")
        for what, path, spelled in cases:
            with self.subTest(what):
                if not path.is_symlink():
                    path.unlink(missing_ok=True)
                    self.addCleanup(path.unlink, missing_ok=True)
                # (the link itself, not where it leads, which windows_path would resolve)
                named = spelled or ("Z:" + str(path).replace("/", "\\"))
                run = self.start(launcher, elevated=True, TORVEX_ONEFILE_TRACE=named,
                                 TMP="C:\\x\r\necho injected")
                self.assertEqual(run.code, 0, run)
                self.assertTrue(run.started)
                self.assertEqual(run.stderr, note)
                if path.is_symlink():
                    self.assertEqual(victim.read_bytes(), b"the user's")
                else:
                    self.assertFalse(path.exists(), f"{path} was written")
        # An ordinary start still writes the trace it is asked for.
        ordinary_trace = user_temp / "torvex-e2e-trace.txt"
        run = self.start(launcher, elevated=False, TORVEX_ONEFILE_TRACE=windows_path(ordinary_trace))
        self.assertEqual(run.code, 0, run)
        self.assertIn(" target ", ordinary_trace.read_text(errors="replace"))

    def test_links_planted_for_the_feedback_file_leave_their_targets_as_they_were(self):
        """The feedback file's name in the user's temporary folder can be guessed: a symbolic or a hard
        link there for every process id must make the administrator neither create, empty nor remove
        the file it leads to. The elevated start makes its feedback file in its own place instead,
        names it to the application, and the splash still goes down when the application removes it."""
        image = self.work / "elevated-splash.png"
        image.write_bytes(e2e.png_rgba(40, 20, lambda x, y: (0, 255, 0, 255)))
        launcher, _ = self.launcher("splash", extra=["--accept-shared-target", "--splash", image])
        system_temp = e2e.PREFIX / "drive_c" / "windows" / "temp"
        places_before = set(system_temp.glob("torvex-*"))
        user_temp = e2e.TEMP_DIR
        user_temp.mkdir(parents=True, exist_ok=True)
        victim = self.work / "feedback-victim.txt"
        names = [user_temp / f"onefile_{pid}_splash_feedback.tmp" for pid in range(4, 4096, 4)]
        for kind in ("symbolic link", "hard link"):
            with self.subTest(kind):
                victim.write_bytes(b"the user's")
                for path in names:
                    if kind == "symbolic link":
                        path.symlink_to(victim)
                    else:
                        os.link(victim, path)
                try:
                    run = self.start(launcher, elevated=True, PROBE_DELETE_FEEDBACK="300", PROBE_EXIT_CODE="6")
                    self.assertEqual(run.code, 6, run)
                    report = run.report()
                    self.assertRegex(report["feedback_path"],
                                     r"^C:\\windows\\Temp\\torvex-[0-9a-f]{32}\\onefile_\d+_splash_feedback\.tmp$")
                    self.assertEqual(report["feedback_size"], 0)
                    self.assertGreaterEqual(report["splash_gone_after_ms"], 0, "the splash stayed up")
                    self.assertEqual(victim.read_bytes(), b"the user's")
                    self.assertTrue(all(os.path.lexists(p) for p in names), "a planted link was removed")
                    if kind == "hard link":
                        self.assertEqual(os.stat(victim).st_nlink, len(names) + 1)
                    self.assertEqual(set(system_temp.glob("torvex-*")), places_before, "the start's own place stayed")
                finally:
                    for path in names:
                        if os.path.lexists(path):
                            path.unlink()

    def test_a_home_template_started_elevated_is_refused_with_nothing_written(self):
        launcher, product = self.launcher("home", "{HOME}\\torvex-e2e-elevated-home\\{VERSION}")
        home = e2e.PREFIX / "drive_c" / "users" / USER / "torvex-e2e-elevated-home"
        shutil.rmtree(home, ignore_errors=True)
        self.addCleanup(shutil.rmtree, home, True)
        run = self.start(launcher, elevated=True)
        self.assertEqual(run.code, REFUSED, run)
        self.assertIn(f"this start has administrator rights, and 'C:\\users\\{USER}' can be changed without them", run.stderr)
        self.assertFalse(run.started)
        self.assertFalse(home.exists(), "something was written")

    def test_an_elevated_cache_someone_else_made_first_is_refused_never_used(self):
        # (what is put where the account's folder goes, and who is named)
        cases = [
            ("another account's folder", "folder", "NT AUTHORITY\\ANONYMOUS LOGON"),
            ("a folder an unelevated program of the user made", "user-folder", None),
            ("a link to another account's folder", "link", "NT AUTHORITY\\ANONYMOUS LOGON"),
            ("a link to a folder of the user's", "link-to-user", None),
        ]
        launcher, product = self.launcher("taken")
        probe = self.start(launcher, elevated=True)  # learns the account's folder from the target
        account = self.account_folder(probe)
        for what, how, named in cases:
            with self.subTest(what):
                shutil.rmtree(self.elevated_root, ignore_errors=True)
                self.elevated_root.mkdir()
                os.chmod(self.elevated_root, 0o700)
                elsewhere = self.work / f"elsewhere-{how}"
                shutil.rmtree(elsewhere, ignore_errors=True)
                elsewhere.mkdir()
                (elsewhere / "version.dll").write_bytes(PLANTED)
                if how in ("folder", "user-folder"):
                    account.mkdir()
                    (account / "version.dll").write_bytes(PLANTED)
                    if how == "folder":
                        os.chown(account, NOBODY, NOBODY)
                    elsewhere = account
                else:
                    if how == "link":
                        os.chown(elsewhere, NOBODY, NOBODY)
                    account.symlink_to(elsewhere)
                before = sorted(p.name for p in elsewhere.iterdir())
                run = self.start(launcher, elevated=True)
                self.assertEqual(run.code, REFUSED, run)
                self.assertIn(f"'{probe.target.rsplit(chr(92), 2)[0]}' can be changed", run.stderr)
                if named is not None:
                    self.assertIn(f"can be changed by {named}.", run.stderr)
                else:
                    self.assertIn("this start has administrator rights", run.stderr)
                self.assertFalse(run.started)
                self.assertEqual(sorted(p.name for p in elsewhere.iterdir()), before, "something was written there")
                if how.startswith("link"):
                    self.assertTrue(account.is_symlink(), "the link was removed or replaced")

    def test_a_root_the_check_cannot_read_is_refused_never_unchecked(self):
        # Wine opens no \\?\GLOBALROOT path: the root cannot be resolved, so the start is refused
        # (before, it went unchecked). A \\?\Volume{...} spelling cannot be written in a template
        # (its braces are a placeholder's); it reaches a launcher only through {PROGRAM_DIR} or {TEMP}.
        template = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\torvex-e2e\\{VERSION}"
        launcher, _ = self.launcher("globalroot", template)
        for elevated in (False, True):
            with self.subTest(elevated=elevated):
                run = self.start(launcher, elevated=elevated)
                self.assertEqual(run.code, REFUSED, run)
                self.assertEqual(run.stderr, f"Error, refusing target '{run.target}': the permissions of '{run.target}' cannot "
                                             "be read (error 161). Start it from a folder only you and the administrators can change.\n")
                self.assertFalse(run.started)


if __name__ == "__main__":
    main()
