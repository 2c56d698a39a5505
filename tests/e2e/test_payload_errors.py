"""Launchers whose attached payload is damaged end with the right message, stream and exit code."""
import subprocess
from pathlib import Path

from e2e import (LauncherTest, END_MARK, block_around_frame, main, raw_frame, record, run_windows, torvex,
                 PROBE, LOCAL_APPDATA, TORVEX)

HEADER_MESSAGE = "Error, couldn't find attached data header."
DECODE_MESSAGE = "Error, couldn't decode attached data."


class DamagedPayload(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.good_block = cls.work / "good.bin"
        app = cls.app_dir("app", {"data/readme.txt": b"hello " * 1000})
        torvex("pack", app, "--main", "probe.exe", "-o", cls.good_block, "--quiet", "--level", "3")

    def launcher_with_block(self, name, block_bytes):
        path = self.work / f"{name}.bin"
        path.write_bytes(block_bytes)
        return self.build(name, block=path, extra=["--unchecked"])

    def test_each_magic_byte_wrong_alone(self):
        good = self.good_block.read_bytes()
        for position in range(3):
            with self.subTest(position=position):
                damaged = bytearray(good)
                damaged[position] ^= 0x01
                run = run_windows(self.launcher_with_block(f"magic{position}", bytes(damaged)))
                self.assertEqual(run.code, 2)
                self.assertEqual(run.stdout, HEADER_MESSAGE + "\n")
                self.assertEqual(run.stderr, "")

    def test_launcher_image_without_build_block(self):
        """The kit's launcher image as it is shipped, before torvex build finishes it, finds no payload."""
        bare = Path(TORVEX).resolve().parents[1] / "lib" / "torvex" / "launcher.exe"
        run = run_windows(bare)
        self.assertEqual((run.code, run.stdout, run.stderr), (2, HEADER_MESSAGE + "\n", ""))

    def test_undecodable_frames(self):
        good = self.good_block.read_bytes()
        corrupt = bytearray(good)
        corrupt[3 + 6] |= 0x06  # the first block header (after a 6-byte frame header) gets the reserved type
        stream = record("probe.exe", PROBE.read_bytes()) + END_MARK
        truncated_frame = raw_frame(stream)[:-5000]
        wide_window = raw_frame(stream, window_log=28)
        cases = {
            "corrupt": bytes(corrupt),
            "truncated": block_around_frame(truncated_frame),
            "window 2^28": block_around_frame(wide_window),
            "no end mark": block_around_frame(raw_frame(record("probe.exe", b"MZ" * 10))),
        }
        for name, block in cases.items():
            with self.subTest(name):
                run = run_windows(self.launcher_with_block(name.replace(" ", "_").replace("^", ""), block))
                self.assertEqual(run.code, 2, run)
                self.assertEqual(run.stdout, DECODE_MESSAGE + "\n")

    def test_block_of_another_packer_launches(self):
        """Records compressed by the zstd command-line tool, wrapped by hand, work like ours."""
        readme = b"from another packer\n" * 100
        stream = record("probe.exe", PROBE.read_bytes()) + record("docs\\readme.txt", readme) + END_MARK
        frame = subprocess.run(["zstd", "-q", "-19", "--long=27", "--no-check", "-c"], input=stream,
                               capture_output=True, check=True).stdout
        block = self.work / "foreign.bin"
        block.write_bytes(block_around_frame(frame))
        listing = torvex("list", block).stdout
        self.assertIn("probe.exe", listing)
        self.assertIn("docs\\readme.txt", listing)
        launcher = self.build("foreign", block=block)
        run = run_windows(launcher, ["x"])
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.report()["argv"][1:], ["x"])
        self.assertEqual((self.cache("foreign") / "docs" / "readme.txt").read_bytes(), readme)

    def test_foreign_record_without_checksum_is_never_created_and_rewritten_when_present(self):
        """A packer may store 0 for a record: no checksum. Its file is not created when missing (also
        in a directory this start makes), and is rewritten when it exists; the launch goes on."""
        stream = (record("probe.exe", PROBE.read_bytes()) + record("new\\made.txt", b"made") +
                  record("new\\unchecked.txt", b"content of the record", checksum=0) +
                  record("unchecked-top.txt", b"top", checksum=0) + END_MARK)
        frame = subprocess.run(["zstd", "-q", "-3", "--no-check", "-c"], input=stream, capture_output=True,
                               check=True).stdout
        block = self.work / "no-checksum.bin"
        block.write_bytes(block_around_frame(frame))
        launcher = self.build("no-checksum", block=block)
        target = self.cache("no-checksum")
        fresh = run_windows(launcher)
        self.assertEqual(fresh.code, 0, fresh)
        self.assertEqual((target / "new" / "made.txt").read_bytes(), b"made")
        self.assertFalse((target / "new" / "unchecked.txt").exists())
        self.assertFalse((target / "unchecked-top.txt").exists())
        (target / "new" / "unchecked.txt").write_bytes(b"left by someone")
        (target / "unchecked-top.txt").write_bytes(b"")
        warm = run_windows(launcher)
        self.assertEqual(warm.code, 0, warm)
        self.assertEqual((target / "new" / "unchecked.txt").read_bytes(), b"content of the record")
        self.assertEqual((target / "unchecked-top.txt").read_bytes(), b"top")

    def test_wrong_count_or_fill_does_not_matter(self):
        good = bytearray(self.good_block.read_bytes())
        good[-8:] = b"\xff" * 8
        run = run_windows(self.launcher_with_block("badcount", bytes(good)))
        self.assertEqual(run.code, 0, run)


if __name__ == "__main__":
    main()
