"""Reproducible launchers: the launcher kit built a second time, from a copy of the source tree in
another folder, is the same bytes, and so are the launchers torvex makes from either kit."""
import os
import re
import shutil
import subprocess
from pathlib import Path

from e2e import BUILD, LauncherTest, SOURCE, TORVEX, WIN_BUILD, main, run_windows


class ReproducibleKit(LauncherTest):
    def test_two_builds_of_one_commit_give_byte_identical_launchers(self):
        cache = (WIN_BUILD / "CMakeCache.txt").read_text()
        third_party = re.search(r"^TORVEX_THIRD_PARTY:PATH=(.*)$", cache, re.M).group(1)
        stage = Path(TORVEX).resolve().parents[1]
        # Another folder, another path: nothing of the first build's place may show in the image.
        source = self.work / "second-source"
        shutil.rmtree(source, ignore_errors=True)
        shutil.copytree(SOURCE, source, symlinks=True,
                        ignore=lambda folder, names: [n for n in names if Path(folder) == SOURCE and n in ("build", ".git")])
        second = self.work / "second-build"
        shutil.rmtree(second, ignore_errors=True)
        configured = subprocess.run(["cmake", "-S", source, "-B", second, f"-DCMAKE_TOOLCHAIN_FILE={source}/cmake/mingw-w64.cmake",
                                     f"-DTORVEX_STAGE={second}/stage", f"-DTORVEX_THIRD_PARTY={third_party}",
                                     "-DCMAKE_BUILD_TYPE=Release"], capture_output=True, text=True)
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        built = subprocess.run(["cmake", "--build", second, "-j", str(os.cpu_count() or 2), "--target", "kit_launcher",
                                "kit_launcher_console"], capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stdout[-3000:] + built.stderr)
        for image in ("launcher.exe", "launcher-console.exe"):
            with self.subTest(image=image):
                first_bytes = (stage / "lib" / "torvex" / image).read_bytes()
                second_bytes = (second / "stage" / "lib" / "torvex" / image).read_bytes()
                differing = [i for i, (a, b) in enumerate(zip(first_bytes, second_bytes)) if a != b]
                self.assertEqual((len(first_bytes), differing[:8]), (len(second_bytes), []),
                                 "the kit images differ at these offsets")
        # A kit of the second images: the same torvex makes the same launcher from each.
        kit = self.work / "second-kit"
        shutil.rmtree(kit, ignore_errors=True)
        shutil.copytree(second / "stage" / "lib", kit / "lib")
        shutil.copytree(stage / "share" / "torvex", kit / "share" / "torvex")
        app = self.app_dir("reproducible-app", {"lib/data.txt": b"data" * 1000})
        (app / "tool.exe").write_bytes((app / "probe.exe").read_bytes())
        outputs = []
        for name, environment in (("first", os.environ), ("second", dict(os.environ, TORVEX_KIT=str(kit)))):
            for main_file in ("probe.exe", "tool.exe"):
                # One name: the version resource carries the output's file name.
                (self.work / f"reproducible-{name}-{main_file}").mkdir(exist_ok=True)
                out = self.work / f"reproducible-{name}-{main_file}" / "Same.exe"
                made = subprocess.run([TORVEX, "build", "--quiet", "--app-dir", app, "--main", main_file, "-o", out,
                                       "--product", "Same", "--splash", SOURCE / "demo" / "splash.png",
                                       "--subsystem", "windows" if main_file == "tool.exe" else "console",
                                       "--target-template", "{CACHE_DIR}\\torvex-e2e\\reproducible"],
                                      env=environment, capture_output=True, text=True)
                self.assertEqual(made.returncode, 0, made.stderr)
                outputs.append(out)
        self.assertEqual(outputs[0].read_bytes(), outputs[2].read_bytes())  # the console form
        self.assertEqual(outputs[1].read_bytes(), outputs[3].read_bytes())  # the windowed form
        self.assertEqual(run_windows(outputs[2], ["same"]).report()["argv"][1:], ["same"])


if __name__ == "__main__":
    main()
