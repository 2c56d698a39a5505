"""An Authenticode signature covers a launcher's payload, in the image or after it: signed with
osslsigncode and a certificate made here, the launcher verifies, runs and is read by torvex, and one
changed payload byte breaks the signature."""
import re
import subprocess

from e2e import LauncherTest, main, run_windows, torvex


def tool(*args):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True)


class Signing(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.key, cls.cert = cls.work / "test.key", cls.work / "test.crt"
        made = tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=Torvex test signer", "-addext", "extendedKeyUsage=codeSigning", "-keyout", cls.key,
                    "-out", cls.cert)
        assert made.returncode == 0, made.stderr
        cls.payload = b"signed payload " * 5000
        cls.launcher = cls.build("signed", files={"data.txt": cls.payload}, extra=["--payload-placement", "image"])
        cls.signed = cls.sign(cls.launcher)
        # After the image: the same application, the payload in the file's overlay.
        cls.overlay_launcher = cls.build("signed-overlay", files={"data.txt": cls.payload},
                                         extra=["--payload-placement", "overlay"])
        cls.signed_overlay = cls.sign(cls.overlay_launcher)
        cls.both = {"image": (cls.signed, "signed"), "overlay": (cls.signed_overlay, "signed-overlay")}

    @classmethod
    def sign(cls, launcher):
        signed_file = cls.work / f"{launcher.stem}-signed-by-us.exe"
        signed = tool("osslsigncode", "sign", "-certs", cls.cert, "-key", cls.key, "-n", "Torvex test",
                      "-h", "sha256", "-in", launcher, "-out", signed_file)
        assert signed.returncode == 0, signed.stdout + signed.stderr
        return signed_file

    def verify(self, exe):
        return tool("osslsigncode", "verify", "-CAfile", self.cert, "-in", exe)

    def test_signed_launcher_verifies_runs_and_is_read_by_torvex(self):
        for placement, (signed, name) in self.both.items():
            with self.subTest(placement=placement):
                verified = self.verify(signed)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertIn("Signature verification: ok", verified.stdout)
                run = run_windows(signed, ["signed"], env={"PROBE_EXIT_CODE": "5"})
                self.assertEqual(run.code, 5, run)
                self.assertEqual(run.report()["argv"][1:], ["signed"])
                self.assertEqual((self.cache(name) / "data.txt").read_bytes(), self.payload)
                listing = torvex("list", signed).stdout
                self.assertIn("data.txt", listing)
                self.assertIn("after the image" if placement == "overlay" else "in the image", listing)
                self.assertIn("ok: 2 records", torvex("verify", signed).stdout)

    def test_one_changed_payload_byte_breaks_the_signature(self):
        for placement, (signed, _) in self.both.items():
            with self.subTest(placement=placement):
                image = bytearray(signed.read_bytes())
                # The block's offset in the file, as torvex list gives it.
                listing = torvex("list", signed).stdout
                payload_at = int(re.search(r"at offset (\d+) of the file", listing).group(1))
                self.assertEqual(image[payload_at:payload_at + 3], b"VQZ")
                image[payload_at + 100] ^= 0x01
                damaged = self.work / f"signed-damaged-{placement}.exe"
                damaged.write_bytes(bytes(image))
                verified = self.verify(damaged)
                self.assertNotEqual(verified.returncode, 0, verified.stdout)
                self.assertNotIn("Signature verification: ok", verified.stdout)

    def test_building_over_a_signed_launcher_writes_an_unsigned_one(self):
        # torvex build writes a new image: a signature of the old one would be wrong, so none is kept,
        # and the launcher must be signed again (README, "Signing").
        output = self.work / "rebuilt.exe"
        output.write_bytes(self.signed.read_bytes())
        torvex("build", "--quiet", "--level", "3", "--app-dir", self.work / "signed-app", "--main", "probe.exe", "-o",
               output)
        self.assertNotEqual(self.verify(output).returncode, 0)
        self.assertLess(output.stat().st_size, self.signed.stat().st_size)


if __name__ == "__main__":
    main()
