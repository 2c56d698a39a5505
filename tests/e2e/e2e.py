"""Shared pieces of the end-to-end tests: building launchers with torvex and running them under Wine.

The tests run from CTest, which passes TORVEX_BIN, TORVEX_WIN_BUILD, TORVEX_SOURCE and
TORVEX_TEST_WORK; the Wine session (prefix, wineserver, Xvfb) is started by the test fixture.
"""
import getpass
import json
import os
import pty
import select
import signal
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import zlib
from pathlib import Path

# Where things are: CTest passes them; run by hand, they follow from this file's place and
# TORVEX_BUILD_DIR, the one build-directory setting every script honours.
SOURCE = Path(os.environ.get("TORVEX_SOURCE", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("TORVEX_BUILD_DIR", SOURCE / "build"))
TORVEX = os.environ.get("TORVEX_BIN", str(BUILD / "stage" / "bin" / "torvex"))
WIN_BUILD = Path(os.environ.get("TORVEX_WIN_BUILD", BUILD / "win"))
WORK = Path(os.environ.get("TORVEX_TEST_WORK", BUILD / "native" / "test-work"))
# Where launchers built by LauncherTest.build put their payload, when not torvex's own choice.
PAYLOAD_PLACEMENT = os.environ.get("TORVEX_TEST_PAYLOAD_PLACEMENT", "")
SESSION = SOURCE / "scripts" / "wine-session"
PROBE = WIN_BUILD / "probe.exe"
HARNESS = WIN_BUILD / "harness.exe"
USER = getpass.getuser()


def wine_environment():
    """This process's environment with the Wine session's settings (prefix, display, ...)."""
    text = subprocess.run([str(SESSION), "env"], check=True, capture_output=True, text=True).stdout
    env = dict(os.environ)
    for line in text.splitlines():
        name, _, value = line.replace("export ", "", 1).partition("=")
        env[name] = value.strip("'")
    return env


def __getattr__(name):
    """The Wine settings are read on first use, so importing this module starts no process."""
    if name in globals():
        return globals()[name]
    if name == "WINE_ENV":
        globals()["WINE_ENV"] = wine_environment()
    elif name == "PREFIX":
        globals()["PREFIX"] = Path(__getattr__("WINE_ENV")["WINEPREFIX"])
    elif name == "LOCAL_APPDATA":
        globals()["LOCAL_APPDATA"] = __getattr__("PREFIX") / "drive_c" / "users" / USER / "AppData" / "Local"
    elif name == "TEMP_DIR":
        globals()["TEMP_DIR"] = __getattr__("PREFIX") / "drive_c" / "users" / USER / "Temp"
    else:
        raise AttributeError(f"module 'e2e' has no attribute {name!r}")
    return globals()[name]


# A time stamp that no write of the launcher can produce (2001-01-01): files aged to it show every rewrite.
OLD = 978307200


def tree(root):
    """{relative path: bytes} of every file below root."""
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def age_tree(root):
    for p in root.rglob("*"):
        os.utime(p, (OLD, OLD), follow_symlinks=False)


def rewritten(root):
    """The files below root written since age_tree."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() and p.stat().st_mtime != OLD)


def windows_path(path):
    """The Z: drive path under which Wine shows a Linux path."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def crc_checksum(data):
    crc = zlib.crc32(data)
    return 1 if crc == 0 else crc


def record(name, content, checksum=None):
    """One record of the payload stream."""
    encoded = name.encode("utf-16-le") + b"\0\0"
    stored = crc_checksum(content) if checksum is None else checksum
    return encoded + struct.pack("<QI", len(content), stored) + content


END_MARK = b"\0\0"


def block_around_frame(frame):
    """Magic, the frame, zero fill to a multiple of 8 and the count."""
    block = b"VQZ" + frame
    block += b"\0" * ((8 - len(block) % 8) % 8)
    return block + struct.pack("<Q", len(block))


def raw_frame(stream, window_log=17):
    """A zstd frame of raw blocks, built by hand so that any header can be written."""
    frame = bytes([0x28, 0xB5, 0x2F, 0xFD, 0x00, (window_log - 10) << 3])
    pieces = [stream[i:i + 0x20000] for i in range(0, len(stream), 0x20000)] or [b""]
    for index, piece in enumerate(pieces):
        header = (1 if index == len(pieces) - 1 else 0) | (len(piece) << 3)
        frame += struct.pack("<I", header)[:3] + piece
    return frame


class Run:
    """What a Windows program did: exit code, output and duration. Wine hands a Linux parent the
    low 8 bits of the code, except that a nonzero code whose low byte is 0 arrives as 1."""

    def __init__(self, completed, seconds):
        self.code = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.seconds = seconds

    def report(self):
        """The probe's JSON report on standard output."""
        for line in self.stdout.splitlines():
            if line.startswith("{"):
                return json.loads(line)
        raise AssertionError(f"no probe report in output:\n{self.stdout}\n{self.stderr}")

    def __repr__(self):
        return f"Run(code={self.code}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def start_command(exe, *args, elevated=False, plain=False):
    """The command line that starts a Windows program as the tests mean it. Wine gives every program
    started from Linux the full administrator token, what Windows gives "Run as administrator"; a
    launcher takes that for an ordinary start under Wine (plain=True: what a Linux desktop or Proton
    does), and follows Windows' elevated rules only when TORVEX_WINE_ELEVATION=1 asks (elevated=True).
    An ordinary start (the default) goes through the harness, which starts the program with the
    linked limited token, as Explorer does for a program a user double-clicks. Output and exit code
    are the program's either way."""
    if elevated:
        return ["env", "TORVEX_WINE_ELEVATION=1", "wine", str(exe), *map(str, args)]
    if plain:
        return ["wine", str(exe), *map(str, args)]
    # A program Wine finds by name ("cmd"), or a path already written the Windows way, stays as it is.
    text = str(exe)
    named = text if (":\\" in text or "/" not in text) else windows_path(exe)
    return ["wine", str(HARNESS), "--as-user", named, *map(str, args)]


def run_windows(exe, args=(), env=None, timeout=120, cwd=None, input=None, elevated=False, plain=False):
    """Runs a Windows program; launchers (and anything else) start unelevated unless elevated=True
    (Windows' elevated rules) or plain=True (a plain Wine start)."""
    full_env = dict(__getattr__("WINE_ENV"))
    full_env.update(env or {})
    start = time.monotonic()
    # close_fds=False: with the default, every start of Wine from here took a second longer.
    # Standard error goes to a file, not a pipe: the desktop process that Wine starts for a program's
    # first windowing or COM call inherits it and keeps it open a second after the program has ended.
    with tempfile.TemporaryFile() as errors:
        command = start_command(exe, *args, elevated=elevated, plain=plain or exe == HARNESS)
        completed = subprocess.run(command, env=full_env, stdout=subprocess.PIPE, stderr=errors,
                                   text=True, errors="replace", timeout=timeout, cwd=cwd, close_fds=False,
                                   input=input)
        seconds = time.monotonic() - start
        errors.seek(0)
        # The same universal-newline text a pipe in text mode gives.
        completed.stderr = errors.read().decode(errors="replace").replace("\r\n", "\n").replace("\r", "\n")
    return Run(completed, seconds)


def run_with_harness(command_line, env=None, timeout=120, cwd=None, elevated=False):
    """Runs an exact Windows command line (unelevated unless elevated=True); returns the run and the
    program's full 32-bit exit code."""
    harness_env = dict(env or {})
    harness_env["HARNESS_COMMAND_LINE"] = command_line
    if not elevated:
        harness_env["HARNESS_UNELEVATED"] = "1"
    run = run_windows(HARNESS, env=harness_env, timeout=timeout, cwd=cwd)
    for line in run.stdout.splitlines():
        if line.startswith("harness-exit-code="):
            return run, int(line.split("=", 1)[1])
    raise AssertionError(f"harness reported no exit code: {run}")


def torvex(*args, check=True):
    completed = subprocess.run([TORVEX, *map(str, args)], capture_output=True, text=True)
    if check and completed.returncode != 0:
        raise AssertionError(f"torvex {' '.join(map(str, args))} failed:\n{completed.stderr}")
    return completed


class ConsoleSession:
    """A Windows program (a launcher, or cmd) running on its own pseudo-terminal, as in a terminal
    window: Wine delivers Ctrl+C to it, and cmd reads what is typed."""

    def __init__(self, exe, env, args=(), elevated=False):
        full_env = dict(__getattr__("WINE_ENV"))
        full_env.update(env)
        command = start_command(exe, *args, elevated=elevated)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvpe(command[0], command, full_env)
        self.status = None
        self.output = b""  # everything the terminal showed, as Wine's console wrote it

    def press_ctrl_c(self):
        os.write(self.fd, b"\x03")

    def type_line(self, text):
        os.write(self.fd, text.encode() + b"\r")

    def pump(self, seconds):
        """Drains the terminal for a while; a program writing to a full terminal would block."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            readable, _, _ = select.select([self.fd], [], [], 0.05)
            if readable:
                try:
                    self.output += os.read(self.fd, 65536)
                except OSError:
                    time.sleep(0.05)

    def wait(self, timeout):
        """Seconds until the launcher ended (draining its terminal meanwhile), or None on time-out."""
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            readable, _, _ = select.select([self.fd], [], [], 0.05)
            if readable:
                try:
                    self.output += os.read(self.fd, 65536)
                except OSError:
                    pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
                return time.monotonic() - start
        return None

    @property
    def exit_code(self):
        """The launcher's exit code as Wine hands it on (see Run)."""
        return None if self.status is None else os.waitstatus_to_exitcode(self.status)

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
        os.close(self.fd)


def wait_for(path, timeout=30):
    start = time.monotonic()
    while not path.exists():
        if time.monotonic() - start > timeout:
            raise AssertionError(f"{path} never appeared")
        time.sleep(0.02)


class LauncherTest(unittest.TestCase):
    """Gives each test class a work directory and helpers to build launchers into it."""

    @classmethod
    def setUpClass(cls):
        WORK.mkdir(parents=True, exist_ok=True)
        cls.work = Path(tempfile.mkdtemp(prefix=cls.__name__ + "-", dir=WORK))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def app_dir(cls, name, files, main_bytes=None):
        """An application tree: probe.exe first, then files (relative path -> bytes)."""
        root = cls.work / name
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        (root / "probe.exe").write_bytes(main_bytes if main_bytes is not None else PROBE.read_bytes())
        for relative, content in files.items():
            path = root / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
        return root

    @classmethod
    def build(cls, name, files=None, target=None, extra=(), app=None, block=None, subsystem="windows", main="probe.exe"):
        """Builds OUT.exe; unless told otherwise it unpacks below LOCAL_APPDATA/torvex-e2e/<class>/<name>.
        The probe is a console program; unless told otherwise (subsystem=None: the form torvex picks)
        it gets the windowed launcher, the one most tests are about."""
        output = cls.work / f"{name}.exe"
        if target is None:
            target = "{CACHE_DIR}\\torvex-e2e\\" + cls.__name__ + "\\" + name
            shutil.rmtree(cls.cache(name), ignore_errors=True)  # left by an earlier run of the tests
        level = [] if "--level" in map(str, extra) else ["--level", "3"]  # fast, unless the test chose
        args = ["build", "-o", output, "--quiet", *level, "--target-template", target, *extra]
        # The payload tests run a second time with every payload after the image (CMakeLists.txt).
        if PAYLOAD_PLACEMENT and "--payload-placement" not in map(str, extra):
            args += ["--payload-placement", PAYLOAD_PLACEMENT]
        if subsystem is not None:
            args += ["--subsystem", subsystem]
        if block is not None:
            args += ["--payload-block", block]
        else:
            args += ["--app-dir", app if app is not None else cls.app_dir(name + "-app", files or {}),
                     "--main", main]
        torvex(*args)
        return output

    @classmethod
    def cache(cls, name):
        return __getattr__("LOCAL_APPDATA") / "torvex-e2e" / cls.__name__ / name


def main():
    unittest.main(verbosity=2)


def png_rgba(width, height, pixel):
    """A PNG image; pixel(x, y) gives (red, green, blue, alpha)."""
    rows = b"".join(b"\0" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


class Screen:
    """A screenshot of the test display as RGB triples."""

    def __init__(self):
        for attempt in range(5):  # xwd fails now and then while windows come and go
            grabbed = subprocess.run(["xwd", "-root", "-silent"], env=__getattr__("WINE_ENV"), capture_output=True)
            if grabbed.returncode == 0:
                break
            time.sleep(0.05)
        grabbed.check_returncode()
        xwd = grabbed.stdout
        converted = subprocess.run(["convert", "xwd:-", "-depth", "8", "rgb:-"], input=xwd, capture_output=True,
                                   check=True).stdout
        self.width, self.height = 1920, 1080
        assert len(converted) == self.width * self.height * 3, len(converted)
        self.rgb = converted

    def pixel(self, x, y):
        offset = (y * self.width + x) * 3
        return tuple(self.rgb[offset:offset + 3])

    def bounding_box(self, colour):
        """(left, top, right, bottom) of the pixels of exactly this colour, inclusive, or None."""
        target = bytes(colour)
        rows = [y for y in range(self.height)
                if self.rgb.find(target, y * self.width * 3, (y + 1) * self.width * 3) >= 0]
        if not rows:
            return None
        xs = []
        for y in (rows[0], rows[-1]):
            row = self.rgb[y * self.width * 3:(y + 1) * self.width * 3]
            xs += [x for x in range(self.width) if row[x * 3:x * 3 + 3] == target]
        return min(xs), rows[0], max(xs), rows[-1]
