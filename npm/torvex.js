#!/usr/bin/env node
// The torvex command of the npm package: runs the torvex of this platform, which npm installed as one
// of the package's optional dependencies (each names the system and processor it is for, so npm
// installs only the one that fits), with the same arguments, standard streams and exit code.
"use strict";

const { spawn } = require("child_process");
const fs = require("fs");
const path = require("path");

const builds = {
  "linux x64": { pkg: "@torvex/linux-x64", tool: "bin/torvex" },
  "win32 x64": { pkg: "@torvex/win32-x64", tool: "bin/torvex.exe" },
};

function fail(message) {
  process.stderr.write(`torvex: ${message}\n`);
  process.exit(4);  // torvex's own code for a launcher kit that is missing
}

function toolPath() {
  const platform = `${process.platform} ${process.arch}`;
  const build = builds[platform];
  if (!build) {
    fail(`no build of torvex for ${process.platform}-${process.arch} in this package (there are: ` +
         `${Object.keys(builds).map((key) => key.replace(" ", "-")).join(", ")})`);
  }
  let manifest;
  try {
    manifest = require.resolve(`${build.pkg}/package.json`);
  } catch {
    fail(`${build.pkg}, the torvex for this system, is not installed: ${howToInstall(build.pkg)}`);
  }
  const tool = path.join(path.dirname(manifest), build.tool);
  if (!fs.existsSync(tool)) {
    fail(`${build.pkg} is installed in ${path.dirname(manifest)} but has no ${build.tool}: ${howToInstall(build.pkg)}`);
  }
  return tool;
}

// How to get the platform package: the version this torvex names, and --omit=optional as the cause
// only when npm says that it is set.
function howToInstall(pkg) {
  let version = "";
  try {
    version = require("../package.json").optionalDependencies[pkg] || "";
  } catch {}
  const wanted = version ? `${pkg}@${version}` : pkg;
  const omit = `${process.env.npm_config_omit || ""}`.split(/[\s,]+/).includes("optional") ||
               process.env.npm_config_optional === "false";
  return `'npm install --save-dev ${wanted}' installs it` +
         (omit ? " (npm is set to omit optional dependencies, --omit=optional, and left it out)" : "");
}

const child = spawn(toolPath(), process.argv.slice(2), { stdio: "inherit" });
// Ctrl+C in a terminal reaches torvex itself (it removes what it was writing and ends with 130): this
// process only waits for it. A signal sent to this process alone is passed on.
process.on("SIGINT", () => {});
for (const signal of ["SIGTERM", "SIGHUP"]) process.on(signal, () => child.kill(signal));
child.on("error", (error) => fail(`cannot start ${child.spawnfile}: ${error.message}`));
child.on("exit", (code, signal) => {
  if (signal) {
    process.removeAllListeners(signal);
    process.kill(process.pid, signal);
    return;
  }
  process.exit(code);
});
