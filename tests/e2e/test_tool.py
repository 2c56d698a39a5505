"""torvex as its users meet it: resources of the built launcher, list and verify, help and exit codes,
and an installed copy used from outside the source tree."""
import json
import os
import random
import re
import signal
import stat
import struct
import subprocess
import shutil
import tempfile
import time
import zipfile
import zlib
from pathlib import Path

import e2e
from e2e import (END_MARK, PROBE, ConsoleSession, LauncherTest, SOURCE, TORVEX, block_around_frame, main, png_rgba,
                 raw_frame, record, run_windows, torvex, windows_path)
from pe_resources import (RT_GROUP_ICON, RT_ICON, RT_MANIFEST, RT_RCDATA, RT_VERSION, pe_checksum, resources,
                          stored_checksum, version_strings)


class BuiltLauncher(LauncherTest):
    def assert_one_torvex_line(self, result):
        """A failure says why in exactly one line on standard error, and nothing else."""
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("torvex: "), result.stderr)

    def test_hostile_files_given_to_list_and_verify_end_in_one_line_never_a_crash(self):
        launcher = self.build("Mutated", files={"lib/one.txt": b"one" * 1000})
        original = launcher.read_bytes()
        rng = random.Random(20261216)
        pe = int.from_bytes(original[0x3C:0x40], "little")
        outcomes = {}
        for index in range(200):
            image = bytearray(original)
            how = rng.choice(["headers", "anywhere", "field", "truncate"])
            if how == "headers":  # DOS, PE and section headers
                for _ in range(rng.randint(1, 8)):
                    image[rng.randrange(0, 0x400)] = rng.randrange(256)
            elif how == "anywhere":
                for _ in range(rng.randint(1, 8)):
                    image[rng.randrange(len(image))] ^= 1 << rng.randrange(8)
            elif how == "field":  # a whole header field set to an extreme
                at = rng.randrange(pe, pe + 24 + 240 + 40 * 8, 2)
                image[at:at + 4] = rng.choice([b"\0\0\0\0", b"\xff\xff\xff\xff", b"\x00\x00\x00\x80", b"\x03\x00\x00\x00"])
            else:
                del image[rng.randrange(len(image)):]
            case = self.work / "mutated-case.exe"
            case.write_bytes(bytes(image))
            for command in ("list", "verify"):
                result = torvex(command, case, check=False)
                where = f"case {index} ({how}), torvex {command}"
                self.assertGreaterEqual(result.returncode, 0, f"{where}: killed by a signal\n{result.stderr}")
                self.assertIn(result.returncode, (0, 1, 3), f"{where}: {result.stderr}")
                if result.returncode != 0:
                    self.assert_one_torvex_line(result)
                outcomes[result.returncode] = outcomes.get(result.returncode, 0) + 1
        print(f"200 mutated launchers, list and verify: {outcomes}")

    def test_blocks_the_launcher_cannot_unpack_are_refused_and_verify_agrees_with_it(self):
        """Each block: what verify says, what build says without --unchecked, and what the launcher
        built with --unchecked does. A block that verify or build calls bad never ends in a launcher
        by mistake; one they accept, the launcher unpacks and runs."""
        program = record("probe.exe", PROBE.read_bytes())
        data = record("lib\\data.txt", b"data " * 100)
        stream = program + data + END_MARK
        corrupt = bytearray(block_around_frame(raw_frame(stream)))
        corrupt[3 + 6] |= 0x06  # the first block's type: reserved
        checked = subprocess.run(["zstd", "-q", "-3", "--check", "-c"], input=stream, capture_output=True,
                                 check=True).stdout
        wrong_content_checksum = bytearray(checked)
        wrong_content_checksum[-1] ^= 0xFF
        # zstd's v0.7 format: a raw block with its size big-endian, then the end block. Debian's libzstd
        # decodes it; the launcher's decoder (and torvex's) has no old formats.
        v07 = (struct.pack("<I", 0xFD2FB527) + bytes([0, 7 << 3]) +
               bytes([0x40 | len(stream) >> 16, len(stream) >> 8 & 0xFF, len(stream) & 0xFF]) + stream + b"\xc0\0\0")
        decode_failure = (2, "Error, couldn't decode attached data.\n")
        cases = [
            # name, block, verify's exit code and words, build's words, the launcher's exit code and output
            ("a frame in zstd's v0.7 format", block_around_frame(v07), 3, "old zstd format (before v0.8)",
             decode_failure),
            ("an undecodable frame", bytes(corrupt), 3, "holds no complete zstd frame", decode_failure),
            ("a stream without its end mark", block_around_frame(raw_frame(program + data)), 1,
             "the record stream ends early", decode_failure),
            ("a wrong stored checksum", block_around_frame(raw_frame(program + record("lib\\b.txt", b"b", 0x1234) +
                                                                     END_MARK)), 1,
             "record 2 'lib\\b.txt': stored 00001234", decode_failure),
            ("a window larger than the launcher's", block_around_frame(raw_frame(stream, window_log=28)), 1,
             "the frame needs a window of 256.0 MiB", decode_failure),
            ("a name that leads out of the target", block_around_frame(raw_frame(program + record("..\\up.txt", b"u") +
                                                                                 END_MARK)), 1,
             "a name the launcher refuses", decode_failure),
            ("a name longer than the launcher's", block_around_frame(raw_frame(program + record("n" * 1024, b"u") +
                                                                               END_MARK)), 1,
             "a name of 1024 UTF-16 units", decode_failure),
            ("a wrong content checksum of the frame", block_around_frame(bytes(wrong_content_checksum)), 1,
             "Restored data doesn't match checksum", decode_failure),
            # The launcher reads the block to its end as well: after the end mark the frame ends, the fill
            # and the count follow, and nothing else.
            ("a wrong count", block_around_frame(raw_frame(stream))[:-8] + b"\xff" * 8, 1,
             "the fill or the count after the frame is wrong", decode_failure),
        ]
        for index, (what, block, verify_code, words, (launcher_code, launcher_output)) in enumerate(cases):
            with self.subTest(what):
                path = self.work / f"given-{index}.bin"
                path.write_bytes(block)
                verified = torvex("verify", path, check=False)
                self.assertEqual(verified.returncode, verify_code, verified.stderr)
                self.assert_one_torvex_line(verified)
                self.assertIn(f"'{path}'", verified.stderr)
                self.assertIn(words, verified.stderr)
                out = self.work / f"given-{index}.exe"
                built = torvex("build", "--payload-block", path, "-o", out, check=False)
                self.assertEqual(built.returncode, 3, built.stderr)
                self.assert_one_torvex_line(built)
                self.assertIn(f"the payload block '{path}'", built.stderr)
                self.assertIn(words, built.stderr)
                self.assertEqual(list(self.work.glob(f"given-{index}.exe*")), [])
                run = run_windows(self.build(f"given-{index}", block=path, extra=["--unchecked"]))
                self.assertEqual(run.code, launcher_code, run)
                if launcher_output is not None:
                    self.assertEqual(run.stdout, launcher_output)
        # What they accept, the launcher unpacks: records without a checksum are said to be unchecked.
        unchecked = program + record("lib\\none.txt", b"no checksum", checksum=0) + END_MARK
        sound = self.work / "sound.bin"
        sound.write_bytes(block_around_frame(subprocess.run(["zstd", "-q", "-3", "--check", "-c"], input=unchecked,
                                                            capture_output=True, check=True).stdout))
        self.assertEqual(torvex("verify", sound).stdout,
                         "ok: 2 records, 1 checked and every checksum matches; 1 carries no checksum\n")
        launcher = self.build("given-sound", block=sound)
        self.assertEqual(run_windows(launcher).code, 0)
        # A main program without a checksum is never unpacked, so never started: refused by both.
        none = self.work / "none.bin"
        none.write_bytes(block_around_frame(raw_frame(record("probe.exe", PROBE.read_bytes(), checksum=0) +
                                                      record("a.txt", b"a", checksum=0) + END_MARK)))
        verified = torvex("verify", none, check=False)
        self.assertEqual(verified.returncode, 1)
        self.assertIn("the main program's record carries no checksum", verified.stderr)
        run = run_windows(self.build("given-none", block=none, extra=["--unchecked"]))
        self.assertEqual(run.code, 2, run)
        self.assertRegex(run.stderr, r"^Error, couldn't launch child: the payload's record of '.*\\probe\.exe' carries "
                                     r"no checksum, so it is never unpacked\.\n$")

    def test_what_is_not_a_file_is_refused_at_once_naming_it(self):
        fifo = self.work / "a-fifo"
        os.mkfifo(fifo)
        directory = self.work / "a-directory"
        directory.mkdir()
        for path, kind in [(fifo, "a pipe, socket or device"), (directory, "a directory"),
                           (Path("/dev/null"), "a pipe, socket or device")]:
            for command in (["list", path], ["verify", path],
                            ["build", "--payload-block", path, "-o", self.work / "not-a-file.exe"]):
                with self.subTest(command=[str(c) for c in command]):
                    # Nobody ever writes to the FIFO: waiting on it would end in the time-out.
                    result = subprocess.run([TORVEX, *map(str, command)], capture_output=True, text=True, timeout=20)
                    self.assertEqual(result.returncode, 3, result.stderr)
                    self.assert_one_torvex_line(result)
                    self.assertIn(f"'{path}'", result.stderr)
                    if command[0] != "build":
                        self.assertIn(f"is not a file but {kind}", result.stderr)

    def test_a_launcher_cut_short_is_named_a_damaged_launcher(self):
        launcher = self.build("CutShort", files={"lib/big.bin": os.urandom(300000)})
        whole = launcher.read_bytes()
        size, offset = map(int, re.search(r"payload: +(\d+) bytes .*, at offset (\d+) of the file",
                                          torvex("list", launcher).stdout).groups())
        # In the payload's frame, and in its count: either way the block is incomplete.
        for cut in (offset + 1000, offset + size - 5):
            with self.subTest(cut=cut):
                damaged = self.work / "cut-short.exe"
                damaged.write_bytes(whole[:cut])
                for command in ("list", "verify"):
                    result = torvex(command, damaged, check=False)
                    self.assertEqual(result.returncode, 3, result.stderr)
                    self.assert_one_torvex_line(result)
                    self.assertIn(f"'{damaged}' is a damaged launcher: the file ends at byte {cut}", result.stderr)
                    self.assertIn("the launcher is cut short", result.stderr)

    def test_a_long_verify_or_list_shows_progress_on_a_terminal(self):
        """A small block that unpacks to 64 GiB (zeros, in zstd's RLE blocks; no checksum, so the time
        is the decoding's): verify and list take seconds (16 GiB took only 0.6 s on a quiet machine),
        and say how far they are on a terminal; with no terminal they say nothing."""
        import pty
        import select
        piece, pieces = 1 << 17, 1 << 19
        head = record("app.exe", b"MZ")  # the main program, with its checksum
        head += "big.bin".encode("utf-16-le") + b"\0\0" + struct.pack("<QI", piece * pieces, 0)
        frame = bytes([0x28, 0xB5, 0x2F, 0xFD, 0x00, 7 << 3]) + struct.pack("<I", len(head) << 3)[:3] + head
        frame += (struct.pack("<I", (piece << 3) | 2)[:3] + b"\0") * pieces  # RLE blocks of zeros
        frame += struct.pack("<I", (2 << 3) | 1)[:3] + END_MARK  # the last block: the end mark
        block = self.work / "sixty-four-gib.bin"
        block.write_bytes(block_around_frame(frame))
        for command, final in (("verify", "ok: 2 records, 1 checked and every checksum matches; 1 carries no checksum"),
                               ("list", "2 records, 68719476738 bytes")):
            with self.subTest(command):
                pid, fd = pty.fork()
                if pid == 0:
                    os.execv(TORVEX, [TORVEX, command, str(block)])
                output, status = b"", None
                while status is None:
                    if select.select([fd], [], [], 0.05)[0]:
                        try:
                            output += os.read(fd, 65536)
                        except OSError:
                            pass
                    finished, code = os.waitpid(pid, os.WNOHANG)
                    if finished:
                        status = code
                try:
                    while select.select([fd], [], [], 0.2)[0]:
                        output += os.read(fd, 65536)
                except OSError:
                    pass
                os.close(fd)
                self.assertEqual(os.waitstatus_to_exitcode(status), 0, output)
                text = output.decode()
                self.assertIn(final, text)
                word = "verifying" if command == "verify" else "listing"
                shown = [float(part.split(": ")[1].split(" %")[0]) for part in re.split(r"[\r\n]", text)
                         if part.startswith(word + ": ")]
                self.assertGreaterEqual(len(shown), 2, text)
                self.assertEqual(shown, sorted(shown))
                self.assertEqual(shown[-1], 100.0)
                quiet = torvex(command, block)
                self.assertEqual(quiet.stderr, "")

    def test_every_option_lands_in_the_resources(self):
        splash = self.work / "splash.png"
        splash.write_bytes(png_rgba(8, 4, lambda x, y: (x * 30, y * 60, 200, 255)))
        icon = SOURCE / "demo" / "demo.ico"
        launcher = self.build("Resources", extra=[
            "--product", "Vorlane \u00c9dition", "--company", 'Quote "Co" \\ Ltd', "--version", "1.3.0",
            "--product-version", "1.3.7", "--splash", splash, "--icon", icon, "--file-description", "Vorlane, the editor",
            "--copyright", "\u00a9 2026 Quote Co"])
        found = resources(launcher.read_bytes())
        strings, fixed = version_strings(found[(RT_VERSION, 1)])
        self.assertEqual(strings["CompanyName"], 'Quote "Co" \\ Ltd')
        self.assertEqual(strings["ProductName"], "Vorlane \u00c9dition")
        self.assertEqual(strings["FileDescription"], "Vorlane, the editor")
        self.assertEqual(strings["LegalCopyright"], "\u00a9 2026 Quote Co")
        self.assertEqual(strings["FileVersion"], "1.3.0.0")
        self.assertEqual(strings["ProductVersion"], "1.3.7")
        self.assertEqual(strings["OriginalFilename"], "Resources.exe")
        self.assertEqual(strings["InternalName"], "Resources")
        self.assertEqual(fixed["file"], (1, 3, 0, 0))
        self.assertEqual(fixed["product"], (1, 3, 7, 0))
        self.assertEqual(found[(RT_RCDATA, 28)], splash.read_bytes())
        self.assertIn("splash:          yes, until the application signals\n", torvex("list", launcher).stdout)
        manifest = found[(RT_MANIFEST, 1)].decode()
        for needed in ['level="asInvoker"', "<ws2:longPathAware>true</ws2:longPathAware>",
                       'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"',
                       "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{e2011457-1546-43c5-a5fe-008deee3d3f0}"]:
            self.assertIn(needed, manifest)
        self.assertIn((RT_GROUP_ICON, 1), found)
        icon_bytes = icon.read_bytes()
        images = int.from_bytes(icon_bytes[4:6], "little")
        self.assertEqual(sum(1 for kind, _ in found if kind == RT_ICON), images)
        self.assertEqual(pe_checksum(launcher.read_bytes()), stored_checksum(launcher.read_bytes()))
        # Windows reads the same: the version library and the shell, asked from inside the running
        # launcher's child (which also shows the settings reach the running launcher).
        run = run_windows(launcher, env={"PROBE_RESOURCES_OF": windows_path(launcher)})
        self.assertEqual(run.code, 0, run)
        seen = run.report()["resources"]
        self.assertEqual(seen["strings"], strings)
        self.assertEqual((seen["file_version"], seen["product_version"]), ([1, 3, 0, 0], [1, 3, 7, 0]))
        self.assertEqual((seen["icon_groups"], seen["icon_usable"]), (1, True))

    def test_defaults_give_the_default_icon_and_no_splash(self):
        launcher = self.build("Plain", extra=["--version", "2.1"])
        found = resources(launcher.read_bytes())
        strings, _ = version_strings(found[(RT_VERSION, 1)])
        self.assertEqual(strings["ProductName"], "Plain")
        self.assertEqual(strings["FileVersion"], "2.1.0.0")
        self.assertNotIn((RT_RCDATA, 28), found)
        default_icon = (SOURCE / "resources" / "default.ico").read_bytes()
        self.assertEqual(sum(1 for kind, _ in found if kind == RT_ICON), int.from_bytes(default_icon[4:6], "little"))

    def test_list_and_verify_a_launcher_and_a_damaged_one(self):
        launcher = self.build("Listed", files={"lib/one.txt": b"one" * 1000, "two.txt": b""})
        listing = torvex("list", launcher).stdout.splitlines()
        # The launcher's form and settings, then its records.
        self.assertEqual(listing[:14], [
            "launcher:        windowed (for windowed applications; a shell does not wait for it)",
            "target template: {CACHE_DIR}\\torvex-e2e\\BuiltLauncher\\Listed",
            "product:         Listed",
            "company:         ",
            "version:         1.0.0 (file 1.0.0.0, product 1.0.0.0)",
            "splash:          no",
            "check:           full (every checksum)",
            "after exit:      the target directory stays",
            "old versions:    kept",
            "shared target:   refused (only the user, SYSTEM and administrators may change it)",
            "failures:        written to the launcher's streams, or shown in a box when they lead nowhere",
            "execution level: asInvoker (the rights of whoever starts it)",
            "unpack threads:  auto (one per processor, 2 to 4)",
            "arguments:       the user's only"])
        self.assertRegex(listing[14], r"^payload:         \d+ bytes in the image, at offset \d+ of the file$")
        self.assertRegex(listing[15], r"^payload SHA-256: [0-9a-f]{64}$")
        listing = listing[16:]
        self.assertTrue(listing[0].endswith("probe.exe"))
        self.assertTrue(any(line.endswith("lib\\one.txt") and " 3000 " in line for line in listing))
        self.assertEqual(listing[-1], "3 records, " + str(sum(int(l.split()[0]) for l in listing[:-1])) + " bytes")
        verified = torvex("verify", launcher)
        self.assertIn("ok: 3 records", verified.stdout)
        # Flip one bit of the content of lib\one.txt inside the frame: a stored block at level 1 of
        # incompressible data makes the damage land in content, not in the frame's structure.
        data = os.urandom(200000)
        raw = self.build("Damaged", files={"zz.bin": data}, extra=["--level", "1"])
        image = bytearray(raw.read_bytes())
        at = bytes(image).find(data[100000:100064])
        self.assertGreater(at, 0)
        image[at] ^= 0x01
        damaged = self.work / "damaged.exe"
        damaged.write_bytes(bytes(image))
        result = torvex("verify", damaged, check=False)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("zz.bin", result.stderr)

    def test_a_main_program_the_system_cannot_start_is_refused_and_named_by_the_launcher(self):
        """Not a program (text named .exe), a DLL, an image for ARM64: torvex refuses each, from an
        application directory and from a block; built anyway, the launcher names the file where the
        system's text has its "%1"."""
        probe = PROBE.read_bytes()
        pe = struct.unpack_from("<I", probe, 0x3C)[0]
        dll = bytearray(probe)
        struct.pack_into("<H", dll, pe + 22, struct.unpack_from("<H", probe, pe + 22)[0] | 0x2000)
        arm = bytearray(probe)
        struct.pack_into("<H", arm, pe + 4, 0xAA64)
        cases = [("text", b"echo not a program\r\n", "is not a Windows executable (64-bit or 32-bit)"),
                 ("dll", bytes(dll), "is a DLL, which Windows does not start as a program"),
                 ("arm64", bytes(arm), "is built for another processor (machine 0xaa64); a launcher starts x64 and x86 programs")]
        for what, content, words in cases:
            with self.subTest(what):
                app = self.app_dir(f"unstartable-{what}", {}, main_bytes=content)
                out = self.work / f"unstartable-{what}.exe"
                refused = torvex("build", "--app-dir", app, "--main", "probe.exe", "-o", out, check=False)
                self.assertEqual(refused.returncode, 3, refused.stderr)
                self.assertIn(f"the main file 'probe.exe' {words}; --unchecked builds it anyway", refused.stderr)
                block = self.work / f"unstartable-{what}.bin"
                torvex("pack", app, "--main", "probe.exe", "-o", block)
                refused = torvex("build", "--payload-block", block, "-o", out, check=False)
                self.assertEqual(refused.returncode, 3, refused.stderr)
                self.assertIn(f"the payload block's main program (its first record) {words}", refused.stderr)
                self.assertFalse(out.exists())
                launcher = self.build(f"unstartable-{what}", app=app, extra=["--unchecked"])
                run = run_windows(launcher)
                self.assertEqual(run.code, 2, run)
                self.assertIn("Error, couldn't launch child ([Error ", run.stderr)
                self.assertNotIn("%1", run.stderr)
                self.assertIn("probe.exe'", run.stderr)
        # A batch file is started through cmd.exe: its content is no PE image, and it is no mistake.
        app = self.app_dir("batch-main", {"start.cmd": b"@exit 7\r\n"})
        torvex("build", "--app-dir", app, "--main", "start.cmd", "-o", self.work / "batch-main.exe", "--quiet")

    def test_verify_refuses_a_launcher_the_launcher_cannot_start_from(self):
        """The build block's section renamed, the PE signature or a code byte changed: verify and list
        name the damage, and search no payload out of the file; the launcher does not start either."""
        launcher = self.build("damaged-image", files={"data.txt": b"data"})
        image = launcher.read_bytes()
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        table = pe + 24 + struct.unpack_from("<H", image, pe + 20)[0]
        sections = {image[table + 40 * i:table + 40 * i + 8].rstrip(b"\0"): table + 40 * i
                    for i in range(struct.unpack_from("<H", image, pe + 6)[0])}
        code = struct.unpack_from("<I", image, sections[b".text"] + 20)[0] + 64
        # The block's section and the headers make it a damaged launcher (exit 3); a changed code byte
        # fails the check of a launcher otherwise sound (exit 1).
        cases = [("section name", sections[b".torvex"] + 1, ord("T"), 3,
                  "is a damaged launcher: its build block lies in a section named '.Torvex', not '.torvex'"),
                 ("PE signature", pe + 1, ord("e"), 3, "is a damaged launcher: its PE headers are damaged"),
                 ("a code byte", code, image[code] ^ 0x10, 1, "its PE checksum is")]
        for what, at, value, code_expected, words in cases:
            with self.subTest(what):
                damaged = bytearray(image)
                damaged[at] = value
                path = self.work / f"damaged-image-{what.replace(' ', '-')}.exe"
                path.write_bytes(bytes(damaged))
                for command in ("verify", "list"):
                    checked = torvex(command, path, check=False)
                    self.assertEqual(checked.returncode, code_expected, checked.stdout + checked.stderr)
                    self.assertIn(words, checked.stderr)
                    self.assertNotIn("ok:", checked.stdout)
                if what == "section name":
                    run = run_windows(path)
                    self.assertEqual((run.code, run.stdout), (2, "Error, couldn't find attached data header.\n"), run)

    def test_mistakes_are_reported_before_any_packing(self):
        """Each mistake ends in one torvex: line and its exit code before packing begins: the app also
        holds a broken link, which packing would report, so any other message came first."""
        app = self.app_dir("fail-fast", {"data.txt": b"not a program", "lib/x.dll": b"MZ"})
        os.symlink(self.work / "nowhere", app / "zz-broken-link")
        out = self.work / "fast.exe"
        base = ["build", "--app-dir", app, "--main", "probe.exe"]
        cases = [
            ("output directory missing", base + ["-o", self.work / "no" / "such" / "x.exe"], 5,
             "its directory does not exist"),
            ("output is a directory", base + ["-o", "."], 2, "'.' is a directory"),
            ("output inside the app", base + ["-o", app / "MyApp.exe"], 2, "lies inside --app-dir"),
            ("main not a program", ["build", "--app-dir", app, "--main", "data.txt", "-o", out], 3,
             "'data.txt' is not a Windows executable"),
            ("main given twice", base + ["--main", "data.txt", "-o", out], 2, "--main is given twice"),
            ("product Windows cannot hold in the path", base + ["-o", out, "--product", "My:App"], 2,
             "--product 'My:App' goes into the target directory {PRODUCT}, and Windows cannot hold it there"),
            ("version with a trailing dot", base + ["-o", out, "--version", "1.2."], 2,
             "a trailing dot or space"),
            # Values stay one folder name: none leads out of the product's folder or makes two levels.
            ("version that climbs out", base + ["-o", out, "--version", "1.2.0/../../x"], 2,
             "--version '1.2.0/../../x' goes into the target directory {VERSION}, and Windows cannot hold it "
             "there: it holds a path separator"),
            ("product with a slash", base + ["-o", out, "--product", "My/App"], 2, "it holds a path separator"),
            ("product with backslashes", base + ["-o", out, "--product", "P\\..\\..\\y"], 2, "it holds a path separator"),
            ("version that is a dot name", base + ["-o", out, "--version", ".."], 2,
             "'.' and '..' name a folder that is already there"),
            ("template part past 255 units", base + ["-o", out, "--product", "P" * 60, "--target-template",
                                                     "{CACHE_DIR}\\" + "x" * 200 + "{PRODUCT}\\{VERSION}"], 2,
             "makes a folder name of 260 UTF-16 units with this build's texts in it"),
            ("remove after exit, fixed target", base + ["-o", out, "--remove-after-exit"], 2,
             "needs a target template that is new for every run"),
            ("bad check", base + ["-o", out, "--check", "fast"], 2, "--check wants full or quick"),
            ("bad splash-until", base + ["-o", out, "--splash-until", "click"], 2, "--splash-until wants signal or window"),
            ("bad splash time-out", base + ["-o", out, "--splash-timeout", "0"], 2, "--splash-timeout wants a number"),
            # A number is digits only: what a shell or a script let slip around it is no number.
            *[(f"level {bad!r}", base + ["-o", out, "--level", bad], 2, f"--level wants a number from 1 to 22, not '{bad}'")
              for bad in (" 3", "3 ", "+3", "3.0", "0x3")],
            ("resource version not numbers", base + ["-o", out, "--file-version", "v1.2"], 2,
             "--file-version wants one to four numbers from 0 to 65535"),
            ("version past the resource's numbers", base + ["-o", out, "--version", "1.70000"], 2,
             "the version '1.70000' has the number 70000, and the version resource holds none over 65535"),
            ("a switch neither on nor off", base + ["-o", out, "--remove-old-versions=yes"], 2,
             "--remove-old-versions wants true or false, not 'yes'"),
            ("a switch both on and off", base + ["-o", out, "--quiet", "--no-quiet"], 2, "--quiet is turned both on and off"),
            *[(f"unpack threads {bad!r}", base + ["-o", out, "--unpack-threads", bad], 2,
               "--unpack-threads wants auto or a number from 1 to 8")
              for bad in ("0", "9", "12", "", "-1", "two")],
            ("application directory missing", ["build", "--app-dir", self.work / "nosuchdir", "--main", "node.exe",
                                               "-o", out], 3, "the application directory"),
        ]
        # A template's own text and the tree's longest name (here 1005 units) that no path can hold.
        deep = self.app_dir("fail-fast-deep", {"/".join(["n" * 199] * 5) + "/f.txt": b"x"})
        cases.append(("paths too long for the launcher", ["build", "--app-dir", deep, "--main", "probe.exe", "-o", out,
                      "--target-template", "C:\\" + "\\".join(["x" * 200] * 16)], 2,
                      "longer than the launcher's 4095 units"))
        big_block = self.work / "big-block.bin"
        with open(big_block, "wb") as f:
            f.truncate(2 << 30)  # sparse: 2 GiB that cost no disk
        cases.append(("a block no image can carry", ["build", "--payload-block", big_block, "-o", out,
                                                     "--payload-placement", "image"], 3,
                      "Windows loads no program image past about 2 GB"))
        huge_block = self.work / "huge-block.bin"
        with open(huge_block, "wb") as f:
            f.truncate(4 << 30)  # sparse too
        cases.append(("a block that would make the file pass 4 GiB", ["build", "--payload-block", huge_block, "-o", out],
                      3, "would make the launcher pass 4095 MiB, and Windows starts no program file of 4 GiB"))
        cases.append(("a bad placement", base + ["-o", out, "--payload-placement", "inside"], 2,
                      "--payload-placement wants image, overlay or auto"))
        taken = self.app_dir("record-name-taken", {".torvex-onefile-check": b"mine"})
        os.symlink(self.work / "nowhere", taken / "zz-broken-link")
        cases.append(("the quick check's record name taken", ["build", "--app-dir", taken, "--main", "probe.exe", "-o", out,
                      "--check", "quick"], 3, "a file named .torvex-onefile-check"))
        journal = self.app_dir("journal-name-taken", {".torvex-onefile-journal": b"mine"})
        os.symlink(self.work / "nowhere", journal / "zz-broken-link")
        cases.append(("the journal's name taken", ["build", "--app-dir", journal, "--main", "probe.exe", "-o", out], 3,
                      "a file named .torvex-onefile-journal, which every launcher keeps for itself"))
        for what, args, code, message in cases:
            with self.subTest(what):
                result = torvex(*args, check=False)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assert_one_torvex_line(result)
                self.assertIn(message, result.stderr)
                self.assertNotIn("link", result.stderr, "packing began before the mistake was found")
                self.assertEqual(list(self.work.glob("fast.exe*")), [])

    def test_help_version_and_exit_codes(self):
        self.assertIn("Usage", torvex("--help").stdout)
        self.assertRegex(torvex("--version").stdout, r"^torvex \d+\.\d+\.\d+\n$")
        for command in ["build", "pack", "list", "verify"]:
            for flag in ("--help", "-h"):
                self.assertIn("Usage: torvex " + command, torvex(command, flag).stdout)
            # "torvex help build" is how users of other tools ask; it prints the command's own help.
            self.assertEqual(torvex("help", command).stdout, torvex(command, "--help").stdout)
        self.assertEqual(torvex("help").stdout, torvex("--help").stdout)
        # The general help names every option of pack; the kit has no bench/ to point to.
        general = torvex("--help").stdout
        pack_line = re.search(r"^  torvex pack .*?(?=^  torvex )", general, re.M | re.S).group(0)
        for option in re.findall(r"^  (--[\w-]+)", torvex("pack", "--help").stdout, re.M):
            if option not in ("--output", "--main"):
                self.assertIn(option, pack_line)
        self.assertNotIn("bench/", torvex("pack", "--help").stdout + torvex("build", "--help").stdout)
        self.assertIn("24 times slower", torvex("pack", "--help").stdout)
        app = self.app_dir("codes", {})
        cases = [
            (["frobnicate"], 2),
            (["help", "frobnicate"], 2),
            (["build", "--payload-block", self.work / "none.bin"], 2),                       # no output, no product
            (["build", "-o", self.work / "x.exe", "--app-dir", app, "--main", "probe.exe", "--level", "99"], 2),
            (["build", "-o", self.work / "x.exe", "--app-dir", app, "--main", "probe.exe",
              "--target-template", "{NOSUCH}"], 2),
            (["build", "-o", self.work / "x.exe", "--app-dir", app, "--main", "missing.exe"], 3),
            (["list", self.work / "codes" / "probe.exe"], 3),
            (["verify", self.work / "codes" / "probe.exe"], 3),
            (["list", self.work / "does-not-exist.bin"], 5),
            (["pack", app, "--main", "probe.exe", "-o", self.work / "no" / "such" / "dir" / "p.bin"], 5),
        ]
        for args, code in cases:
            with self.subTest(args=[str(a) for a in args]):
                result = torvex(*args, check=False)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assert_one_torvex_line(result)
        # Empty directories are named in a note: the payload holds files only.
        empty = self.app_dir("with-empty", {})
        (empty / "logs" / "old").mkdir(parents=True)
        noted = torvex("build", "-o", self.work / "empty.exe", "--app-dir", empty, "--main", "probe.exe")
        self.assertIn("note: 1 empty directory of the application (logs\\old) will not be unpacked", noted.stderr)
        # What is not a launcher is named; an output without .exe is built, with a note.
        listed = torvex("list", self.work / "codes" / "probe.exe", check=False)
        self.assertIn("probe.exe' is neither a launcher nor a payload block", listed.stderr)
        noext = torvex("build", "-o", self.work / "noext", "--app-dir", app, "--main", "probe.exe")
        self.assertIn("does not end in .exe: Explorer will not start it", noext.stderr)
        self.assertTrue((self.work / "noext").is_file())
        # Building needs the launcher kit, not a compiler: with no programs on PATH it still works ...
        bare = dict(os.environ, PATH="/nonexistent")
        built = subprocess.run([TORVEX, "build", "--quiet", "-o", self.work / "y.exe", "--app-dir", app, "--main",
                                "probe.exe"], env=bare, capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stderr)
        # ... and without the kit the answer is clear, with nothing left behind.
        empty_kit = Path(tempfile.mkdtemp(prefix="torvex-kit-", dir=self.work))
        missing = subprocess.run([TORVEX, "build", "-o", self.work / "z.exe", "--app-dir", app, "--main",
                                  "probe.exe"], env=dict(os.environ, TORVEX_KIT=str(empty_kit)),
                                 capture_output=True, text=True)
        self.assertEqual(missing.returncode, 4, missing.stderr)
        self.assertIn("launcher kit is incomplete", missing.stderr)
        self.assertEqual(sorted(p.name for p in self.work.glob("z.exe*")), [])

    def test_main_and_output_may_be_left_out_and_what_was_taken_is_said(self):
        """Without --main the one .exe at the top is the main program; without -o the launcher is
        <product>.exe in the current folder; a --main typed from the current folder or in another
        letter case is taken, and said. A file of the default name that torvex did not build stays."""
        app = self.app_dir("defaults-app", {"lib/data.txt": b"d"})
        here = self.work / "defaults-here"
        shutil.rmtree(here, ignore_errors=True)
        here.mkdir()

        def build(*args):
            return subprocess.run([TORVEX, "build", *map(str, args)], cwd=here, capture_output=True, text=True)

        built = build("--app-dir", app, "--target-template", "{CACHE_DIR}\\torvex-e2e\\defaults")
        self.assertEqual(built.returncode, 0, built.stderr)
        self.assertIn("note: no --main given: taking 'probe.exe', the one .exe at the top of", built.stderr)
        self.assertIn("note: no -o given: writing 'probe.exe' in the current folder", built.stderr)
        self.assertIn("product:         probe", torvex("list", here / "probe.exe").stdout)
        self.assertEqual(run_windows(here / "probe.exe", ["x"]).report()["argv"][1:], ["x"])
        # Built again, the launcher of that name is replaced; --product names the file.
        again = build("--app-dir", app, "--main", str(app / "PROBE"), "--product", "Named")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("is taken as 'probe.exe'", again.stderr)
        self.assertTrue((here / "Named.exe").is_file())
        self.assertEqual(build("--app-dir", app).returncode, 0)
        # A file of the default name that is not a launcher is never replaced.
        (here / "probe.exe").write_bytes(b"my own notes")
        refused = build("--app-dir", app)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn("is not a launcher torvex built: give -o to replace it", refused.stderr)
        self.assertEqual((here / "probe.exe").read_bytes(), b"my own notes")
        # Two executables at the top: torvex does not choose, and names them.
        (app / "other.exe").write_bytes(PROBE.read_bytes())
        two = build("--app-dir", app, "-o", here / "two.exe")
        self.assertEqual(two.returncode, 2, two.stderr)
        self.assertIn("2 .exe files at its top (other.exe, probe.exe)", two.stderr)
        missing = build("--app-dir", app, "--main", "nope.exe", "-o", here / "two.exe")
        self.assertEqual(missing.returncode, 3, missing.stderr)
        self.assertIn("(--main is relative to --app-dir; the .exe files at its top: other.exe, probe.exe)", missing.stderr)
        self.assertFalse((here / "two.exe").exists())

    def test_exclude_leaves_out_what_matches_and_copies_are_named(self):
        """The launcher lacks what --exclude left out and unpacks the rest; a hard link of a large file
        is named with the bytes it adds."""
        big = bytes(range(256)) * 1024  # 256 KiB
        app = self.app_dir("exclude-app", {"probe.pdb": b"symbols", "logs/run.log": b"log", "lib/keep.txt": b"k",
                                           "lib/big.bin": big})
        os.link(app / "lib" / "big.bin", app / "lib" / "big-again.bin")
        out = self.work / "exclude.exe"
        built = torvex("build", "--app-dir", app, "-o", out, "--exclude", "*.PDB", "--exclude", "logs/",
                       "--exclude", "nosuch", "--target-template", "{CACHE_DIR}\\torvex-e2e\\exclude")
        self.assertIn("note: --exclude left out 1 file (7 bytes) and 1 folder with all they hold", built.stderr)
        self.assertIn("--exclude 'nosuch' matched nothing", built.stderr)
        self.assertIn("1 file is a further name of a file packed already (a hard link or link), unpacked once per "
                      f"name: it adds {len(big)} bytes before compression (lib\\big.bin = lib\\big-again.bin)",
                      built.stderr)
        listed = torvex("list", out).stdout
        self.assertNotIn("probe.pdb", listed)
        self.assertNotIn("run.log", listed)
        self.assertIn("lib\\keep.txt", listed)
        self.assertEqual(run_windows(out).code, 0)
        target = e2e.LOCAL_APPDATA / "torvex-e2e" / "exclude"
        self.assertEqual(sorted(p.name for p in target.rglob("*") if p.is_file()),
                         ["big-again.bin", "big.bin", "keep.txt", "probe.exe"])

    def test_a_project_file_gives_every_option_and_the_command_line_wins(self):
        """torvex.json in the current folder (or --config FILE) holds the options of a build by their
        names; paths in it are relative to its folder; the command line wins; a key that is no option
        is refused, and every option that 'torvex build --help' lists is one."""
        app = self.app_dir("project-app", {"probe.pdb": b"symbols", "lib/data.txt": b"d"})
        project = self.work / "project-file"
        shutil.rmtree(project, ignore_errors=True)
        (project / "art").mkdir(parents=True)
        (project / "art" / "splash.png").write_bytes(png_rgba(4, 4, lambda x, y: (255, 0, 0, 255)))
        settings = {"app-dir": os.path.relpath(app, project), "output": "out.exe", "product": "FromFile",
                    "version": "1.2.3", "level": 3, "exclude": ["*.pdb"], "splash": "art/splash.png",
                    "check": "quick", "quiet": False, "remove-old-versions": True, "accept-shared-target": False,
                    "target-template": "{CACHE_DIR}\\torvex-e2e\\{PRODUCT}\\{VERSION}"}
        (project / "torvex.json").write_text(json.dumps(settings, indent=2))
        elsewhere = self.work / "project-elsewhere"
        elsewhere.mkdir(exist_ok=True)

        def build(*args, cwd=project):
            return subprocess.run([TORVEX, "build", *map(str, args)], cwd=cwd, capture_output=True, text=True)

        built = build()
        self.assertEqual(built.returncode, 0, built.stderr)
        self.assertIn("note: reading the options in torvex.json", built.stderr)
        listing = torvex("list", project / "out.exe").stdout
        for line in ("product:         FromFile", "version:         1.2.3", "check:           quick",
                     "old versions:    removed", "shared target:   refused", "splash:          yes"):
            self.assertIn(line, listing)
        self.assertNotIn("probe.pdb", listing)
        self.assertEqual(run_windows(project / "out.exe", ["f"]).report()["argv"][1:], ["f"])
        # From another folder with --config: the same paths, the command line's value and list winning.
        again = build("--config", project / "torvex.json", "--version", "9.0", "--exclude", "lib/", cwd=elsewhere)
        self.assertEqual(again.returncode, 0, again.stderr)
        listing = torvex("list", project / "out.exe").stdout
        self.assertIn("version:         9.0 ", listing)
        self.assertIn("probe.pdb", listing)
        self.assertNotIn("data.txt", listing)
        # The payload comes from a directory or a block: a block on the command line takes the place of
        # the file's directory (and the reverse), never meets it as a conflict.
        block = self.work / "project-block.bin"
        torvex("pack", app, "--main", "probe.exe", "-o", block, "--quiet")
        from_block = build("--config", project / "torvex.json", "--payload-block", block, cwd=elsewhere)
        self.assertEqual(from_block.returncode, 0, from_block.stderr)
        self.assertIn("probe.pdb", torvex("list", project / "out.exe").stdout)
        (elsewhere / "from-block.json").write_text(json.dumps({"payload-block": str(block), "output": "b.exe"}))
        from_app = build("--config", "from-block.json", "--app-dir", app, "--exclude", "lib/", cwd=elsewhere)
        self.assertEqual(from_app.returncode, 0, from_app.stderr)
        self.assertNotIn("data.txt", torvex("list", elsewhere / "b.exe").stdout)
        # Mistakes name the file, the line and the key.
        for content, says in [('{"appDir": "x"}', '"appDir" is not an option of \'torvex build\' (did you mean "app-dir"?)'),
                              ('{\n"quiet": "yes"}', "line 2: \"quiet\" wants true or false"),
                              ('{"level": true}', '"level" wants a text or a number, not true or false'),
                              ('{"config": "x.json"}', '"config" is for the command line only'),
                              # One text where a list belongs is a mistake, not a list of one.
                              ('{"exclude": "*.pdb"}', '"exclude" wants a list of texts, as in ["*.pdb"], not one text'),
                              ('{"level": " 3"}', "--level wants a number from 1 to 22, not ' 3'")]:
            with self.subTest(content=content):
                (elsewhere / "bad.json").write_text(content)
                refused = build("--config", "bad.json", cwd=elsewhere)
                self.assertEqual(refused.returncode, 2, refused.stderr)
                self.assertIn(says, refused.stderr)
        # Every option of the command line is a key: a value of the wrong kind may be refused, never the key.
        help_text = torvex("build", "--help").stdout
        options = {}
        for line in help_text.splitlines():
            if line.startswith("  -"):
                head = re.split(r"\s{2,}", line.strip())[0]
                for option, value in re.findall(r"(--[a-z-]+)(?: ([^-\s]\S*))?", head):
                    options[option[2:]] = bool(value)
        self.assertGreater(len(options), 30)
        self.assertIn("window-log", options)
        for key, valued in options.items():
            if key in ("help", "config", "no-config"):
                continue
            with self.subTest(key=key):
                (elsewhere / "one.json").write_text(json.dumps({key: "x" if valued else True}))
                tried = build("--config", "one.json", "--app-dir", app, "-o", elsewhere / "one.exe", cwd=elsewhere)
                self.assertNotIn("is not an option", tried.stderr)
                self.assertNotIn("wants true or false" if not valued else "wants a text", tried.stderr)

    def test_a_project_file_is_read_only_when_it_is_the_source_or_asked_for(self):
        """torvex.json in the current folder is the build's source only when the command line names
        no application and no block; --config reads a file always, --no-config none; a note names
        the file read; every switch the file turns on can be turned off again (and the reverse)."""
        app = self.app_dir("source-app", {"x.dll": b"needed", "x.pdb": b"symbols"})
        here = self.work / "source-here"
        shutil.rmtree(here, ignore_errors=True)
        here.mkdir()
        # What a file left in a folder can do to a build that names everything: leave out the DLL and
        # accept a shared target.
        (here / "torvex.json").write_text(json.dumps({
            "app-dir": str(app), "main": "probe.exe", "output": "from-file.exe", "exclude": ["*.dll"],
            "accept-shared-target": True, "target-template": "{CACHE_DIR}\\torvex-e2e\\source\\{VERSION}"}))

        def build(*args):
            return subprocess.run([TORVEX, "build", *map(str, args)], cwd=here, capture_output=True, text=True)

        def listing(name):
            return torvex("list", here / name).stdout

        named = build("--app-dir", app, "--main", "probe.exe", "-o", "named.exe")
        self.assertEqual(named.returncode, 0, named.stderr)
        self.assertIn("note: not reading torvex.json in the current folder: the command line names the application",
                      named.stderr)
        self.assertIn("x.dll", listing("named.exe"))
        self.assertIn("shared target:   refused", listing("named.exe"))
        block = self.work / "source-block.bin"
        torvex("pack", app, "--main", "probe.exe", "-o", block)
        from_block = build("--payload-block", block, "-o", "block.exe")
        self.assertEqual(from_block.returncode, 0, from_block.stderr)
        self.assertIn("shared target:   refused", listing("block.exe"))
        # Nothing named: the file is the source, and says so.
        source = build()
        self.assertEqual(source.returncode, 0, source.stderr)
        self.assertIn("note: reading the options in torvex.json in the current folder", source.stderr)
        self.assertNotIn("x.dll", listing("from-file.exe"))
        self.assertIn("shared target:   accepted", listing("from-file.exe"))
        # A file's switch turned off from the command line, either way of writing it; one the file
        # leaves off turned on.
        for off in ("--no-accept-shared-target", "--accept-shared-target=false"):
            with self.subTest(off=off):
                switched = build(off, "--remove-old-versions=true")
                self.assertEqual(switched.returncode, 0, switched.stderr)
                self.assertIn("shared target:   refused", listing("from-file.exe"))
                self.assertIn("old versions:    removed", listing("from-file.exe"))
        # --config reads the file even beside a command line that names the application, and names it.
        asked = build("--config", "torvex.json", "--app-dir", app, "-o", "asked.exe")
        self.assertEqual(asked.returncode, 0, asked.stderr)
        self.assertIn("note: reading the options in 'torvex.json'", asked.stderr)
        self.assertIn("shared target:   accepted", listing("asked.exe"))
        # --no-config reads none: with nothing else named there is nothing to build.
        none = build("--no-config")
        self.assertEqual(none.returncode, 2, none.stderr)
        self.assertIn("build needs --app-dir DIR", none.stderr)
        both = build("--no-config", "--config", "torvex.json")
        self.assertEqual(both.returncode, 2, both.stderr)
        self.assertIn("--config and --no-config contradict each other", both.stderr)

    def test_quiet_holds_back_notes_but_never_a_failure(self):
        """--quiet (from the command line or a project file) leaves standard error empty on success,
        notes included; a failure is still its one line."""
        app = self.app_dir("quiet-app", {"logs/empty/.keep": b""})
        (app / "logs" / "empty" / ".keep").unlink()
        here = self.work / "quiet-here"
        shutil.rmtree(here, ignore_errors=True)
        here.mkdir()
        # Each of these would write a note: no --main, no -o, an empty folder, a pattern that matches
        # nothing, a version that is not four numbers, an output without .exe.
        noisy = ["--app-dir", app, "--exclude", "nothing-matches", "--version", "v2.1",
                 "--target-template", "{CACHE_DIR}\\torvex-e2e\\quiet"]
        loud = subprocess.run([TORVEX, "build", *map(str, noisy)], cwd=here, capture_output=True, text=True)
        self.assertEqual(loud.returncode, 0, loud.stderr)
        self.assertGreaterEqual(loud.stderr.count("note: "), 5, loud.stderr)
        self.assertIn("note: the version 'v2.1' is not one to four numbers: the version resource gets 2.1.0.0", loud.stderr)
        self.assertIn("version:         v2.1 (file 2.1.0.0, product 2.1.0.0)", torvex("list", here / "probe.exe").stdout)
        quiet = subprocess.run([TORVEX, "build", "--quiet", *map(str, noisy)], cwd=here, capture_output=True, text=True)
        self.assertEqual((quiet.returncode, quiet.stderr), (0, ""))
        (here / "torvex.json").write_text(json.dumps({"quiet": True, "app-dir": str(app), "output": "noext"}))
        from_file = subprocess.run([TORVEX, "build"], cwd=here, capture_output=True, text=True)
        self.assertEqual((from_file.returncode, from_file.stderr), (0, ""))
        packed = torvex("pack", app, "-o", self.work / "quiet.bin", "--quiet", "--exclude", "nothing-matches")
        self.assertEqual(packed.stderr, "")
        failed = torvex("build", "--quiet", "--app-dir", app, "-o", self.work / "quiet.exe", "--level", "0", check=False)
        self.assertEqual(failed.returncode, 2)
        self.assert_one_torvex_line(failed)

    def test_an_output_that_is_no_regular_file_is_refused_before_anything_is_read(self):
        """-o onto a FIFO, a device node, a directory, or a link to one of them is refused with what it
        is, before the application is looked at (here it does not even exist), and the node stays;
        without -o too. A link to a regular file is replaced by the launcher, never what it leads to."""
        folder = self.work / "nodes"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        os.mkfifo(folder / "fifo.exe")
        (folder / "dir.exe").mkdir()
        os.symlink(folder / "fifo.exe", folder / "link.exe")
        nodes = {"fifo.exe": "is a FIFO (a named pipe), not a file", "dir.exe": "is a directory",
                 "link.exe": "is a FIFO (a named pipe), not a file"}
        if os.geteuid() == 0:
            # The test's own node of the null device, never the system's.
            os.mknod(folder / "device.exe", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            nodes["device.exe"] = "is a device, not a file"
        kinds = {name: (folder / name).stat().st_mode for name in nodes}
        missing_app = self.work / "no-such-app"
        for name, says in nodes.items():
            for command in (["build", "--no-config", "--app-dir", missing_app, "-o", folder / name],
                            ["pack", missing_app, "-o", folder / name]):
                with self.subTest(name=name, command=command[0]):
                    result = subprocess.run([TORVEX, *map(str, command)], capture_output=True, text=True, timeout=60)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assert_one_torvex_line(result)
                    self.assertIn(says, result.stderr)
        self.assertEqual({name: (folder / name).stat().st_mode for name in nodes}, kinds)
        self.assertEqual(sorted(p.name for p in folder.glob("*.partial")), [])
        # Without -o: the output named after the product is a FIFO here.
        app = self.app_dir("nodes-app", {})
        os.mkfifo(folder / "Nodes.exe")
        unnamed = subprocess.run([TORVEX, "build", "--app-dir", app, "--product", "Nodes"], cwd=folder,
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(unnamed.returncode, 2, unnamed.stderr)
        self.assertTrue(stat.S_ISFIFO((folder / "Nodes.exe").stat().st_mode))
        # A link to a file: the link's name gets the launcher; the file it led to stays.
        (folder / "kept.txt").write_bytes(b"kept")
        os.symlink(folder / "kept.txt", folder / "to-file.exe")
        replaced = torvex("build", "--quiet", "--app-dir", app, "-o", folder / "to-file.exe")
        self.assertEqual(replaced.returncode, 0)
        self.assertFalse((folder / "to-file.exe").is_symlink())
        self.assertEqual((folder / "kept.txt").read_bytes(), b"kept")
        self.assertIn("launcher:", torvex("list", folder / "to-file.exe").stdout)

    def test_progress_moves_while_the_compressor_works(self):
        """At a high level the compressor's workers lag far behind the reading: the line must show
        their own progress, and never stand still for long while they work."""
        import pty
        import select
        rng = random.Random(5)
        words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
        app = self.app_dir("progress-app", {"text.txt": b" ".join(rng.choice(words) for _ in range(1_200_000))})
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(TORVEX, [TORVEX, "pack", str(app), "--main", "probe.exe", "-o", str(self.work / "progress.bin"),
                              "--level", "19", "--threads", "2"])
        updates, status = [], None
        while status is None:
            if select.select([fd], [], [], 0.05)[0]:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    data = b""
                now = time.monotonic()
                updates += [(now, part.decode()) for part in data.split(b"\r") if part.strip().startswith(b"packing")]
            finished, code = os.waitpid(pid, os.WNOHANG)
            if finished:
                status = code
        os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        compressed = [float(text.split("compressed ")[1].split()[0]) for _, text in updates]
        self.assertGreater(len(set(compressed)), 3, updates)
        self.assertEqual(compressed, sorted(compressed))
        gaps = [later[0] - earlier[0] for earlier, later in zip(updates, updates[1:])]
        self.assertLess(max(gaps), 3.0, "the line stood still")

    def start_big_build(self, app, out, temp):
        """A build of `app` at a high level, returned once it is writing its output's .partial."""
        build = subprocess.Popen([TORVEX, "build", "--app-dir", app, "--main", "probe.exe", "-o", out, "--level", "19",
                                  "--quiet"], env=dict(os.environ, TMPDIR=str(temp)), stderr=subprocess.PIPE, text=True)
        self.addCleanup(build.kill)
        self.wait_for_partial(out, 10)
        self.assertIsNone(build.poll(), "the build ended before it was interrupted")
        return build

    @staticmethod
    def wait_for_partial(out, seconds):
        """Waits until a build has written more than 1 MiB of OUT's .partial; returns whether it has."""
        partial = Path(f"{out}.partial")
        for _ in range(int(seconds * 100)):
            if partial.exists() and partial.stat().st_size > (1 << 20):
                return True
            time.sleep(0.01)
        return False

    def test_an_interrupted_build_leaves_nothing(self):
        """Ctrl+C or SIGTERM while a big build compresses: the partial launcher goes, and torvex ends
        with 130; torvex.exe the same on Ctrl+C in a console. The payload is compressed straight into
        the launcher: no temporary folder is made at all."""
        app = self.app_dir("interrupted-app", {"big.bin": os.urandom(120 << 20)})
        temp = self.work / "tmp"
        temp.mkdir()
        out = self.work / "interrupted.exe"
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_number.name):
                build = self.start_big_build(app, out, temp)
                self.assertEqual(list(temp.iterdir()), [])
                build.send_signal(signal_number)
                errors = build.communicate(timeout=60)[1]
                self.assertEqual(build.returncode, 130, errors)
                self.assertIn("torvex: interrupted", errors)
                self.assertEqual(list(temp.iterdir()), [])
                self.assertEqual(list(self.work.glob("interrupted.exe*")), [])
        exe = Path(TORVEX).resolve().parents[1] / "windows" / "bin" / "torvex.exe"
        windows_temp = e2e.TEMP_DIR
        before = set(windows_temp.glob("*"))
        session = ConsoleSession(exe, {}, args=["build", "--app-dir", windows_path(app), "--main", "probe.exe", "-o",
                                                windows_path(out), "--level", "19", "--quiet"])
        self.addCleanup(session.close)
        self.wait_for_partial(out, 30)
        self.assertTrue(Path(f"{out}.partial").exists(), "torvex.exe wrote no partial launcher")
        session.press_ctrl_c()
        self.assertIsNotNone(session.wait(timeout=60), "torvex.exe did not end")
        self.assertEqual(session.exit_code, 130)
        self.assertEqual(set(windows_temp.glob("torvex-build-*")) - before, set())
        self.assertEqual(list(self.work.glob("interrupted.exe*")), [])

    def test_a_build_killed_outright_leaves_its_partial_launcher_which_the_next_build_replaces(self):
        """SIGKILL mid-compression leaves OUT.exe.partial and nothing else; while one build writes an
        output, a second one to the same output is refused at once (exit 5) and touches nothing; the
        next build takes the leftover over and makes a launcher that runs."""
        app = self.app_dir("killed-app", {"big.bin": os.urandom(120 << 20), "lib/small.txt": b"small"})
        temp = self.work / "killed-tmp"
        temp.mkdir()
        out = self.work / "killed.exe"
        build = self.start_big_build(app, out, temp)
        second = torvex("build", "--app-dir", app, "--main", "probe.exe", "-o", out, "--quiet", check=False)
        self.assertEqual(second.returncode, 5, second.stderr)
        self.assertIn("another torvex is writing", second.stderr)
        self.assertIsNone(build.poll(), "the first build was disturbed")
        size_before = Path(f"{out}.partial").stat().st_size
        build.kill()
        build.wait(timeout=60)
        self.assertEqual(sorted(p.name for p in self.work.glob("killed.exe*")), ["killed.exe.partial"])
        self.assertGreaterEqual(Path(f"{out}.partial").stat().st_size, size_before)
        self.assertEqual(list(temp.iterdir()), [])
        (app / "big.bin").write_bytes(b"now small")
        self.assertEqual(self.build("killed", app=app), out)
        self.assertEqual(sorted(p.name for p in self.work.glob("killed.exe*")), ["killed.exe"])
        result = run_windows(out)
        self.assertEqual(result.code, 0, result)
        self.assertEqual((self.cache("killed") / "lib" / "small.txt").read_bytes(), b"small")
        self.assertEqual((self.cache("killed") / "big.bin").read_bytes(), b"now small")

    def stopped_while_reading(self, args, ready):
        """Starts torvex and stops it (SIGSTOP) as soon as ready(pid) holds: what is done to it then
        reaches it in the middle of its reading, however fast the machine."""
        process = subprocess.Popen([TORVEX, *map(str, args)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(process.kill)
        for _ in range(20000):
            if process.poll() is not None or ready(process.pid):
                break
            time.sleep(0.0005)
        os.kill(process.pid, signal.SIGSTOP)
        self.assertIsNone(process.poll(), "torvex ended before it could be stopped")
        return process

    @staticmethod
    def maps(path):
        def mapped(pid):
            try:
                return str(path) in Path(f"/proc/{pid}/maps").read_text()
            except OSError:
                return False
        return mapped

    def test_interrupted_or_with_a_shrinking_file_list_verify_and_build_end_at_once(self):
        """list and verify write nothing: the first Ctrl+C ends them at once, wherever they are.
        A file that shrinks under torvex (another program truncates it, its medium goes away) ends
        list, verify and build --payload-block with one line and exit 5, not a crash, and a build
        leaves no partial launcher."""
        app = self.app_dir("shrinking-app", {"big.bin": os.urandom(96 << 20)})
        block = self.work / "shrinking.bin"
        torvex("pack", app, "--main", "probe.exe", "-o", block, "--level", "1", "--quiet")
        out = self.work / "from-shrinking.exe"
        partial = Path(str(out) + ".partial")
        for command in ("list", "verify"):
            with self.subTest(interrupted=command):
                process = self.stopped_while_reading([command, block], self.maps(block))
                os.kill(process.pid, signal.SIGINT)
                os.kill(process.pid, signal.SIGCONT)
                errors = process.communicate(timeout=60)[1]
                self.assertEqual((process.returncode, errors), (130, "torvex: interrupted\n"))
        with self.subTest(interrupted="build --payload-block"):
            process = self.stopped_while_reading(["build", "--payload-block", block, "-o", out, "--quiet"],
                                                 lambda pid: partial.exists())
            os.kill(process.pid, signal.SIGINT)
            os.kill(process.pid, signal.SIGCONT)
            errors = process.communicate(timeout=60)[1]
            self.assertEqual(process.returncode, 130, errors)
            self.assertFalse(partial.exists() or out.exists())
        intact = block.read_bytes()
        cases = [(["list", block], self.maps(block)), (["verify", block], self.maps(block)),
                 (["build", "--payload-block", block, "-o", out, "--quiet"], lambda pid: partial.exists())]
        for args, ready in cases:
            with self.subTest(shrinking=args[0]):
                block.write_bytes(intact)
                process = self.stopped_while_reading(args, ready)
                os.truncate(block, 1 << 20)
                os.kill(process.pid, signal.SIGCONT)
                errors = process.communicate(timeout=60)[1]
                self.assertEqual(process.returncode, 5, errors)
                self.assert_one_torvex_line(subprocess.CompletedProcess(args, 5, "", errors))
                self.assertRegex(errors, r"shrinking\.bin' could no longer be read|cannot read '.*shrinking\.bin'")
                self.assertFalse(partial.exists() or out.exists())

    def test_installed_tree_builds_a_launcher_from_outside_the_source_tree(self):
        prefix = Path(tempfile.mkdtemp(prefix="torvex-install-", dir=self.work))
        native_build = Path(TORVEX).resolve().parents[2] / "native"
        subprocess.run(["cmake", "--install", native_build, "--prefix", prefix], check=True, capture_output=True)
        installed = prefix / "bin" / "torvex"
        self.assertTrue(installed.exists())
        outside = Path(tempfile.mkdtemp(prefix="torvex-outside-"))
        self.addCleanup(shutil.rmtree, outside, True)
        app = self.app_dir("installed-app", {"x.txt": b"x"})
        result = subprocess.run([installed, "build", "--quiet", "--app-dir", app, "--main", "probe.exe", "-o",
                                 outside / "app.exe", "--target-template", "{CACHE_DIR}\\torvex-e2e\\installed"],
                                cwd=outside, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(run_windows(outside / "app.exe").code, 0)

        # A CMake project outside the tree gets its launcher from the installed package, and the build
        # makes it again when the application changes (and only then).
        project = outside / "project"
        project.mkdir()
        (project / "CMakeLists.txt").write_text(f"""cmake_minimum_required(VERSION 3.20)
project(packaged LANGUAGES NONE)
find_package(Torvex 1 REQUIRED)
torvex_add_launcher(MyApp APP_DIR "{app}" MAIN probe.exe PRODUCT "My App" VERSION 2.1.0 CHECK quick
                    PAYLOAD_PLACEMENT overlay TARGET_TEMPLATE "{{CACHE_DIR}}\\\\torvex-e2e\\\\cmake-package"
                    ACCEPT_SHARED_TARGET NO_ERROR_BOX UNPACK_THREADS 3)
""")
        build_dir = outside / "project-build"
        configure = subprocess.run(["cmake", "-S", project, "-B", build_dir, f"-DCMAKE_PREFIX_PATH={prefix}"],
                                   capture_output=True, text=True)
        self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
        built = subprocess.run(["cmake", "--build", build_dir], capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        launcher = build_dir / "MyApp.exe"
        listing = torvex("list", launcher).stdout
        self.assertIn("product:         My App", listing)
        self.assertIn("version:         2.1.0 (file 2.1.0.0, product 2.1.0.0)", listing)
        self.assertIn("check:           quick", listing)
        self.assertIn("shared target:   accepted", listing)
        self.assertIn("failures:        written to the launcher's streams only", listing)
        self.assertIn("unpack threads:  3\n", listing)
        self.assertRegex(listing, r"payload: +\d+ bytes after the image")
        self.assertIn("target template: {CACHE_DIR}\\torvex-e2e\\cmake-package", listing)
        self.assertEqual(run_windows(launcher, ["via cmake"]).report()["argv"][1:], ["via cmake"])
        unchanged = launcher.stat().st_mtime_ns
        again = subprocess.run(["cmake", "--build", build_dir], capture_output=True, text=True)
        self.assertNotIn("Building the one-file launcher", again.stdout)
        self.assertEqual(launcher.stat().st_mtime_ns, unchanged)
        (app / "x.txt").write_bytes(b"changed")
        rebuilt = subprocess.run(["cmake", "--build", build_dir], capture_output=True, text=True)
        self.assertIn("Building the one-file launcher", rebuilt.stdout)
        self.assertIn("x.txt", torvex("list", launcher).stdout)
        self.assertNotEqual(launcher.stat().st_mtime_ns, unchanged)
        # A file removed from the application is not shipped by the next build, nor is one added missed.
        (app / "x.txt").unlink()
        rebuilt = subprocess.run(["cmake", "--build", build_dir], capture_output=True, text=True)
        self.assertIn("Building the one-file launcher", rebuilt.stdout)
        self.assertNotIn("x.txt", torvex("list", launcher).stdout)
        (app / "sub").mkdir()
        (app / "sub" / "new.txt").write_bytes(b"new")
        rebuilt = subprocess.run(["cmake", "--build", build_dir], capture_output=True, text=True)
        self.assertIn("sub\\new.txt", torvex("list", launcher).stdout)

    def test_a_cross_compiled_project_builds_its_program_and_launcher_from_an_installed_kit(self):
        """The usual MinGW toolchain file confines find_package to the target's root
        (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY); the README's way finds torvex, a program of the
        machine that builds, all the same: the project compiles its program, the launcher carries it,
        and a changed source makes both again."""
        shutil.rmtree(e2e.LOCAL_APPDATA / "torvex-e2e" / "cross", ignore_errors=True)
        prefix = Path(tempfile.mkdtemp(prefix="torvex-cross-install-", dir=self.work))
        native_build = Path(TORVEX).resolve().parents[2] / "native"
        subprocess.run(["cmake", "--install", native_build, "--prefix", prefix], check=True, capture_output=True)
        project = self.work / "cross-project"
        project.mkdir()
        toolchain = project / "mingw-w64.cmake"
        toolchain.write_text("""set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
""")
        source = project / "hello.c"
        source.write_text('#include <stdio.h>\nint main(void) { puts("hello one"); return 3; }\n')
        cmakelists = """cmake_minimum_required(VERSION 3.20)
project(cross LANGUAGES C)
find_package(Torvex 1 REQUIRED{keyword})
add_executable(Hello hello.c)
target_link_options(Hello PRIVATE -static)
set_target_properties(Hello PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${{CMAKE_BINARY_DIR}}/dist")
torvex_add_launcher(HelloLauncher APP_DIR "${{CMAKE_BINARY_DIR}}/dist" MAIN Hello.exe PRODUCT Hello VERSION 1.0.0
                    TARGET_TEMPLATE "{{CACHE_DIR}}\\\\torvex-e2e\\\\cross" DEPENDS Hello)
"""
        def configure(keyword, extra, build_dir):
            (project / "CMakeLists.txt").write_text(cmakelists.format(keyword=keyword))
            return subprocess.run(["cmake", "-S", project, "-B", build_dir, f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
                                   *extra], capture_output=True, text=True)

        # What the user met: the plain call does not see the kit under such a toolchain file.
        plain = configure("", [f"-DCMAKE_PREFIX_PATH={prefix}"], self.work / "cross-plain")
        self.assertNotEqual(plain.returncode, 0, "the toolchain file no longer confines find_package")
        # -DTorvex_DIR works with the plain call too.
        by_dir = configure("", [f"-DTorvex_DIR={prefix}/lib/cmake/Torvex"], self.work / "cross-by-dir")
        self.assertEqual(by_dir.returncode, 0, by_dir.stdout + by_dir.stderr)
        # The README's way, with the toolchain file the kit carries, built, run and rebuilt.
        build_dir = self.work / "cross-build"
        toolchain = prefix / "share" / "torvex" / "mingw-w64.cmake"
        self.assertTrue(toolchain.is_file(), "the kit lacks the toolchain file its guide uses")
        configured = configure(" NO_CMAKE_FIND_ROOT_PATH", [f"-DCMAKE_PREFIX_PATH={prefix}"], build_dir)
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        built = subprocess.run(["cmake", "--build", build_dir], capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        launcher = build_dir / "HelloLauncher.exe"
        self.assertIn("launcher:        console", torvex("list", launcher).stdout)
        first = run_windows(launcher)
        self.assertEqual((first.code, first.stdout.strip()), (3, "hello one"))
        again = subprocess.run(["cmake", "--build", build_dir], capture_output=True, text=True)
        self.assertNotIn("Building the one-file launcher", again.stdout)
        source.write_text('#include <stdio.h>\nint main(void) { puts("hello two"); return 4; }\n')
        rebuilt = subprocess.run(["cmake", "--build", build_dir], capture_output=True, text=True)
        self.assertEqual(rebuilt.returncode, 0, rebuilt.stdout + rebuilt.stderr)
        self.assertIn("Building the one-file launcher", rebuilt.stdout)
        second = run_windows(launcher)
        self.assertEqual((second.code, second.stdout.strip()), (4, "hello two"))

    def assert_guide_stands_alone(self, kit):
        """The kit's guide is for someone who has only the kit: every relative link (pictures
        included) resolves inside the kit, and no file of the source tree is named."""
        guide = kit / "share" / "doc" / "torvex" / "README.md"
        text = guide.read_text()
        self.assertIn("## Quick start", text)
        links = re.findall(r"\]\(([^)\s]+)\)", text) + re.findall(r'src="([^"]+)"', text)
        relative = [link.split("#")[0] for link in links if not re.match(r"^[a-z]+:|^#", link)]
        self.assertTrue(any(link.endswith(".png") for link in relative), "the pictures went missing")
        for link in relative:
            target = (guide.parent / link).resolve()
            self.assertTrue(target.is_file(), f"{link} does not resolve in {kit}")
            self.assertTrue(target.is_relative_to(kit.resolve()), f"{link} leads outside the kit")
        named = re.findall(r"(?<![/\w.-])(?:scripts|tests|bench|demo|format|cmake|docs|build)/[\w./-]+", text)
        named = [n for n in named if not (guide.parent / n).exists()]
        self.assertEqual(named, [], "the guide names files of the source tree")
        self.assertNotIn("<!--", text, "a marker of the repository's README was left in")

    def test_the_kits_handed_over_work_as_installed(self):
        """The staged tree and the release archives are each a complete install: the tool builds a
        launcher from them, and find_package(Torvex) finds them."""
        dist = self.work / "dist"
        made = subprocess.run([SOURCE / "scripts" / "package.sh", dist], capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        tarball = next(dist.glob("torvex-*-linux-x86_64.tar.gz"))
        zipped = next(dist.glob("torvex-*-windows-x86_64.zip"))
        unpacked = self.work / "unpacked"
        unpacked.mkdir()
        subprocess.run(["tar", "xzf", tarball, "-C", unpacked], check=True)
        linux_kit = next(unpacked.glob("torvex-*"))

        with zipfile.ZipFile(zipped) as z:
            names = set(z.namelist())
        top = zipped.name[:-len(".zip")]
        for part in ["bin/torvex.exe", "lib/torvex/launcher.exe", "lib/torvex/launcher-console.exe",
                     "share/torvex/mingw-w64.cmake",
                     "lib/cmake/Torvex/TorvexConfig.cmake", "lib/cmake/Torvex/TorvexListing.cmake",
                     "share/torvex/manifest.xml", "share/doc/torvex/README.md"]:
            self.assertIn(f"{top}/{part}", names)
        stage = Path(TORVEX).resolve().parents[1]
        windows_kit = unpacked / top
        with zipfile.ZipFile(zipped) as z:
            z.extractall(unpacked)
        for kit in (stage, stage / "windows", linux_kit, windows_kit):
            with self.subTest(guide_of=str(kit)):
                self.assert_guide_stands_alone(kit)
        app = self.app_dir("kit-app", {"y.txt": b"y"})
        for kit in (stage, linux_kit):
            with self.subTest(kit=kit.name):
                project = self.work / f"kit-project-{kit.name}"
                project.mkdir()
                (project / "CMakeLists.txt").write_text(f"""cmake_minimum_required(VERSION 3.20)
project(kit LANGUAGES NONE)
find_package(Torvex 1 REQUIRED)
torvex_add_launcher(KitApp APP_DIR "{app}" MAIN probe.exe TARGET_TEMPLATE "{{CACHE_DIR}}\\\\torvex-e2e\\\\kit")
""")
                build_dir = self.work / f"kit-build-{kit.name}"
                configure = subprocess.run(["cmake", "-S", project, "-B", build_dir, f"-DCMAKE_PREFIX_PATH={kit}"],
                                           capture_output=True, text=True)
                self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
                built = subprocess.run(["cmake", "--build", build_dir], capture_output=True, text=True)
                self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
                self.assertEqual(run_windows(build_dir / "KitApp.exe", ["kit"]).report()["argv"][1:], ["kit"])


class WindowsTorvex(LauncherTest):
    """torvex.exe, the Windows build of the tool, run under Wine."""

    def test_packs_lists_and_verifies_the_same_bytes_as_the_linux_build(self):
        exe = Path(TORVEX).resolve().parents[1] / "windows" / "bin" / "torvex.exe"
        app = self.app_dir("winapp", {"sub/\u00fcn\u00ef c\u00f6de.txt": b"hi\n", "lib/data.bin": os.urandom(50000)})
        packed = run_windows(exe, ["pack", windows_path(app), "--main", "probe.exe", "-o",
                                   windows_path(self.work) + "\\win.bin", "--level", "3", "--quiet"])
        self.assertEqual(packed.code, 0, packed)
        torvex("pack", app, "--main", "probe.exe", "-o", self.work / "linux.bin", "--level", "3", "--quiet")
        self.assertEqual((self.work / "win.bin").read_bytes(), (self.work / "linux.bin").read_bytes())
        listed = run_windows(exe, ["list", windows_path(self.work) + "\\win.bin"])
        self.assertEqual(listed.code, 0, listed)
        self.assertIn("sub\\\u00fcn\u00ef c\u00f6de.txt", listed.stdout)
        verified = run_windows(exe, ["verify", windows_path(self.work) + "\\win.bin"])
        self.assertIn("ok: 3 records", verified.stdout)
        # The block packed on Windows builds a launcher that runs.
        launcher = self.build("from-windows", block=self.work / "win.bin")
        self.assertEqual(run_windows(launcher).code, 0)
        # It builds launchers too, byte for byte the same as the Linux build does from the same input.
        options = ["--product", "Vorlane \u00c9dition", "--version", "1.3.0", "--splash", SOURCE / "demo" / "splash.png",
                   "--target-template", "{CACHE_DIR}\\torvex-e2e\\from-windows"]
        (self.work / "win-out").mkdir()
        (self.work / "linux-out").mkdir()
        built = run_windows(exe, ["build", "--quiet", "--app-dir", windows_path(app), "--main", "probe.exe", "-o",
                                  windows_path(self.work / "win-out") + "\\Same.exe",
                                  *[windows_path(o) if isinstance(o, Path) else o for o in options]])
        self.assertEqual(built.code, 0, built)
        torvex("build", "--quiet", "--app-dir", app, "--main", "probe.exe", "-o", self.work / "linux-out" / "Same.exe",
               *options)
        self.assertEqual((self.work / "win-out" / "Same.exe").read_bytes(),
                         (self.work / "linux-out" / "Same.exe").read_bytes())
        run = run_windows(self.work / "win-out" / "Same.exe", ["one", "two words"])
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.report()["argv"][1:], ["one", "two words"])

    def test_an_output_that_runs_or_is_held_is_refused_before_anything_is_read(self):
        """torvex.exe says why it cannot replace the output before it looks at the application (here
        one that does not exist): a launcher that is running, a file another program holds open
        without sharing; the Windows error comes with the system's own text. Both stay as they were."""
        exe = Path(TORVEX).resolve().parents[1] / "windows" / "bin" / "torvex.exe"
        busy = self.build("busy", subsystem="console")
        before = busy.read_bytes()
        mark = self.work / "busy.mark"
        running = subprocess.Popen(e2e.start_command(busy), env=dict(e2e.WINE_ENV, PROBE_SLEEP_MS="8000",
                                                                     PROBE_MARK=windows_path(mark)),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=False)
        self.addCleanup(running.kill)
        e2e.wait_for(mark, timeout=60)
        missing_app = windows_path(self.work / "no-such-app")
        refused = run_windows(exe, ["build", "--no-config", "--app-dir", missing_app, "-o", windows_path(busy)],
                              elevated=True)
        self.assertEqual(refused.code, 5, refused)
        self.assertRegex(refused.stderr, r"^torvex: '[^']*busy\.exe' is running \(process \d+\): Windows replaces no program "
                                         r"while it runs; end it, or build to another output\n$")
        running.wait(timeout=60)
        self.assertEqual(busy.read_bytes(), before)
        # Held by another program, opened without sharing (as a scanner or an editor may hold it).
        held = self.work / "held.exe"
        held.write_bytes(b"someone's file")
        ready = self.work / "held.mark"
        locker = subprocess.Popen(["wine", str(e2e.WIN_BUILD / "locker.exe"), windows_path(held), "20000"],
                                  env=dict(e2e.WINE_ENV, LOCKER_READY=windows_path(ready)), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, close_fds=False)
        self.addCleanup(locker.kill)
        e2e.wait_for(ready, timeout=60)
        in_use = run_windows(exe, ["pack", missing_app, "-o", windows_path(held)], elevated=True)
        self.assertEqual(in_use.code, 5, in_use)
        self.assertRegex(in_use.stderr, r"^torvex: '[^']*held\.exe' is in use by another program, which holds it open "
                                        r"against being replaced: [A-Za-z][^(]*\S \(Windows error 32\): close that program")
        locker.kill()
        locker.wait()
        self.assertEqual(held.read_bytes(), b"someone's file")
        self.assertEqual(sorted(p.name for p in self.work.glob("*.partial")), [])
        # A device is no file either: NUL stays the device it is; nor is a directory.
        device = run_windows(exe, ["build", "--no-config", "--app-dir", missing_app, "-o", "NUL"], elevated=True)
        self.assertEqual(device.code, 2, device)
        self.assertIn("torvex: 'NUL' is a device or a pipe, not a file", device.stderr)
        (self.work / "folder.exe").mkdir()
        folder = run_windows(exe, ["pack", missing_app, "-o", windows_path(self.work / "folder.exe")], elevated=True)
        self.assertEqual(folder.code, 2, folder)
        self.assertIn("folder.exe' is a directory", folder.stderr)

if __name__ == "__main__":
    main()
