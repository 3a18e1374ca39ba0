# Makes the damaged files of the repair tests in the folder given as the only argument. Every file
# comes from python's zipfile/tarfile, 7zz or the compressors, cut or patched in a few places.
import bz2, gzip, io, lzma, os, random, struct, subprocess, sys, tarfile, zipfile, zlib

out = sys.argv[1]
A = (b"alpha line\n" * 700)
B = bytes(range(256)) * 40
# Incompressible bytes from a fixed seed: every run damages the same files the same way.
RNG = random.Random(20)
C = RNG.randbytes(5000)

def path(name):
    return os.path.join(out, name)

def cut_file(name, length):
    data = open(path(name), "rb").read()
    open(path(name), "wb").write(data[:length])

# keep: bytes of the central directory left in place (its first signature bounds the last entry).
def cut_at_central_directory(name, keep=0):
    with zipfile.ZipFile(path(name)) as z:
        start = z.start_dir
    cut_file(name, start + keep)

def write_zip(name, method, entries, **kw):
    with zipfile.ZipFile(path(name), "w", method, **kw) as z:
        for n, d in entries:
            z.writestr(n, d)

# A stored ZIP cut inside its last entry's data.
write_zip("cut.zip", zipfile.ZIP_STORED, [("a.txt", A), ("b.bin", B), ("c.bin", C)])
with zipfile.ZipFile(path("cut.zip")) as z:
    c_at = z.getinfo("c.bin").header_offset + 30 + len("c.bin") + 2000
cut_file("cut.zip", c_at)

# No central directory, for each method.
for name, method in [("nocd.zip", zipfile.ZIP_DEFLATED), ("bzip2.zip", zipfile.ZIP_BZIP2),
                     ("lzma.zip", zipfile.ZIP_LZMA)]:
    write_zip(name, method, [("dir/", b""), ("dir/a.txt", A), ("b.bin", B)])
    cut_at_central_directory(name)

# Deflate64 by 7zz.
os.makedirs(path("d64src/dir"), exist_ok=True)
open(path("d64src/dir/a.txt"), "wb").write(A)
open(path("d64src/b.bin"), "wb").write(B)
subprocess.run(["7zz", "a", "-bd", "-tzip", "-mm=Deflate64", path("d64.zip"), "dir", "b.bin"],
               cwd=path("d64src"), check=True, stdout=subprocess.DEVNULL)
cut_at_central_directory("d64.zip")

# Zip64 local headers: sizes 0xFFFFFFFF in the header, the real ones in the Zip64 field.
with zipfile.ZipFile(path("zip64.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for n, d in [("dir/a.txt", A), ("b.bin", B)]:
        with z.open(n, "w", force_zip64=True) as f:
            f.write(d)
cut_at_central_directory("zip64.zip")

# Data descriptors: written to a stream that cannot seek, stored and deflated.
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
for name, method in [("dd_deflate.zip", zipfile.ZIP_DEFLATED), ("dd_stored.zip", zipfile.ZIP_STORED)]:
    with open(path(name), "wb") as raw:
        with zipfile.ZipFile(Unseekable(raw), "w", method) as z:
            for n, d in [("dir/a.txt", A), ("b.bin", B)]:
                with z.open(n, "w") as f:
                    f.write(d)
    # A stored entry without sizes ends at the next signature: leave the central directory's first.
    cut_at_central_directory(name, 10 if method == zipfile.ZIP_STORED else 0)

# Hand-made local headers for the entry cases.
def local(name, data, method=0, flags=0, crc=None, csize=None, usize=None, extra=b""):
    n = name.encode()
    crc = zlib.crc32(data) if crc is None else crc
    csize = len(data) if csize is None else csize
    usize = len(data) if usize is None else usize
    return struct.pack("<IHHHIIIIHH", 0x04034b50, 20, flags, method, 0, crc, csize, usize, len(n), len(extra)) + n + extra + data

def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()

good = local("good.txt", A)
dup = local("good.txt", b"second copy")
evil = local("../evil.txt", b"x")
enc = local("enc.txt", b"0123456789ab", flags=1)
m6 = local("m6.bin", b"implode?", method=6)
badcrc = local("badcrc.txt", b"content", crc=0x12345678)
ten = local("ten.bin", b"0123456789", csize=0, usize=0, crc=zlib.crc32(b"0123456789"))
props4 = local("props4.bin", b"\x10\x02\x04\x00" + b"\x00" * 20, method=14)
d = bytearray(raw_deflate(C * 4))
d[len(d) // 2:len(d) // 2 + 64] = b"\xff" * 64
broken = local("broken.bin", bytes(d), method=8, crc=zlib.crc32(C * 4), usize=len(C) * 4)
broken_nosize = local("broken0.bin", bytes(d), method=8, crc=zlib.crc32(C * 4), csize=0, usize=0)
huge = local("huge.bin", b"", csize=0xFFFFFFFF, usize=0xFFFFFFFF,
             extra=struct.pack("<HHQQ", 1, 16, (1 << 33) + 1, (1 << 33) + 1))
crafted = good + dup + evil + enc + m6 + badcrc + ten + props4 + broken + broken_nosize + huge
open(path("crafted.zip"), "wb").write(crafted)
# The 8 GiB bound itself: declared sizes of exactly 8 GiB, 100 bytes present.
open(path("bound.zip"), "wb").write(
    local("bound.bin", b"", csize=0xFFFFFFFF, usize=0xFFFFFFFF, extra=struct.pack("<HHQQ", 1, 16, 1 << 33, 1 << 33))
    + b"k" * 100)

# Tar: a damaged header checksum in the middle, a cut last entry, a name climbing out.
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
    for n, d in [("keep1.txt", A), ("damaged.txt", b"lost" * 10), ("keep2.bin", B), ("../out.txt", b"no"),
                 ("last.bin", C)]:
        info = tarfile.TarInfo(n)
        info.size = len(d)
        t.addfile(info, io.BytesIO(d))
    info = tarfile.TarInfo("folder")
    info.type = tarfile.DIRTYPE
    t.addfile(info)
image = bytearray(buf.getvalue())
at = image.find(b"damaged.txt")
image[at + 148] = ord("7") if image[at + 148] != ord("7") else ord("6")
open(path("damaged.tar"), "wb").write(bytes(image))
open(path("healthy.tar"), "wb").write(buf.getvalue())
last = image.find(b"last.bin")
open(path("cut.tar"), "wb").write(bytes(image[:last + 512 + 1000]))

# Single streams: healthy and cut in half.
payload = b"".join(b"line %d " % i + RNG.randbytes(40).hex().encode() + b"\n" for i in range(8000))
streams = {"gz": gzip.compress(payload), "bz2": bz2.compress(payload, 1), "xz": lzma.compress(payload)}
streams["zst"] = subprocess.run(["zstd", "-q", "-c"], input=payload, check=True, capture_output=True).stdout
for ext, data in streams.items():
    open(path("whole.txt." + ext), "wb").write(data)
    open(path("half.txt." + ext), "wb").write(data[: len(data) // 2])
open(path("payload"), "wb").write(payload)
# Two gzip members, the second damaged.
second = bytearray(gzip.compress(b"second member " * 1000))
second[len(second) // 2] ^= 0xFF
open(path("two.txt.gz"), "wb").write(gzip.compress(b"first member\n") + bytes(second))
open(path("zeros.gz"), "wb").write(b"\x1f\x8b" + b"\x00" * 200)
