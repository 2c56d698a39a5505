"""--remove-old-versions: the first start of a new version removes the other versions of the same
product beside it, and nothing else: no folder without the product's marker, no other product's, none
a running launcher uses, never what a link leads to."""
import os
import shutil
import subprocess

import e2e
from e2e import LauncherTest, main, run_windows, torvex, wait_for, windows_path


class OldVersions(LauncherTest):
    TEMPLATE = "{CACHE_DIR}\\torvex-e2e\\OldVersions\\shared\\{VERSION}"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.shared = e2e.LOCAL_APPDATA / "torvex-e2e" / "OldVersions" / "shared"
        cls.elsewhere = cls.work / "elsewhere"
        cls.launchers = {}
        for version in ("1.0", "2.0", "3.0"):
            cls.launchers[version] = cls.build(f"oldver-{version}", files={"lib/data.txt": version.encode()},
                                               target=cls.TEMPLATE,
                                               extra=["--product", "OldVer", "--company", "Torvex Tests", "--version",
                                                      version, "--remove-old-versions"], subsystem="console")
        cls.other = cls.build("other-5", files={"lib/data.txt": b"other"}, target=cls.TEMPLATE,
                              extra=["--product", "Other", "--company", "Torvex Tests", "--version", "5.0",
                                     "--remove-old-versions"])

    def setUp(self):
        shutil.rmtree(self.shared, ignore_errors=True)
        shutil.rmtree(self.elsewhere, ignore_errors=True)

    def start(self, version, **env):
        run = run_windows(self.launchers[version], env={"PROBE_EXIT_CODE": "7", **env})
        self.assertEqual(run.code, 7, run)
        return run

    def start_running(self, version, mark):
        """A launcher of this version that keeps running until the test lets it go (it ends by itself
        after 6 seconds)."""
        env = dict(e2e.WINE_ENV, PROBE_MARK=windows_path(mark), PROBE_SLEEP_MS="6000")
        process = subprocess.Popen(["wine", str(self.launchers[version])], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, close_fds=False)
        self.addCleanup(process.kill)
        wait_for(mark)
        return process

    def listing(self):
        return sorted(p.name for p in self.shared.iterdir())

    def test_three_versions_in_turn_and_what_is_kept(self):
        # Beside the versions: a folder that looks like one but has no marker, another product's version,
        # and a link to a folder of the user's.
        run = run_windows(self.other, env={"PROBE_EXIT_CODE": "7"})
        self.assertEqual(run.code, 7, run)
        (self.shared / "9.9").mkdir(parents=True)
        (self.shared / "9.9" / "notes.txt").write_bytes(b"not a version of ours")
        (self.elsewhere / "mine").mkdir(parents=True)
        (self.elsewhere / "mine" / "photo.jpg").write_bytes(b"the user's")
        os.symlink(self.elsewhere / "mine", self.shared / "link-to-mine")

        first = self.start_running("1.0", self.work / "v1.mark")
        trace = self.work / "v2.trace"
        trace.unlink(missing_ok=True)
        self.start("2.0", TORVEX_ONEFILE_TRACE=windows_path(trace))
        self.assertIn("old versions: kept 1.0: a launcher of it is running", trace.read_text())
        self.assertIn("1.0", self.listing())
        first.wait(timeout=60)

        # A link among the siblings that leads to a version of this product (a copy of 2.0, marker and
        # all): removed as a link on Windows, kept under Wine; what it leads to is untouched either way.
        shutil.copytree(self.shared / "2.0", self.elsewhere / "copy-of-2.0")
        os.symlink(self.elsewhere / "copy-of-2.0", self.shared / "link-to-a-version")

        trace = self.work / "v3.trace"
        trace.unlink(missing_ok=True)
        self.start("3.0", TORVEX_ONEFILE_TRACE=windows_path(trace))
        steps = trace.read_text()
        self.assertIn("old versions: removed 1.0", steps)
        self.assertIn("old versions: removed 2.0", steps)
        self.assertIn("old versions: kept 9.9: it holds no marker of this product", steps)
        self.assertIn("old versions: kept 5.0: it holds no marker of this product", steps)
        self.assertIn("old versions: kept link-to-mine: a link to no version of this product", steps)
        left = self.listing()
        self.assertTrue(set(left) - {"link-to-a-version"} == {"3.0", "5.0", "9.9", "link-to-mine"}, left)
        self.assertEqual((self.shared / "9.9" / "notes.txt").read_bytes(), b"not a version of ours")
        self.assertEqual((self.shared / "5.0" / "lib" / "data.txt").read_bytes(), b"other")
        self.assertEqual((self.elsewhere / "mine" / "photo.jpg").read_bytes(), b"the user's")
        self.assertTrue((self.elsewhere / "copy-of-2.0" / "probe.exe").is_file(), "a link's destination was removed")
        self.assertTrue((self.elsewhere / "copy-of-2.0" / ".torvex-onefile-product").is_file())

        # The old version's launcher, started again, unpacks again whole and runs; being the first start
        # of 1.0 now, it removes the other version of the product in turn.
        self.start("1.0")
        self.assertEqual(sorted(e2e.tree(self.shared / "1.0")), [".torvex-onefile-product", "lib/data.txt", "probe.exe"])
        self.assertEqual((self.shared / "1.0" / "lib" / "data.txt").read_bytes(), b"1.0")
        self.assertNotIn("3.0", self.listing())

    def test_a_start_whose_target_was_there_removes_nothing(self):
        self.start("1.0")
        self.start("2.0")
        self.assertEqual(self.listing(), ["2.0"])
        # An older version of this product appears beside it (copied, marker and all); 2.0 starts again:
        # its target was there, so it is not the first start of 2.0 and removes nothing.
        shutil.copytree(self.shared / "2.0", self.shared / "0.5")
        trace = self.work / "again.trace"
        trace.unlink(missing_ok=True)
        self.start("2.0", TORVEX_ONEFILE_TRACE=windows_path(trace))
        self.assertEqual(self.listing(), ["0.5", "2.0"])
        steps = trace.read_text()
        self.assertNotIn("old versions:", steps)
        self.assertIn("unpacked: 0 entries written", steps)

    def test_the_setting_in_list_and_the_templates_it_refuses(self):
        self.assertIn("old versions:    removed by the first start of a new version",
                      torvex("list", self.launchers["1.0"]).stdout)
        app = self.app_dir("refused-app", {})
        for template, extra in [("{TEMP}\\App-{PID}", []), ("{CACHE_DIR}\\App\\{VERSION}\\{RANDOM}", []),
                                ("{CACHE_DIR}\\App\\{VERSION}", ["--remove-after-exit"]),
                                ("{CACHE_DIR}\\App", []), ("{CACHE_DIR}\\{VERSION}\\bin", [])]:
            with self.subTest(template=template):
                output = self.work / "refused.exe"
                result = torvex("build", "--app-dir", app, "--main", "probe.exe", "-o", output, "--target-template",
                                template, "--remove-old-versions", *extra, check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn("--remove-old-versions", result.stderr)
                self.assertFalse(output.exists())


if __name__ == "__main__":
    main()
