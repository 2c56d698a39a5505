"""No library of a stranger runs in the launcher: marker DLLs named like the system libraries the
launcher may load lie beside it and in the current folder, and Wine is told to prefer them, as
Windows does for every DLL that is not a Known DLL. None may be loaded, with or without a splash."""
import shutil
import struct
from pathlib import Path

from e2e import LauncherTest, TORVEX, WIN_BUILD, WINE_ENV, main, png_rgba, run_windows

# Libraries a windowed program with a splash may pull in (directly, through COM or the window system)
# that Windows does not take from its Known DLLs.
PLANTED = ["windowscodecs", "uxtheme", "dwmapi", "version", "winmm", "cryptbase", "profapi", "propsys",
           "comctl32", "dbghelp", "wtsapi32", "msimg32", "dwrite", "textinputframework", "coremessaging", "userenv"]

# The Known DLLs of current Windows (HKLM\System\CurrentControlSet\Control\Session Manager\KnownDLLs),
# and the core ones they rest on: these always come from the system folder.
KNOWN_DLLS = {"advapi32", "clbcatq", "combase", "comdlg32", "coml2", "difxapi", "gdi32", "gdiplus", "imagehlp",
              "imm32", "kernel32", "msctf", "msvcrt", "normaliz", "nsi", "ole32", "oleaut32", "psapi", "rpcrt4",
              "sechost", "setupapi", "shcore", "shell32", "shlwapi", "user32", "wldap32", "ws2_32", "ntdll",
              "kernelbase"}


def imported_dlls(image):
    """The DLL names in a 64-bit PE image's import directory."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    import_rva = struct.unpack_from("<I", image, optional + 112 + 1 * 8)[0]
    table = optional + optional_size
    spans = [struct.unpack_from("<IIII", image, table + 40 * i + 8) for i in range(sections)]

    def offset(rva):
        for virtual_size, start, raw_size, raw in spans:
            if start <= rva < start + max(virtual_size, raw_size):
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} lies in no section")

    names, at = [], offset(import_rva)
    while True:
        name_rva = struct.unpack_from("<I", image, at + 12)[0]
        if name_rva == 0:
            return names
        start = offset(name_rva)
        names.append(image[start:image.index(b"\0", start)].decode("ascii"))
        at += 20


class DllSearch(LauncherTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.marker = (WIN_BUILD / "marker.dll").read_bytes()
        splash = cls.work / "splash.png"
        splash.write_bytes(png_rgba(64, 32, lambda x, y: (0, 128, 255, 255)))
        cls.plain = cls.build("plain")
        cls.with_splash = cls.build("with-splash", extra=["--splash", splash])

    def test_kit_image_imports_only_known_dlls(self):
        kits = sorted((Path(TORVEX).parent.parent / "lib" / "torvex").glob("*.exe"))
        self.assertTrue(kits, "no kit image found")
        for kit in kits:
            with self.subTest(kit=kit.name):
                names = imported_dlls(kit.read_bytes())
                self.assertTrue(names, "no import directory found")
                unknown = [n for n in names if n.lower().removesuffix(".dll") not in KNOWN_DLLS]
                self.assertEqual(unknown, [], f"{kit.name} imports DLLs that Windows looks for beside it first")

    def plant(self, folder):
        folder.mkdir(parents=True, exist_ok=True)
        for name in PLANTED:
            (folder / f"{name}.dll").write_bytes(self.marker)

    def test_planted_dlls_beside_the_launcher_and_in_the_current_folder_are_never_loaded(self):
        overrides = WINE_ENV["WINEDLLOVERRIDES"] + ";" + ",".join(PLANTED) + "=n,b"
        for name, launcher in (("plain", self.plain), ("with splash", self.with_splash)):
            with self.subTest(name):
                downloads = self.work / f"downloads-{launcher.stem}"
                current = self.work / f"current-{launcher.stem}"
                shutil.rmtree(downloads, ignore_errors=True)
                shutil.rmtree(current, ignore_errors=True)
                self.plant(downloads)
                self.plant(current)
                copy = downloads / "MyApp.exe"
                shutil.copy(launcher, copy)
                # Without the splash being dismissed the launcher waits for the probe to end: keep it short.
                run = run_windows(copy, ["planted"], env={"WINEDLLOVERRIDES": overrides, "PROBE_SLEEP_MS": "300"},
                                  cwd=current)
                self.assertEqual(run.code, 0, run)
                self.assertEqual(run.report()["argv"][1:], ["planted"])
                loaded = sorted(p.name for folder in (downloads, current) for p in folder.glob("loaded-*"))
                self.assertEqual(loaded, [], "a planted DLL ran in the launcher")

    def test_the_marker_dll_marks_when_it_is_loaded(self):
        # The check above means something only if a planted marker does show up once loaded: the
        # probe, started directly from a folder holding a version.dll marker, imports version.dll.
        folder = self.work / "marker-check"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        (folder / "version.dll").write_bytes(self.marker)
        shutil.copy(WIN_BUILD / "probe.exe", folder / "probe.exe")
        overrides = WINE_ENV["WINEDLLOVERRIDES"] + ";version=n,b"
        run = run_windows(folder / "probe.exe", env={"WINEDLLOVERRIDES": overrides})
        self.assertTrue((folder / "loaded-version.dll").exists(), run)


if __name__ == "__main__":
    main()
