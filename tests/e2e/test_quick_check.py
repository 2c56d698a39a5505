"""The quick check: a start of an unchanged cache reads the record and the directory listings only;
any difference, or any doubt about the record, falls back to the full check, which repairs and
writes the record again."""
import os
import shutil
import struct
import zlib

from e2e import LauncherTest, main, run_windows, tree, windows_path

RECORD = ".torvex-onefile-check"
FILES = {"lib/one.txt": b"one" * 1000, "lib/deep/two.bin": bytes(range(256)) * 40, "three.txt": b"three",
         "empty.dat": b""}


def record_bytes(payload_size, payload_crc, entries):
    """A record as the launcher writes it: header, entries (name, size, time), CRC-32 of the rest."""
    data = b"TVXCHK01" + struct.pack("<QII", payload_size, payload_crc, len(entries))
    for name, size, written in entries:
        encoded = name.encode("utf-16-le")
        data += struct.pack("<H", len(encoded) // 2) + encoded + struct.pack("<QQ", size, written)
    return data + struct.pack("<I", zlib.crc32(data))


class QuickCheck(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app = cls.app_dir("quick-app", FILES)
        cls.launcher = cls.build("quick", app=cls.app, extra=["--check", "quick"])
        cls.target = cls.cache("quick")
        cls.trace = cls.work / "quick.trace"

    def setUp(self):
        shutil.rmtree(self.target, ignore_errors=True)

    def start(self):
        """Runs the launcher; returns the events of this start's trace."""
        self.trace.unlink(missing_ok=True)
        run = run_windows(self.launcher, env={"TORVEX_ONEFILE_TRACE": windows_path(self.trace)})
        self.assertEqual(run.code, 0, run)
        self.assertTrue(run.report()["module"].endswith("\\quick\\probe.exe"), run)
        return [line.split(None, 1)[1] for line in self.trace.read_text(encoding="utf-8").splitlines()]

    def payload_identity(self):
        """The payload block's size and CRC-32, as the record of this build holds them."""
        data = (self.target / RECORD).read_bytes()
        return struct.unpack_from("<QI", data, 8)

    def assert_full_check_because(self, events, reason):
        self.assertTrue(any(e.startswith("quick check: ") and reason in e for e in events), events)
        self.assertTrue(any(e.startswith("unpacked: ") for e in events), "the payload was not read")
        self.assertIn("quick check: record written, 5 entries", events)

    def test_unchanged_cache_starts_without_reading_the_payload(self):
        first = self.start()
        self.assertIn("quick check: no readable record, full check", first)
        self.assertIn("quick check: record written, 5 entries", first)
        self.assertEqual(tree(self.target), {**tree(self.app), RECORD: (self.target / RECORD).read_bytes()})
        stamps = {p: p.stat().st_mtime_ns for p in self.target.rglob("*")}
        second = self.start()
        self.assertIn("quick check: all 5 entries match the record; the payload is not read", second)
        self.assertFalse([e for e in second if e.startswith(("unpacked", "write", "skip"))], second)
        # One listing per directory: the target, lib and lib\deep.
        self.assertEqual(len([e for e in second if e.startswith("quick check: listed ")]), 3)
        self.assertEqual({p: p.stat().st_mtime_ns for p in self.target.rglob("*")}, stamps, "something was written")

    def test_each_difference_falls_back_to_the_full_check_and_repairs(self):
        cases = [
            ("missing file", lambda t: (t / "lib" / "one.txt").unlink(), "lib\\one.txt differs"),
            ("other size", lambda t: (t / "three.txt").write_bytes(b"three!"), "three.txt differs"),
            ("same size, other time", lambda t: os.utime(t / "three.txt", (1e9, 1e9)), "three.txt differs"),
            ("missing directory", lambda t: shutil.rmtree(t / "lib" / "deep"), "lib\\deep\\two.bin differs"),
            ("damaged record", lambda t: flip(t / RECORD, 30), "the record is damaged"),
            ("cut record", lambda t: (t / RECORD).write_bytes((t / RECORD).read_bytes()[:-9]), "the record is damaged"),
            ("no record", lambda t: (t / RECORD).unlink(), "no readable record"),
        ]
        for what, damage, reason in cases:
            with self.subTest(what):
                shutil.rmtree(self.target, ignore_errors=True)
                self.start()
                damage(self.target)
                events = self.start()
                self.assert_full_check_because(events, reason)
                self.assertEqual({k: v for k, v in tree(self.target).items() if k != RECORD}, tree(self.app))
                self.assertIn("quick check: all 5 entries match the record; the payload is not read", self.start())

    def test_a_record_of_another_build_or_a_hostile_one_only_causes_a_full_check(self):
        self.start()
        size, crc = self.payload_identity()
        outside = self.work / "outside.exe"
        hostile = {
            "made by another build": record_bytes(size, crc ^ 1, [("probe.exe", 0, 0)]),
            "names a file outside the target": record_bytes(size, crc, [("..\\..\\outside.exe", 0, 0)]),
            "names a file outside the target ": record_bytes(size, crc, [(windows_path(outside), 0, 0)]),
            "damaged": record_bytes(size, crc, [("probe.exe", 1, 2)])[:-1] + b"\0",
        }
        for reason, data in hostile.items():
            with self.subTest(reason):
                (self.target / RECORD).write_bytes(data)
                events = self.start()
                self.assert_full_check_because(events, f"the record is {reason.strip()}")

    def test_a_start_that_fails_while_unpacking_leaves_no_record_to_trust(self):
        self.start()
        # A directory where a file belongs: the full check cannot write it and the start fails.
        (self.target / "three.txt").unlink()
        (self.target / "three.txt").mkdir()
        run = run_windows(self.launcher)
        self.assertEqual(run.code, 2, run)
        self.assertFalse((self.target / RECORD).exists(), "a record survived a start that did not complete")
        (self.target / "three.txt").rmdir()
        events = self.start()
        self.assertIn("quick check: no readable record, full check", events)

    def test_content_changed_with_size_and_time_kept_is_not_seen(self):
        # What the quick check trusts, shown: the full check (the default) would rewrite this file.
        self.start()
        path = self.target / "three.txt"
        stamp = path.stat()
        path.write_bytes(b"THREE")
        os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
        events = self.start()
        self.assertIn("quick check: all 5 entries match the record; the payload is not read", events)
        self.assertEqual(path.read_bytes(), b"THREE")


def flip(path, offset):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x40
    path.write_bytes(bytes(data))


if __name__ == "__main__":
    main()
