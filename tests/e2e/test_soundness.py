"""What torvex calls sound, the launcher starts whole, and what it refuses, the launcher never starts.

A property test: payload blocks are generated (names from a pool of the ones Windows resolves in
surprising ways, sizes, checksums, frames of raw blocks or from the zstd tool) and damaged (a bit
flipped, a byte of a name changed, the frame cut, the trailer changed), built with --unchecked, and
some finished launchers damaged in their turn (payload bytes, build-block flags and texts). For each,
`torvex verify` of the launcher gives the tool's verdict, and `verify` of the block and `list` of the
launcher must agree with it; the launcher, run under Wine, gives its own: sound means it started the
application with every listed file in place (the probe checks them), anything else means it must not
have started it at all. The seed is fixed, so a failure replays; TORVEX_PROPERTY_CASES raises the
number of launcher runs (the default keeps the test to about two minutes)."""
import os
import random
import re
import shutil
import struct
import subprocess

import zlib

import e2e
from e2e import (LauncherTest, END_MARK, PROBE, WORK, block_around_frame, main, raw_frame, record, run_windows, torvex,
                 windows_path)

# Names a generated block may hold: sound ones and every kind the format refuses, some of them only
# beside another (one file twice, a file and a folder of one name).
NAMES = [
    "a.txt", "A.TXT", "lib\\b.dll", "lib\\B.DLL", "lib/b.dll", "t.txt", "t.txt.", "d\\e.txt", "d/e.txt",
    "d \\f.txt", "x\\. .", "nul.txt", "sub\\nul.txt", "aux.log", "CON", "COM1\\x.txt", "lpt\u00b9", "a.",
    "dir\x7f", "dir\\x7f", "\u00e9.txt", "\u00c9.TXT", "stra\u00dfe.txt", "deep\\er\\c.bin", "deep", "deep\\er",
    "p" * 256, "q" * 255, "sp ace\\name with space.txt", "..\\up.txt", "c:x", "s\u00e9rie\\\u00dc.bin", "x",
    "empty.bin", "EMPTY.bin",
    # A long name and its short (8.3) names (Wine's, Windows' first), beside each other in either
    # order; letters the system keeps apart from the capitals Unicode gives them.
    "verylongfilename.dat", "VERY~VR4.DAT", "VERYLO~1.DAT", "f\u0131.txt", "fI.txt", "\u00b5.txt", "\u039c.TXT",
    "\u03c2.txt", "\u03a3.txt",
]


def parse_listing(text):
    """(size, stored checksum, name) of each record `torvex list` printed, names unescaped."""
    records = []
    for line in text.splitlines():
        match = re.match(r"^ *(\d+)  ([0-9a-f]{8})  (.*)$", line)
        if match:
            name = re.sub(r"<U\+([0-9A-Fa-f]{4})>", lambda m: chr(int(m.group(1), 16)), match.group(3))
            records.append((int(match.group(1)), int(match.group(2), 16), name))
    return records


class Soundness(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.probe = PROBE.read_bytes()
        cls.rng = random.Random(40)
        cls.kept = WORK / "soundness-kept"
        shutil.rmtree(cls.kept, ignore_errors=True)
        shutil.rmtree(e2e.TEMP_DIR / "t40s", ignore_errors=True)  # the targets of an earlier run

    def generated_stream(self, rng):
        """The probe first, then a few records; now and then a fault of the records themselves."""
        main_checksum = 0 if rng.random() < 0.03 else None
        records = [record(rng.choice(["probe.exe"] * 9 + ["PROBE.EXE"]), self.probe, main_checksum)]
        for _ in range(rng.randint(0, 5)):
            name = rng.choice(NAMES) if rng.random() < 0.2 else f"gen\\{rng.randrange(10 ** 6)}.dat"
            content = rng.choice([b"", os.urandom(rng.randint(1, 3000)), b"z" * rng.randint(1, 300000)])
            checksum = rng.choice([None] * 12 + [0, 0x1234])
            records.append(record(name, content, checksum))
        if rng.random() < 0.08:  # a long name and one of its short names, in either order
            pair = ["verylongfilename.dat", rng.choice(["VERY~VR4.DAT", "VERYLO~1.DAT"])]
            rng.shuffle(pair)
            records += [record(name, os.urandom(rng.randint(1, 100))) for name in pair]
        return b"".join(records) + END_MARK

    def frame(self, rng, stream):
        if rng.random() < 0.35:
            return raw_frame(stream)
        level = str(rng.choice([1, 3, 9]))
        return subprocess.run(["zstd", "-q", "-" + level, rng.choice(["--check", "--no-check"]), "-c"], input=stream,
                              capture_output=True, check=True).stdout

    def damaged(self, rng, block):
        """The block as it is, or with one fault of the kind a disk, a copy or another packer makes."""
        how = rng.choice(["none"] * 6 + ["flip", "flip-name", "cut", "append", "count", "second-frame"])
        data = bytearray(block)
        if how == "flip":
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif how == "flip-name":  # the first bytes of the stream: the probe's name in a frame of raw blocks
            data[rng.randrange(3, min(len(data), 40))] ^= 1 << rng.randrange(8)
        elif how == "cut":
            del data[rng.randrange(3, len(data)):]
        elif how == "append":
            data += os.urandom(rng.randint(1, 16))
        elif how == "count":
            data[-8:] = struct.pack("<Q", rng.randrange(1 << 32))
        elif how == "second-frame":
            frame = bytes(data[3:-16]) if len(data) > 19 else b""
            data = bytearray(block_around_frame(frame + raw_frame(END_MARK)))
        return how, bytes(data)

    def damaged_launcher(self, rng, path):
        """Flips a bit of a built launcher: in its payload, or in its build block's header or texts."""
        data = bytearray(path.read_bytes())
        header = data.find(b"TVXBLK05")
        where = rng.choice(["payload", "header", "texts"])
        if where == "payload":
            offset, size = struct.unpack_from("<QQ", data, header + 64)
            placement = struct.unpack_from("<I", data, header + 92)[0]
            start = header + offset if placement == 0 else offset
            at = rng.randrange(start, start + size)
        elif where == "header":
            # 100 to 131: the payload's SHA-256, which only a payload after the image is checked by.
            at = header + rng.choice([64, 65, 72, 80, 81, 82, 83, 84, 88, 92, 96, 100, 117, 131])
        else:
            at = header + 132 + rng.randrange(0, 60)
        data[at] ^= 1 << rng.randrange(8)
        path.write_bytes(bytes(data))
        return where

    def verdicts(self, launcher, block_path):
        """torvex's verdict on the launcher, checked against the block's and the listing's."""
        verified = torvex("verify", launcher, check=False)
        listed = torvex("list", launcher, check=False)
        self.assertIn(verified.returncode, (0, 1, 3), verified.stderr)
        self.assertEqual(listed.returncode == 0, verified.returncode == 0, (verified.stderr, listed.stderr))
        if block_path is not None:
            block_verified = torvex("verify", block_path, check=False)
            self.assertEqual(block_verified.returncode == 0, verified.returncode == 0,
                             (verified.stderr, block_verified.stderr))
        return verified.returncode == 0, verified.stderr.strip(), listed.stdout

    def launcher_verdict(self, launcher, index, listing):
        """Whether the launcher started the application with every listed file in place."""
        mark = self.work / f"case-{index}.mark"
        manifest = self.work / f"case-{index}.manifest"
        lines, others = [], []
        for size, stored, name in parse_listing(listing):
            # Files of records without a checksum are never made. The probe checks ASCII names itself,
            # wherever the launcher unpacked; the others are looked at in the target the build names.
            if stored != 0:
                (lines if name.isascii() else others).append((0 if size == 0 else stored, size, name))
        manifest.write_text("".join(f"{crc:08x} {size} {name}\n" for crc, size, name in lines))
        run = run_windows(launcher, env={"PROBE_MARK": windows_path(mark), "PROBE_VERIFY": windows_path(manifest)},
                          timeout=90)
        started = mark.exists()
        whole = started and run.code == 0 and '"verify": "ok"' in run.stdout
        target = e2e.TEMP_DIR / "t40s" / f"case{index}"
        for crc, size, name in others:
            path = target / name.replace("\\", "/")
            if whole and target.is_dir() and not (path.is_file() and zlib.crc32(path.read_bytes()) == crc):
                whole = False
        return started, whole, run

    def test_the_tools_verdict_is_the_launchers(self):
        count = int(os.environ.get("TORVEX_PROPERTY_CASES", "300"))
        rng = self.rng
        outcomes = {}
        disagreements = []
        for index in range(count):
            stream = self.generated_stream(rng)
            how, block = self.damaged(rng, block_around_frame(self.frame(rng, stream)))
            block_path = self.work / f"case-{index}.bin"
            block_path.write_bytes(block)
            launcher = self.work / f"case-{index}.exe"
            built = torvex("build", "--payload-block", block_path, "--unchecked", "-o", launcher, "--quiet",
                           "--subsystem", "windows", "--target-template", f"{{TEMP}}\\t40s\\case{index}", check=False)
            if built.returncode != 0:  # not even --unchecked embeds what has no block in it
                outcomes["not built"] = outcomes.get("not built", 0) + 1
                continue
            intact = None
            if rng.random() < 0.25:
                intact = self.work / f"case-{index}-intact.exe"
                shutil.copy(launcher, intact)
                how += "+launcher-" + self.damaged_launcher(rng, launcher)
                block_path = None  # the block is no longer what the launcher carries
            sound, why, listing = self.verdicts(launcher, block_path)
            # Damage over an intact cache: the launcher as built, when sound, unpacks first; a damaged
            # one refused after it must leave that cache exactly as it was, no stray added.
            cache_before = None
            if intact is not None and torvex("verify", intact, check=False).returncode == 0:
                run_windows(intact, timeout=90)
                cache_before = e2e.tree(e2e.TEMP_DIR / "t40s" / f"case{index}")
            started, whole, run = self.launcher_verdict(launcher, index, listing)
            if cache_before is not None and not started:
                cache_after = e2e.tree(e2e.TEMP_DIR / "t40s" / f"case{index}")
                if cache_after != cache_before:
                    disagreements.append(f"case {index} ({how}): refused, yet it changed the intact cache: "
                                         f"{sorted(set(cache_after) ^ set(cache_before))}")
            key = ("sound" if sound else "refused") + "/" + ("started whole" if whole else "started" if started else "not started")
            # One file named twice: torvex refuses the block, and the launcher, given it anyway, writes
            # the file in the stream's order (never two writers at once) and starts; what is checked of
            # that is the unit tests' and WholeOrNotAtAll's (the listing stops at the second name).
            twice = not sound and "names the file of record" in why
            if twice:
                key = "refused, one file twice/" + ("started" if started else "not started")
            # A launcher whose image is no longer the one torvex wrote (its PE checksum fails) is
            # refused by verify whatever the start does: Windows loads many such images, not all.
            image_damaged = not sound and "the image is not whole" in why
            if image_damaged:
                key = "refused, image not whole/" + ("started" if started else "not started")
            # A name that could be another's short name is refused in either order; the launcher refuses
            # only the order in which the name opens the other file (after it), so it may start.
            short_name = not sound and "could be the short (8.3) name" in why
            if short_name:
                key = "refused, a possible short name/" + ("started" if started else "not started")
            outcomes[key] = outcomes.get(key, 0) + 1
            if not twice and not image_damaged and not short_name and (sound != whole or (started and not whole)):
                self.kept.mkdir(parents=True, exist_ok=True)
                shutil.copy(launcher, self.kept / launcher.name)
                disagreements.append(f"case {index} ({how}): torvex {'sound' if sound else why}; launcher code "
                                     f"{run.code}, started {started}, whole {whole}: {run.stdout[-300:]!r} {run.stderr!r}")
        print(f"{count} generated cases, tool against launcher: {outcomes}")
        self.assertEqual(disagreements, [], "\n".join(disagreements))

    def test_tool_verdicts_agree_on_many_more_blocks(self):
        """Without Wine: verify of a block, the checked build and list say the same of each."""
        count = int(os.environ.get("TORVEX_PROPERTY_TOOL_CASES", "300"))
        rng = random.Random(4040)
        outcomes = {}
        for index in range(count):
            stream = self.generated_stream(rng)
            how, block = self.damaged(rng, block_around_frame(self.frame(rng, stream)))
            path = self.work / "tool-case.bin"
            path.write_bytes(block)
            verified = torvex("verify", path, check=False)
            listed = torvex("list", path, check=False)
            built = torvex("build", "--payload-block", path, "-o", self.work / "tool-case.exe", "--quiet", check=False)
            verdicts = (verified.returncode == 0, listed.returncode == 0, built.returncode == 0)
            self.assertIn(verdicts, [(True, True, True), (False, False, False)], (index, how, verified.stderr,
                                                                                   listed.stderr, built.stderr))
            outcomes[verdicts[0]] = outcomes.get(verdicts[0], 0) + 1
        print(f"{count} blocks, verify, list and build agree: {outcomes}")


if __name__ == "__main__":
    main()
