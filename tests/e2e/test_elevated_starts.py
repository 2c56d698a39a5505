"""A start with administrator rights runs nothing that a program without them could have changed.

Wine gives every program started from Linux the full token of a split pair: a plain Wine start is
"Run as administrator" (elevated=True below). An ordinary start goes through the harness, which uses
the linked limited token, as Explorer does. Wine reports every folder of the prefix (C:\\ProgramData
and C:\\windows\\Temp too) as owned by the user, who could change them without administrator rights:
so under Wine an elevated start of the default template is refused at C:\\ProgramData, as on a Windows
machine where that folder belonged to the user. Where a test needs the elevated start to get past the
check, to show where it unpacks, reuses and removes, its build opts out with --accept-shared-target
(the folders it makes are still made for the administrators alone).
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

    def start(self, launcher, elevated, **env):
        trace = self.work / f"{launcher.stem}-{time.monotonic_ns()}.trace"
        mark = self.work / f"{launcher.stem}-{time.monotonic_ns()}.mark"
        report = self.work / f"{launcher.stem}-{time.monotonic_ns()}.json"
        run = run_windows(launcher, env={"TORVEX_ONEFILE_TRACE": windows_path(trace), "PROBE_MARK": windows_path(mark),
                                         **WINDOWS_ORDER, **env}, elevated=elevated)
        run.trace = trace.read_text(errors="replace") if trace.exists() else ""
        run.started = mark.exists()
        target = re.search(r"^\s*\d+ target (.*)$", run.trace, re.M)
        run.target = target.group(1) if target else None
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
        self.assertTrue(elevated.target.startswith("C:\\ProgramData\\Torvex Onefile\\S-1-5-"), elevated.trace)
        self.assertIn("trust: an elevated start", elevated.trace)
        # Wine shows C:\ProgramData as the user's: the elevated start refuses it, and nothing runs.
        self.assertEqual(elevated.code, REFUSED, elevated)
        self.assertEqual(elevated.stderr,
                         f"Error, refusing target '{elevated.target}': this start has administrator rights, and "
                         f"'C:\\ProgramData' can be changed without them, by {self.user_account(elevated)}. "
                         "Only a build made with --accept-shared-target runs from there.\n")
        self.assertFalse(elevated.started)
        self.assertFalse(self.elevated_root.exists(), "something was made below C:\\ProgramData")
        # The next ordinary start still uses its own cache (and, by Windows' DLL order, the planted DLL:
        # what an unelevated program plants there is the unelevated user's own business).
        again = self.start(launcher, elevated=False)
        self.assertEqual(again.target, ordinary.target)
        self.assertEqual(again.code, 53, again)

    def user_account(self, run):
        found = re.search(r"can be changed without them, by (.*?)\. Only", run.stderr)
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
        second = self.start(launcher, elevated=True)
        self.assertEqual(second.code, 0, second)
        self.assertEqual(second.target, first.target)
        self.assertNotIn("unpacked:", second.trace)  # the quick check's record matched: nothing written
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
        self.assertIn("old versions: clean-up done", second.trace)
        self.assertEqual(sorted(p.name for p in product.iterdir()), ["2.0"], second.trace)

    def test_an_elevated_run_scoped_temp_target_lies_outside_the_profile_and_is_removed_after(self):
        template = "{TEMP}\\torvex-e2e-elevated-{PID}"
        system_temp = e2e.PREFIX / "drive_c" / "windows" / "temp"
        accepting, _ = self.launcher("run-accepting", template, ["--remove-after-exit", "--accept-shared-target"])
        run = self.start(accepting, elevated=True, PROBE_SLEEP_MS="200")
        self.assertEqual(run.code, 0, run)
        self.assertRegex(run.target, r"^C:\\windows\\Temp\\torvex-e2e-elevated-\d+$")
        self.assertEqual(run.report()["module"].lower(), (run.target + "\\probe.exe").lower())
        self.assertIn("directory created " + run.target, run.trace)
        self.assertEqual(list(system_temp.glob("torvex-e2e-elevated-*")), [], "the run folder stayed")
        # Checked, the system's temporary folder is the user's under Wine: refused, nothing made.
        checked, _ = self.launcher("run-checked", template, ["--remove-after-exit"])
        refused = self.start(checked, elevated=True)
        self.assertEqual(refused.code, REFUSED, refused)
        self.assertIn("this start has administrator rights", refused.stderr)
        self.assertEqual(list(system_temp.glob("torvex-e2e-elevated-*")), [])
        # Unelevated, the same build unpacks into the user's own temporary folder.
        ordinary = self.start(checked, elevated=False)
        self.assertEqual(ordinary.code, 0, ordinary)
        self.assertRegex(ordinary.target, rf"^C:\\users\\{USER}\\Temp\\torvex-e2e-elevated-\d+$")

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
                                             "be read (error 161). Only a build made with --accept-shared-target runs from there.\n")
                self.assertFalse(run.started)


if __name__ == "__main__":
    main()
