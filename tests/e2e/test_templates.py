"""The target directory and the run-scoped values, seen from outside a real launcher."""
import shutil
import subprocess

import e2e
from e2e import LauncherTest, LOCAL_APPDATA, TEMP_DIR, USER, main, run_windows


class TargetDirectory(LauncherTest):
    def test_default_template_unpacks_into_local_application_data(self):
        launcher = self.build("vorlane", target="{CACHE_DIR}\\{PRODUCT}\\{VERSION}",
                              extra=["--product", "Vorlane", "--version", "1.3.0"])
        run = run_windows(launcher)
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.report()["module"], f"C:\\users\\{USER}\\AppData\\Local\\Vorlane\\1.3.0\\probe.exe")
        self.assertTrue((LOCAL_APPDATA / "Vorlane" / "1.3.0" / "probe.exe").is_file())

    def test_relative_template_resolves_against_the_current_directory(self):
        launcher = self.build("relative", target="relative-target\\{PRODUCT}", extra=["--product", "Rel"])
        # The current directory is the user's own (the prefix's temporary folder), not the checkout: a
        # checkout below /tmp lies in a folder everyone may change, where the launcher rightly refuses
        # to unpack.
        cwd = TEMP_DIR / "torvex-e2e-relative-cwd"
        shutil.rmtree(cwd, ignore_errors=True)
        cwd.mkdir(parents=True)
        self.addCleanup(shutil.rmtree, cwd, True)
        run = run_windows(launcher, cwd=cwd)
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.report()["module"],
                         f"C:\\users\\{USER}\\Temp\\torvex-e2e-relative-cwd\\relative-target\\Rel\\probe.exe")

    def test_failed_expansion_after_some_text_is_reported_then_ends_abnormally(self):
        launcher = self.build("badtemplate", target="x{NOSUCH}", extra=["--unchecked"])
        run = run_windows(launcher, cwd=self.work)
        self.assertEqual(run.code, 3, run)
        self.assertEqual(run.stderr, "Error, couldn't runtime expand spec 'x{NOSUCH}'.\n")
        self.assertEqual(run.stdout, "")

    def test_expansion_without_any_text_is_reported_too(self):
        """A placeholder damaged at the template's start ({BACHE_DIR}) leaves no text to make a path
        of: the failure is still named, never an end without a word."""
        for name, template in (("emptytemplate", "{NOSUCH}\\x"), ("damagedtemplate", "{BACHE_DIR}\\P\\1.0")):
            launcher = self.build(name, target=template, extra=["--unchecked"])
            for elevated in (False, True):
                with self.subTest(template=template, elevated=elevated):
                    run = run_windows(launcher, cwd=self.work, elevated=elevated)
                    self.assertEqual(run.code, 3, run)
                    self.assertEqual(run.stderr, f"Error, couldn't runtime expand spec '{template}'.\n")
                    self.assertEqual(run.stdout, "")


SHELL_FOLDERS = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"


def set_local_app_data(value, kind="REG_EXPAND_SZ"):
    """Sets (or, for None, deletes) where the shell keeps the user's local application data."""
    command = (["reg", "delete", SHELL_FOLDERS, "/v", "Local AppData", "/f"] if value is None else
               ["reg", "add", SHELL_FOLDERS, "/v", "Local AppData", "/t", kind, "/d", value, "/f"])
    done = subprocess.run(["wine", *command], env=e2e.WINE_ENV, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"reg failed: {done.stdout}{done.stderr}")


class KnownFolders(LauncherTest):
    """{CACHE_DIR} and {HOME} name the folders the shell names, wherever the user's local application
    data was redirected, without the launcher loading the shell (a start loads only what it needs)."""

    def test_cache_dir_follows_the_shell_wherever_it_was_put(self):
        launcher = self.build("known-cache", target="{CACHE_DIR}\\torvex-e2e-known-folders")
        self.addCleanup(set_local_app_data, "%USERPROFILE%\\AppData\\Local")
        drive_c, profile = e2e.PREFIX / "drive_c", f"C:\\users\\{USER}"
        for made in ("torvex-e2e-redirected-cache", "torvex-e2e-system-drive-cache",
                     f"users/{USER}/Redirected Cache"):
            self.addCleanup(shutil.rmtree, drive_c / made, True)
        # Each folder exists: the shell names no folder that does not (that case comes last).
        for made in ("torvex-e2e-redirected-cache", "torvex-e2e-system-drive-cache",
                     f"users/{USER}/Redirected Cache"):
            (drive_c / made).mkdir(parents=True, exist_ok=True)
        cases = [
            # (value, its type, the folder it names; None where another variable leaves it to the shell)
            ("%USERPROFILE%\\AppData\\Local", "REG_EXPAND_SZ", f"{profile}\\AppData\\Local"),
            ("%userprofile%\\Redirected Cache", "REG_EXPAND_SZ", f"{profile}\\Redirected Cache"),
            ("C:\\torvex-e2e-redirected-cache", "REG_SZ", "C:\\torvex-e2e-redirected-cache"),
            ("C:\\torvex-e2e-redirected-cache\\", "REG_EXPAND_SZ", "C:\\torvex-e2e-redirected-cache"),
            ("%SystemDrive%\\torvex-e2e-system-drive-cache", "REG_EXPAND_SZ", None),
            (None, None, None),
        ]
        for value, kind, folder in cases:
            with self.subTest(value=value, kind=kind):
                set_local_app_data(value, kind)
                run = run_windows(launcher)
                self.assertEqual(run.code, 0, run)
                report = run.report()
                shell = report["known_folders"]["local_app_data"].rstrip("\\")
                self.assertEqual(report["module"], shell + "\\torvex-e2e-known-folders\\probe.exe")
                if folder is not None:
                    self.assertEqual(shell.lower(), folder.lower())
        # A folder that is not there: the shell refuses it, the expansion fails before any text, the
        # launcher says so and makes nothing there.
        set_local_app_data("%USERPROFILE%\\torvex-e2e-not-there")
        run = run_windows(launcher)
        self.assertEqual((run.code, run.stdout, run.stderr),
                         (3, "", "Error, couldn't runtime expand spec '{CACHE_DIR}\\torvex-e2e-known-folders'.\n"))
        self.assertFalse((drive_c / "users" / USER / "torvex-e2e-not-there").exists())

    def test_home_is_the_profile_folder(self):
        launcher = self.build("known-home", target="{HOME}\\torvex-e2e-known-home")
        self.addCleanup(shutil.rmtree, e2e.PREFIX / "drive_c" / "users" / USER / "torvex-e2e-known-home", True)
        run = run_windows(launcher)
        self.assertEqual(run.code, 0, run)
        report = run.report()
        self.assertEqual(report["module"], f"C:\\users\\{USER}\\torvex-e2e-known-home\\probe.exe")
        self.assertEqual(report["known_folders"]["profile"], f"C:\\users\\{USER}")

    def test_a_start_loads_neither_the_shell_nor_the_window_system(self):
        launcher = self.build("known-loads", target="{CACHE_DIR}\\torvex-e2e-known-loads")
        run = run_windows(launcher, env={"WINEDEBUG": "+pid,+loaddll"})
        self.assertEqual(run.code, 0, run)
        launcher_pid = int(run.report()["env"]["TORVEX_ONEFILE_PARENT"])
        loaded = [line.rsplit("\\", 1)[-1].split('"')[0].lower() for line in run.stderr.splitlines()
                  if line.startswith(f"{launcher_pid:04x}:") and "Loaded L" in line]
        self.assertIn("kernel32.dll", loaded)
        for library in ("shell32.dll", "user32.dll", "ole32.dll", "gdi32.dll"):
            self.assertNotIn(library, loaded)


class RunScopedValues(LauncherTest):
    def test_inherited_values_never_survive_into_a_run(self):
        launcher = self.build("inherit", target="{CACHE_DIR}\\torvex-e2e\\RunScopedValues\\{RANDOM}")
        inherited = {"TORVEX_ONEFILE_START": "111", "TORVEX_ONEFILE_TIME_US": "222",
                     "TORVEX_ONEFILE_RANDOM": "inheritedXX", "TORVEX_ONEFILE_PARENT": "99999"}
        first = run_windows(launcher, env=inherited).report()
        second = run_windows(launcher, env=inherited).report()
        for report in (first, second):
            env = report["env"]
            self.assertNotIn("TORVEX_ONEFILE_START", env)
            self.assertNotIn("TORVEX_ONEFILE_TIME_US", env)
            self.assertNotEqual(env["TORVEX_ONEFILE_RANDOM"], "inheritedXX")
            self.assertEqual(len(env["TORVEX_ONEFILE_RANDOM"]), 11)
            self.assertNotEqual(env["TORVEX_ONEFILE_PARENT"], "99999")
            # The unpacked path and the child agree on the one value of the run.
            self.assertIn("\\" + env["TORVEX_ONEFILE_RANDOM"] + "\\probe.exe", report["module"])
            # The feedback file name carries this launcher's id.
            self.assertIn("onefile_" + env["TORVEX_ONEFILE_PARENT"] + "_splash", report["feedback_path"])
        self.assertNotEqual(first["env"]["TORVEX_ONEFILE_RANDOM"], second["env"]["TORVEX_ONEFILE_RANDOM"])

    def test_time_values_reach_the_child_as_used(self):
        launcher = self.build("times", target="{CACHE_DIR}\\torvex-e2e\\RunScopedValues\\t\\{TIME}-{TIME_US}")
        report = run_windows(launcher).report()
        env = report["env"]
        self.assertRegex(env["TORVEX_ONEFILE_START"], r"^\d{18}$")
        self.assertRegex(env["TORVEX_ONEFILE_TIME_US"], r"^\d{6}$")
        self.assertIn(f"\\{env['TORVEX_ONEFILE_START']}-{env['TORVEX_ONEFILE_TIME_US']}\\", report["module"])
        self.assertNotIn("TORVEX_ONEFILE_RANDOM", env)

    def test_time_values_come_from_the_precise_clock(self):
        """Windows' ordinary clock moves in 15.6 ms steps, so {TIME_US} would take some 64 values;
        Wine's moves at every call and hides it. The launcher must ask the precise clock."""
        launcher = self.build("precise", target="{CACHE_DIR}\\torvex-e2e\\RunScopedValues\\p\\{TIME_US}",
                              subsystem="console")
        run = run_windows(launcher, env={"WINEDEBUG": "+relay"})
        self.assertEqual(run.code, 0, run)
        # The launcher's thread is the one that creates its target; its clock calls come before that.
        lines = run.stderr.splitlines()
        thread = next(line.split(":", 1)[0] for line in lines
                      if "CreateDirectoryW" in line and "RunScopedValues" in line)
        own = [line for line in lines if line.startswith(thread + ":Call ")]
        first_target = next(i for i, line in enumerate(own) if "RunScopedValues" in line)
        clock_calls = [line.split("Call ", 1)[1].split("(")[0] for line in own[:first_target]
                       if "GetSystemTime" in line]
        self.assertIn("GetSystemTimePreciseAsFileTime", " ".join(clock_calls), own[:first_target])


if __name__ == "__main__":
    main()
