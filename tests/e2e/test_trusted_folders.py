"""Nobody else's code runs: a target folder, or a folder above it, that another account can change is
refused before anything is written or started; the folders the launcher makes are the user's.

Under Wine a folder's owner and DACL come from its Unix owner and mode: a folder of another Unix user
is owned by ANONYMOUS LOGON, and the other-write bit is a write entry (with delete-child) for
Everyone. So "another account's folder" is a chown to nobody, and "everyone may write" a chmod o+w.
"""
import os
import shutil
import stat
import subprocess
import time
from pathlib import Path

import e2e
from e2e import LauncherTest, LOCAL_APPDATA, USER, main, run_windows, windows_path

NOBODY = 65534
REFUSED = 4
PLANTED = b"fake!"  # a 5-byte version.dll, as another account would leave one


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class TrustedFolders(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Every case below has a folder of its own here, in the prefix's C: (root's, mode 755 up to C:\).
        cls.base = LOCAL_APPDATA / "torvex-e2e" / cls.__name__
        shutil.rmtree(cls.base, ignore_errors=True)
        cls.base.mkdir(parents=True)
        os.chmod(cls.base, 0o755)
        cls.app = cls.app_dir("app", {"lib/data.txt": b"data"})

    def launcher(self, name, template, extra=()):
        return self.build(name, app=self.app, target=template, extra=list(extra))

    def windows(self, path):
        return f"C:\\users\\{USER}\\AppData\\Local\\" + str(path.relative_to(LOCAL_APPDATA)).replace("/", "\\")

    def start(self, launcher, **env):
        trace = self.work / f"{launcher.stem}-{time.monotonic_ns()}.trace"
        mark = self.work / f"{launcher.stem}-{time.monotonic_ns()}.mark"
        run = run_windows(launcher, env={"TORVEX_ONEFILE_TRACE": windows_path(trace), "PROBE_MARK": windows_path(mark),
                                         **env})
        run.trace = trace.read_text(errors="replace") if trace.exists() else ""
        run.started = mark.exists()
        return run

    def assert_refused(self, run, target, folder, account):
        self.assertEqual(run.code, REFUSED, run)
        self.assertEqual(run.stderr, f"Error, refusing target '{target}': '{folder}' can be changed by {account}. "
                                     "Start it from a folder only you and the administrators can change.\n")
        self.assertFalse(run.started, "the application started")
        self.assertNotIn("child started", run.trace)

    def test_folders_another_account_can_change_are_refused_before_anything_is_written(self):
        # (what, the folder the test spoils and how, which folder is named, by whom)
        cases = [
            ("another account's target, a DLL planted in it", "target", "chown", "target", "NT AUTHORITY\\ANONYMOUS LOGON"),
            ("a target everyone may write", "target", "o+w", "target", "Everyone"),
            ("a folder above it of another account", "parent", "chown", "parent", "NT AUTHORITY\\ANONYMOUS LOGON"),
            ("a folder above it everyone may empty", "parent", "o+w", "parent", "Everyone"),
            ("a target not there yet below a folder everyone may empty", "parent-only", "o+w", "parent",
             "Everyone"),
        ]
        for index, (what, spoiled, how, named, account) in enumerate(cases):
            with self.subTest(what):
                parent = self.base / f"case{index}"
                target = parent / "1.0"
                parent.mkdir()
                if spoiled != "parent-only":
                    target.mkdir()
                    (target / "version.dll").write_bytes(PLANTED)
                victim = target if spoiled == "target" else parent
                if how == "chown":
                    os.chown(victim, NOBODY, NOBODY)
                else:
                    os.chmod(victim, mode(victim) | 0o002)
                before = sorted(p.name for p in parent.rglob("*"))
                launcher = self.launcher(f"case{index}", self.windows(parent) + "\\{VERSION}",
                                         ["--version", "1.0"])
                run = self.start(launcher)
                self.assert_refused(run, self.windows(target), self.windows(target if named == "target" else parent),
                                    account)
                self.assertEqual(sorted(p.name for p in parent.rglob("*")), before, "something was written or removed")
                # The setting lets it run (the builder's decision), and shows
                # what the refusal prevents: the application loads the planted version.dll from its
                # own folder and fails with 53 (a real one would run its code).
                accepting = self.launcher(f"case{index}-accepting", self.windows(parent) + "\\{VERSION}",
                                          ["--version", "1.0", "--accept-shared-target"])
                run = self.start(accepting)
                self.assertIn("child started", run.trace)
                self.assertEqual(run.code, 0 if spoiled == "parent-only" else 53, run)
                self.assertIn("trust: the build accepts a shared target: not checked", run.trace)
                self.assertEqual((target / "lib" / "data.txt").read_bytes(), b"data")

    def test_permissions_are_checked_on_every_start_also_with_the_quick_check(self):
        parent = self.base / "quick"
        parent.mkdir()
        launcher = self.launcher("quick", self.windows(parent) + "\\app", ["--check", "quick"])
        first = self.start(launcher)
        self.assertEqual(first.code, 0, first)
        again = self.start(launcher)
        self.assertEqual(again.code, 0, again)
        self.assertNotIn("unpacked:", again.trace)  # the record matched: the quick path
        os.chown(parent / "app", NOBODY, NOBODY)
        (parent / "app" / "version.dll").write_bytes(PLANTED)
        refused = self.start(launcher)
        self.assert_refused(refused, self.windows(parent / "app"), self.windows(parent / "app"),
                            "NT AUTHORITY\\ANONYMOUS LOGON")
        self.assertTrue((parent / "app" / ".torvex-onefile-check").exists(), "the record was removed")

    def test_a_link_to_another_accounts_folder_is_refused(self):
        elsewhere = self.work / "elsewhere"
        elsewhere.mkdir()
        os.chown(elsewhere, NOBODY, NOBODY)
        parent = self.base / "linked"
        parent.mkdir()
        (parent / "app").symlink_to(elsewhere)
        launcher = self.launcher("linked", self.windows(parent) + "\\app")
        run = self.start(launcher)
        self.assertEqual(run.code, REFUSED, run)
        self.assertIn("can be changed by NT AUTHORITY\\ANONYMOUS LOGON", run.stderr)
        self.assertEqual(list(elsewhere.iterdir()), [])

    def test_the_per_user_cache_and_the_folders_the_launcher_makes_are_the_users(self):
        # The default template: nothing refused, the folders made are private (mode 700 under Wine,
        # whose DACL becomes the mode), what was there keeps its mode, and the next start passes too.
        launcher = self.build("cache", app=self.app, target="{CACHE_DIR}\\torvex-e2e-trust\\{PRODUCT}\\{VERSION}",
                              extra=["--product", "Trusted", "--version", "2.0"])
        made = LOCAL_APPDATA / "torvex-e2e-trust"
        shutil.rmtree(made, ignore_errors=True)
        local_mode = mode(LOCAL_APPDATA)
        self.addCleanup(shutil.rmtree, made, True)
        for start in ("first", "second"):
            with self.subTest(start):
                run = self.start(launcher)
                self.assertEqual(run.code, 0, run)
                self.assertIn(f"trust: C:\\users\\{USER}\\AppData\\Local", run.trace)
                for folder in (made, made / "Trusted", made / "Trusted" / "2.0"):
                    self.assertEqual(mode(folder) & 0o002, 0, folder)
                self.assertEqual(mode(LOCAL_APPDATA), local_mode, "a folder the launcher did not make was changed")

    def test_a_run_scoped_build_refused_below_a_shared_folder_removes_nothing(self):
        # Below a folder everyone may empty, the run-scoped build is refused and removes nothing there.
        shared = self.base / "shared-temp"
        shared.mkdir()
        os.chmod(shared, 0o777)
        (shared / "someone-elses.txt").write_bytes(b"keep")
        refused = self.build("run-scoped-shared", app=self.app, target=self.windows(shared) + "\\{PID}",
                             extra=["--remove-after-exit"])
        run = self.start(refused)
        self.assertEqual(run.code, REFUSED, run)
        self.assertIn("removal: this start did not create the target directory: nothing removed", run.trace)
        self.assertEqual(sorted(p.name for p in shared.iterdir()), ["someone-elses.txt"])


class NewFoldersWhereEveryoneInheritsWrite(LauncherTest):
    """A second prefix whose wineserver runs under umask 000: Wine creates folders in the server, so
    there every new folder is world-writable, as where new folders inherit write for everyone."""

    def setUp(self):
        self.prefix = self.work / "umask-prefix"
        if not self.prefix.exists():
            # A copy of the test prefix (its folders keep their 755), made while its server is idle.
            subprocess.run(["cp", "-a", str(e2e.PREFIX), str(self.prefix)], check=True)
        self.env = dict(e2e.WINE_ENV, WINEPREFIX=str(self.prefix))
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True)
        subprocess.run(["wineserver", "-p"], env=self.env, preexec_fn=lambda: os.umask(0), check=True)
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=self.env, capture_output=True)

    def test_folders_the_launcher_makes_let_nobody_else_in(self):
        local = self.prefix / "drive_c" / "users" / USER / "AppData" / "Local"
        control = local / "torvex-e2e-umask-control"
        # Output to nothing, never a pipe: the desktop process Wine starts keeps a pipe open.
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=lambda: os.umask(0))
        subprocess.run(["wine", "cmd", "/c", "mkdir", f"C:\\users\\{USER}\\AppData\\Local\\torvex-e2e-umask-control"],
                       env=self.env, timeout=120, **quiet)
        self.assertEqual(mode(control) & 0o002, 0o002, "the server's umask did not make new folders world-writable")
        launcher = self.build("umask", app=self.app_dir("umask-app", {"lib/data.txt": b"data"}),
                              target="{CACHE_DIR}\\torvex-e2e-umask\\{PRODUCT}\\{VERSION}",
                              extra=["--product", "Umask", "--version", "1.0"])
        made = local / "torvex-e2e-umask"
        shutil.rmtree(made, ignore_errors=True)
        for start in ("first", "second"):  # the second start checks what the first one made
            completed = subprocess.run(e2e.start_command(launcher), env=self.env, timeout=120, **quiet)
            self.assertEqual(completed.returncode, 0, start)
        # Wine turns the DACL into the mode: nobody else may write (the group bits are those of the
        # folder's Unix group, root's here, which Wine does not show as an account).
        for folder in (made, made / "Umask", made / "Umask" / "1.0"):
            self.assertEqual(mode(folder) & 0o002, 0, folder)
        self.assertEqual((made / "Umask" / "1.0" / "lib" / "data.txt").read_bytes(), b"data")

        # A run-scoped folder, seen while its application runs, then gone.
        temp = self.prefix / "drive_c" / "users" / USER / "Temp"
        run_scoped = self.build("umask-run-scoped", app=self.app_dir("umask-run-app", {}),
                                target="{TEMP}\\torvex-e2e-umask-{PID}", extra=["--remove-after-exit"])
        mark = self.work / "run-scoped.mark"
        process = subprocess.Popen(e2e.start_command(run_scoped), close_fds=False, **quiet,
                                   env=dict(self.env, PROBE_MARK=windows_path(mark), PROBE_SLEEP_MS="3000"))
        try:
            e2e.wait_for(mark, 60)
            folders = list(temp.glob("torvex-e2e-umask-*"))
            self.assertEqual(len(folders), 1, folders)
            self.assertEqual(mode(folders[0]) & 0o002, 0)
        finally:
            self.assertEqual(process.wait(60), 0)
        self.assertEqual(list(temp.glob("torvex-e2e-umask-*")), [])


if __name__ == "__main__":
    main()
