"""The npm package: made from the built kits by scripts/npm-packages.sh, packed with npm pack, and
installed from those tarballs into an empty project with no registry (npm looks nowhere else). npm
picks the platform package by its os and cpu fields, as it does from the registry; `npx torvex` then
builds a launcher that runs. The Windows install is made with npm's --os win32, and its torvex.exe is
run under Wine, through the package's own command."""
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import e2e
from e2e import LauncherTest, SOURCE, TORVEX, main, run_windows, torvex, windows_path

NOWHERE = "http://127.0.0.1:9/"  # no registry: any request fails at once
# Loaded before the package's command, it runs as node runs it on Windows: process.platform is win32,
# and the program it starts is a Windows program (here started through Wine).
AS_WINDOWS = """Object.defineProperty(process, "platform", { value: "win32" });
const cp = require("child_process");
const spawn = cp.spawn;
cp.spawn = (file, args, options) => spawn("wine", [file, ...args], options);
"""


class NpmPackage(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tarballs = cls.work / "tarballs"
        made = subprocess.run([SOURCE / "scripts" / "npm-packages.sh", cls.tarballs], capture_output=True, text=True,
                              env=cls.npm_env())
        if made.returncode != 0:
            raise AssertionError(made.stdout + made.stderr)
        cls.version = torvex("--version").stdout.split()[-1]

    @classmethod
    def npm_env(cls):
        # A cache of the test's own: nothing from the machine's npm cache, nothing left in it.
        return dict(os.environ, npm_config_cache=str(cls.work / "npm-cache"), npm_config_update_notifier="false")

    def tarball(self, name):
        return self.tarballs / f"{name}-{self.version}.tgz"

    def install(self, name, *npm_options):
        """An empty project that installs torvex as a user does, from the tarball; the platform
        packages npm would fetch from a registry are given as tarballs too (overrides)."""
        project = self.work / name
        shutil.rmtree(project, ignore_errors=True)
        project.mkdir()
        (project / "package.json").write_text(json.dumps({
            "name": name, "version": "1.0.0", "private": True,
            "overrides": {"@torvex/linux-x64": f"file:{self.tarball('torvex-linux-x64')}",
                          "@torvex/win32-x64": f"file:{self.tarball('torvex-win32-x64')}"}}))
        installed = subprocess.run(["npm", "install", "--save-dev", "--offline", "--no-audit", "--no-fund",
                                    "--registry", NOWHERE, *npm_options, str(self.tarball("torvex"))],
                                   cwd=project, capture_output=True, text=True, env=self.npm_env())
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        return project

    def test_the_tarballs_hold_the_shim_and_one_kit_each(self):
        listed = {}
        for name in ("torvex", "torvex-linux-x64", "torvex-win32-x64"):
            names = subprocess.run(["tar", "tzf", self.tarball(name)], capture_output=True, text=True, check=True)
            listed[name] = set(names.stdout.split())
        self.assertEqual(listed["torvex"], {"package/package.json", "package/README.md", "package/bin/torvex.js"})
        for name, tool in (("torvex-linux-x64", "bin/torvex"), ("torvex-win32-x64", "bin/torvex.exe")):
            for part in (tool, "lib/torvex/launcher.exe", "lib/torvex/launcher-console.exe", "share/torvex/manifest.xml",
                         "share/torvex/default.ico", "share/torvex/mingw-w64.cmake", "share/doc/torvex/README.md",
                         "lib/cmake/Torvex/TorvexConfig.cmake"):
                self.assertIn(f"package/{part}", listed[name], name)
        # The same kit images as the build's: the npm torvex makes the same launchers.
        stage = Path(TORVEX).resolve().parents[1]
        unpacked = self.work / "unpacked-linux"
        unpacked.mkdir(exist_ok=True)
        subprocess.run(["tar", "xzf", self.tarball("torvex-linux-x64"), "-C", unpacked], check=True)
        self.assertEqual((unpacked / "package" / "lib" / "torvex" / "launcher.exe").read_bytes(),
                         (stage / "lib" / "torvex" / "launcher.exe").read_bytes())

    def test_npx_torvex_builds_a_launcher_on_linux(self):
        project = self.install("linux-project")
        manifest = json.loads((project / "package.json").read_text())
        self.assertIn("torvex", manifest["devDependencies"])
        # npm chose by os and cpu: the Linux build only.
        self.assertEqual(sorted(p.name for p in (project / "node_modules" / "@torvex").iterdir()), ["linux-x64"])
        version = subprocess.run(["npx", "--offline", "torvex", "--version"], cwd=project, capture_output=True,
                                 text=True, env=self.npm_env())
        self.assertEqual((version.returncode, version.stdout), (0, f"torvex {self.version}\n"), version.stderr)
        app = self.app_dir("npm-app", {"lib/x.txt": b"x"})
        built = subprocess.run(["npx", "--offline", "torvex", "build", "--quiet", "--app-dir", str(app), "-o", "Npm.exe",
                                "--target-template", "{CACHE_DIR}\\torvex-e2e\\npm"],
                               cwd=project, capture_output=True, text=True, env=self.npm_env())
        self.assertEqual(built.returncode, 0, built.stderr)
        self.assertEqual(run_windows(project / "Npm.exe", ["via npx"]).report()["argv"][1:], ["via npx"])
        # torvex's exit codes and its one-line errors come through the command unchanged.
        bad = subprocess.run(["npx", "--offline", "torvex", "build", "--level", "99", "--app-dir", str(app)],
                             cwd=project, capture_output=True, text=True, env=self.npm_env())
        self.assertEqual(bad.returncode, 2, bad.stderr)
        self.assertTrue(bad.stderr.startswith("torvex: --level wants a number"), bad.stderr)
        # Without the platform package the command names it and the command that installs it, the
        # version this torvex wants included; --omit=optional is blamed only when npm is set to it.
        kit = project / "node_modules" / "@torvex" / "linux-x64"
        (kit / "bin" / "torvex").unlink()
        broken = subprocess.run(["npx", "--offline", "torvex", "--version"], cwd=project, capture_output=True,
                                text=True, env=self.npm_env())
        self.assertEqual(broken.returncode, 4, broken.stderr)
        self.assertIn(f"@torvex/linux-x64 is installed in {kit} but has no bin/torvex: 'npm install --save-dev "
                      f"@torvex/linux-x64@{self.version}' installs it", broken.stderr)
        shutil.rmtree(project / "node_modules" / "@torvex")
        for omit, blamed in (({}, False), ({"npm_config_omit": "optional"}, True), ({"npm_config_optional": "false"}, True)):
            with self.subTest(omit=omit):
                missing = subprocess.run(["npx", "--offline", "torvex", "--version"], cwd=project, capture_output=True,
                                         text=True, env=dict(self.npm_env(), **omit))
                self.assertEqual(missing.returncode, 4, missing.stderr)
                # One line of torvex's, after whatever npm itself warns of.
                said = [line for line in missing.stderr.splitlines() if line.startswith("torvex")]
                self.assertEqual(said, missing.stderr.splitlines()[-1:], missing.stderr)
                self.assertIn("torvex: @torvex/linux-x64, the torvex for this system, is not installed: 'npm install "
                              f"--save-dev @torvex/linux-x64@{self.version}' installs it", missing.stderr)
                self.assertEqual("--omit=optional" in missing.stderr, blamed, missing.stderr)

    def test_an_install_for_windows_gets_torvex_exe_and_its_command_runs_it(self):
        project = self.install("windows-project", "--os", "win32", "--cpu", "x64")
        self.assertEqual(sorted(p.name for p in (project / "node_modules" / "@torvex").iterdir()), ["win32-x64"])
        tool = project / "node_modules" / "@torvex" / "win32-x64" / "bin" / "torvex.exe"
        app = self.app_dir("npm-windows-app", {"y.txt": b"y"})
        # The package's command as node runs it on Windows: process.platform is win32 there, and
        # the program it starts is a Windows program (here started through Wine).
        preload = self.work / "as-windows.js"
        preload.write_text(AS_WINDOWS)
        env = dict(self.npm_env(), **e2e.WINE_ENV)
        shim = project / "node_modules" / "torvex" / "bin" / "torvex.js"
        built = subprocess.run(["node", "-r", str(preload), str(shim), "build", "--quiet", "--app-dir",
                                f"Z:{app}".replace("/", "\\"), "-o", "Win.exe",
                                "--target-template", "{CACHE_DIR}\\torvex-e2e\\npm-windows"],
                               cwd=project, capture_output=True, text=True, env=env)
        self.assertEqual(built.returncode, 0, built.stderr)
        self.assertTrue(tool.is_file())
        self.assertEqual(run_windows(project / "Win.exe", ["windows"]).report()["argv"][1:], ["windows"])


    def test_the_guides_script_runtime_recipe_runs_as_written(self):
        """The guide's recipe for a packed Node.js, its project file and its commands as the README
        has them, in a fresh npm project: the runtime comes as a tarball and never lands in
        node_modules/.bin (where it would shadow the node that runs npx torvex), the launcher runs the
        script with the user's arguments, and the Windows torvex builds the same bytes from it."""
        readme = (SOURCE / "README.md").read_text()
        section = readme[readme.index("### Script runtimes"):]
        settings = json.loads(re.search(r"```json\n(.*?)```", section, re.S).group(1))
        commands = [line for line in re.search(r"```sh\n(.*?)```", section, re.S).group(1).splitlines() if line.strip()]
        # The first step installs torvex; here from this build's tarballs (the registry has no such kit).
        self.assertEqual(commands[0], "npm install --save-dev torvex")
        project = self.install("recipe-project")
        (project / "torvex.json").write_text(json.dumps(settings))
        (project / "my-tool").mkdir()
        (project / "my-tool" / "main.js").write_text(
            'console.log(JSON.stringify(process.argv.slice(2)));\nprocess.exitCode = 5;\n')
        # The runtime comes from the npm registry; its tarball is kept in a cache of the build's own.
        env = dict(self.npm_env(), npm_config_cache=str(e2e.BUILD / "test-downloads" / "npm-cache"),
                   npm_config_prefer_offline="true")
        for command in commands[1:]:
            ran = subprocess.run(["bash", "-c", command], cwd=project, capture_output=True, text=True, env=env,
                                 timeout=600)
            if ran.returncode != 0 and command.startswith("npm pack"):
                self.skipTest(f"the runtime could not be fetched from the npm registry: {ran.stderr.strip()[-200:]}")
            self.assertEqual(ran.returncode, 0, f"{command}\n{ran.stdout}{ran.stderr}")
        self.assertFalse((project / "node_modules" / ".bin" / "node").exists())
        version = subprocess.run(["npx", "--offline", "torvex", "--version"], cwd=project, capture_output=True,
                                 text=True, env=self.npm_env())
        self.assertEqual((version.returncode, version.stdout), (0, f"torvex {self.version}\n"), version.stderr)
        launcher = project / settings["output"]
        listing = torvex("list", launcher).stdout
        self.assertIn('arguments:       "{TARGET_DIR}\\app\\main.js", then the user\'s', listing)
        self.assertIn("launcher:        console", listing)
        target = e2e.LOCAL_APPDATA / settings["product"]
        shutil.rmtree(target, ignore_errors=True)
        self.addCleanup(shutil.rmtree, target, True)
        # Under Wine, Node.js writes its output to a file, never a pipe, and skips its platform check.
        out = self.work / "recipe-out.txt"
        with open(out, "wb") as stdout:
            run = subprocess.run(["wine", str(e2e.HARNESS)], stdout=stdout, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL, timeout=180, close_fds=False,
                                 env=dict(e2e.WINE_ENV, NODE_SKIP_PLATFORM_CHECK="1", HARNESS_UNELEVATED="1",
                                          HARNESS_COMMAND_LINE=f'"{windows_path(launcher)}" one "two words"'))
        lines = out.read_text(errors="replace").replace("\r\n", "\n").splitlines()
        self.assertIn("harness-exit-code=5", lines, lines)
        self.assertIn('["one","two words"]', lines)
        # On Windows the same project and the same last step, through torvex.exe: the same launcher.
        windows = self.install("recipe-windows", "--os", "win32", "--cpu", "x64")
        shutil.copy(project / "torvex.json", windows / "torvex.json")
        shutil.copytree(project / "dist", windows / "dist")
        preload = self.work / "recipe-as-windows.js"
        preload.write_text(AS_WINDOWS)
        self.assertEqual(commands[-1], "npx torvex build")
        built = subprocess.run(["node", "-r", str(preload), str(windows / "node_modules" / "torvex" / "bin" / "torvex.js"),
                                "build"], cwd=windows, capture_output=True, text=True, env=dict(self.npm_env(), **e2e.WINE_ENV))
        self.assertEqual(built.returncode, 0, built.stderr)
        self.assertEqual((windows / settings["output"]).read_bytes(), launcher.read_bytes())

if __name__ == "__main__":
    main()
