"""Deterministic application trees for the benchmarks.

tiny:      the main program alone.
realistic: about 130 MB in about 3,800 files: PE-like binaries, text, already-compressed data and
           about 3,000 files under 10 KiB.
issue:     3,001 files, 90 MB: sizes log-normal up to 2 MB (most of them small), one file in five
           incompressible, the rest text or PE-like, in 60 folders of a two-level tree.
scale:     50,000 files in about 6,100 directories, about 540 MB, as a script runtime with its
           packages: slices of one mixed pool of text and PE-like bytes.

shared_chain(size) makes a file for the block search: places that look like the start of a payload
block, all leading into one long chain of empty zstd blocks.
"""
import random
import shutil
import sys
from pathlib import Path

VOCABULARY = ("the of and to in is that for it with as was on be by this are from or have an not which "
              "window file launcher payload cache directory process thread handle value error return "
              "config module import export function class struct begin end while if else true false").split()


def pe_like(rng, size, snippets, weights):
    """Header, then code-like runs: common instruction-like snippets (some far more common than others),
    a little noise, zero padding and string tables, roughly as compressible as real binaries."""
    out = bytearray(b"MZ" + bytes(62) + b"PE\0\0" + rng.randbytes(248))
    while len(out) < size:
        out += b"".join(rng.choices(snippets, weights, k=2000))
        out += rng.randbytes(rng.randint(16, 256))
        out += bytes(rng.choice([0, 0, 512, 1024]))
        out += " ".join(rng.choices(VOCABULARY, k=40)).encode() + b"\0"
    return bytes(out[:size])


def text(rng, size):
    words = []
    length = 0
    while length < size:
        line = " ".join(rng.choices(VOCABULARY, k=rng.randint(4, 14))) + "\n"
        words.append(line)
        length += len(line)
    return "".join(words).encode()[:size]


def generate(root, main_program, kind):
    root = Path(root)
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    shutil.copy(main_program, root / "app.exe")
    if kind == "tiny":
        return
    rng = random.Random(20261215)
    snippets = [rng.randbytes(rng.randint(2, 12)) for _ in range(2048)]
    weights = [1 / (i + 1) for i in range(len(snippets))]
    if kind == "issue":
        sizes = [rng.lognormvariate(9.0, 1.8) for _ in range(3000)]
        # Scaled to 90 MB in all; none above 2 MB (the cut-off shifts a little weight to the rest).
        for _ in range(20):
            factor = 90_000_000 / sum(sizes)
            sizes = [min(2_000_000, s * factor) for s in sizes]
        for i, size in enumerate(sizes):
            size = max(1, int(size))
            folder = root / f"lib{i % 6}" / f"part{i % 60:02}"
            folder.mkdir(parents=True, exist_ok=True)
            if i % 5 == 0:
                data = rng.randbytes(size)
            else:
                data = text(rng, size) if i % 2 else pe_like(rng, size, snippets, weights)
            (folder / f"file{i:04}.bin").write_bytes(data)
        return
    if kind == "scale":
        pool = b"".join(text(rng, 200_000) + pe_like(rng, 200_000, snippets, weights) for _ in range(10))
        for i in range(50_000):
            d = i % 6000
            folder = root / "node_modules" / f"p{d // 60:03}" / f"m{d % 60:02}"
            folder.mkdir(parents=True, exist_ok=True)
            size = rng.randint(1_000, 20_600)
            at = rng.randrange(0, len(pool) - size)
            (folder / f"f{i:05}.js").write_bytes(pool[at:at + size])
        return
    for i in range(55):
        (root / "bin").mkdir(exist_ok=True)
        (root / "bin" / f"module{i:02}.dll").write_bytes(pe_like(rng, rng.randint(800_000, 2_200_000), snippets, weights))
    for i in range(600):
        folder = root / "docs" / f"section{i % 12}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"page{i:03}.txt").write_bytes(text(rng, rng.randint(20_000, 60_000)))
    for i in range(60):
        (root / "media").mkdir(exist_ok=True)
        (root / "media" / f"clip{i:03}.bin").write_bytes(rng.randbytes(rng.randint(100_000, 250_000)))
    for i in range(3000):
        folder = root / "resources" / f"group{i % 40:02}"
        folder.mkdir(parents=True, exist_ok=True)
        size = rng.randint(200, 10_000)
        data = text(rng, size) if i % 3 else pe_like(rng, size, snippets, weights)
        (folder / f"item{i:04}.dat").write_bytes(data)


if __name__ == "__main__":
    generate(sys.argv[1], sys.argv[2], sys.argv[3])


def shared_chain(size):
    """A file that holds no block but many places that look like the start of one: the magic, a frame
    header and a raw block that leaps over the other places, all to one chain of empty zstd blocks
    that fills the rest and ends with a last block, without a count after it. Each place's frame is
    the whole chain long: walking every frame from its start costs the square of the size. One byte
    comes first, so that the file is not a block of its own from its start."""
    head = b"VQZ" + bytes([0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00])  # magic, frame header with a 1 KiB window
    places = min(size // 24, (1 << 21) // 12 - 1)  # a raw block's size field holds 21 bits
    chain = 1 + 12 * places
    out = bytearray(b"x")
    for _ in range(places):
        out += head + ((chain - (len(out) + 12)) << 3).to_bytes(4, "little")[:3]
    out += bytes(3 * ((size - len(out) - 3) // 3)) + b"\x01\0\0"
    return bytes(out)
