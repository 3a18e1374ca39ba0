#!/usr/bin/env python3
"""Writes the hostile archives of the hostile-input table test into OUT.

usage: make_hostile.py OUT OUTSIDE [NAME]
OUTSIDE is an absolute folder beside the extraction folder that absolute names and links point at.
With NAME, only that archive is written.
"""
import bz2
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tarfile
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from make_rar import rar4, rar5  # noqa: E402

out, outside = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
only = sys.argv[3] if len(sys.argv) > 3 else None


def wanted(name):
    return only is None or only == name

TRAVERSAL = {
    "dotdot": "../evil.txt",
    "dotdot_deep": "sub/../../evil.txt",
    "absolute": outside + "/evil.txt",
    "backslash": "..\\evil.txt",
    "drive": "C:\\evil.txt",
    "drive_slash": "C:/../evil.txt",
    "unc": "\\\\server\\share\\evil.txt",
}


def path(name):
    return os.path.join(out, name)


def zip_with(name, entries, method=zipfile.ZIP_DEFLATED):
    if not wanted(name):
        return
    with zipfile.ZipFile(path(name), "w", method) as z:
        for info, data in entries:
            z.writestr(info, data)


def link_info(name):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (0o120777 << 16)
    return info


def tar_with(name, members):
    if not wanted(name):
        return
    with tarfile.open(path(name), "w", format=tarfile.GNU_FORMAT) as t:
        for info, data in members:
            info.size = len(data) if info.type == tarfile.REGTYPE else 0
            t.addfile(info, io.BytesIO(data) if data else None)


def tar_file(name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.REGTYPE
    return info


def tar_link(name, target):
    info = tarfile.TarInfo(name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    return info


# Traversal names in each writable kind (7z through 7zz's rename).
for key, name in TRAVERSAL.items():
    zip_with(f"traversal_{key}.zip", [("good.txt", b"good"), (name, b"evil")])
    tar_with(f"traversal_{key}.tar", [(tar_file("good.txt"), b"good"), (tar_file(name), b"evil")])
    if shutil.which("7zz") and wanted(f"traversal_{key}.7z"):
        work = path("7z_work")
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(work, "good.txt"), "wb") as f:
            f.write(b"evil")
        target = path(f"traversal_{key}.7z")
        subprocess.run(["7zz", "a", "-bd", target, "good.txt"], cwd=work, check=True, capture_output=True)
        subprocess.run(["7zz", "rn", "-bd", target, "good.txt", name], check=True, capture_output=True)
        shutil.rmtree(work)

# RAR, both layouts (read through bsdtar).
for key, name in TRAVERSAL.items():
    for suffix, write in (("rar", rar5), ("v4.rar", rar4)):
        if wanted(f"traversal_{key}.{suffix}"):
            with open(path(f"traversal_{key}.{suffix}"), "wb") as f:
                f.write(write([(b"good.txt", b"good", False), (name.encode(), b"evil", False)]))

# ISO 9660 with Rock Ridge names: xorriso cleans the names it is given, so a placeholder of the
# same length is patched into the image afterwards (the upper-case 8.3 name stays harmless).
for key, name in TRAVERSAL.items():
    if not (shutil.which("xorriso") and wanted(f"traversal_{key}.iso")):
        continue
    placeholder = "q" * len(name.encode())
    work = path("iso_work")
    os.makedirs(work, exist_ok=True)
    for file_name, data in (("good.txt", b"good"), (placeholder, b"evil")):
        with open(os.path.join(work, file_name), "wb") as f:
            f.write(data)
    target = path(f"traversal_{key}.iso")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", target, work], check=True, capture_output=True)
    shutil.rmtree(work)
    with open(target, "r+b") as f:
        image = f.read()
        assert image.count(placeholder.encode()) == 1, "the Rock Ridge name appears once"
        f.seek(0)
        f.write(image.replace(placeholder.encode(), name.encode()))

# A link that leaves the folder, then a file written through it.
for key, target in {"relative": "../outside", "absolute": outside}.items():
    zip_with(f"link_through_{key}.zip", [(link_info("link"), target.encode()), ("link/evil.txt", b"evil")],
             zipfile.ZIP_STORED)
    tar_with(f"link_through_{key}.tar", [(tar_link("link", target), b""), (tar_file("link/evil.txt"), b"evil")])

# A single entry of very high ratio: 64 MiB of zeros in bzip2 is a few hundred bytes.
if wanted("ratio_single.zip"):
    zip_with("ratio_single.zip", [("zeros", b"\0" * (64 << 20))], zipfile.ZIP_BZIP2)


# Overlapping entries: central records all pointing at one local entry of `size` zeros.
def overlapping(name, count, size=1 << 20):
    if not wanted(name):
        return
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("0", b"\0" * size)
    data = buf.getvalue()
    cd_at = struct.unpack("<I", data[-6:-2])[0]
    record = data[cd_at:len(data) - 22]
    fixed = record[:46]
    records = b""
    for i in range(count):
        new_name = str(i).encode()
        records += fixed[:28] + struct.pack("<H", len(new_name)) + fixed[30:] + new_name
    eocd = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, count, count, len(records), cd_at, 0)
    with open(path(name), "wb") as f:
        f.write(data[:cd_at] + records + eocd)


overlapping("overlap_bomb.zip", 2000)
# 200 of them in 10 KB, which unzip refuses: extracted one by one they would write 50 MiB.
overlapping("overlap_shared.zip", 200, 256 << 10)

# Nested: a ZIP of ZIPs of ZIPs; extraction must not open the inner ones.
inner = b"\0" * (1 << 20)
for depth in range(3 if wanted("nested_bomb.zip") else 0):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(4):
            z.writestr(f"{i}.zip" if depth else f"{i}.bin", inner)
    inner = buf.getvalue()
if wanted("nested_bomb.zip"):
    with open(path("nested_bomb.zip"), "wb") as f:
        f.write(inner)


# Sizes that lie: the central directory's size of an entry made larger or smaller.
def lying_size(name, factor_or_value):
    if not wanted(name):
        return
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("data", random.Random(50).randbytes(50_000))
    data = bytearray(buf.getvalue())
    cd_at = struct.unpack("<I", data[-6:-2])[0]
    struct.pack_into("<I", data, cd_at + 24, factor_or_value)  # uncompressed size
    struct.pack_into("<I", data, 22, factor_or_value)  # and the local header's
    with open(path(name), "wb") as f:
        f.write(data)


lying_size("size_small.zip", 10)
lying_size("size_large.zip", 0xFFFFFFF0 // 2)


# A stored entry whose sizes say more than its data holds; the CRC is the data's. Zip64 gives the
# declared size in its extra field.
def short_stored(name, declared, zip64):
    if not wanted(name):
        return
    data, entry = b"0123456789", b"data"
    crc = zlib.crc32(data)
    if zip64:
        extra = struct.pack("<HHQQ", 1, 16, declared, len(data))
        sizes = (0xFFFFFFFF, 0xFFFFFFFF)
    else:
        extra, sizes = b"", (len(data), declared)
    version = 45 if zip64 else 20
    local = struct.pack("<4s5H3L2H", b"PK\x03\x04", version, 0, 0, 0, 0x5A21, crc, *sizes, len(entry),
                        len(extra)) + entry + extra + data
    central = struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 0x031E, version, 0, 0, 0, 0x5A21, crc, *sizes,
                          len(entry), len(extra), 0, 0, 0, 0o100644 << 16, 0) + entry + extra
    eocd = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, 1, 1, len(central), len(local), 0)
    with open(path(name), "wb") as f:
        f.write(local + central + eocd)


short_stored("short_stored.zip", 20, zip64=False)
short_stored("short_zip64.zip", 1 << 63, zip64=True)

# A tar header whose size runs past the end, and one that claims less than its data.
if wanted("size_large.tar"):
    tape = bytearray(tarfile.BLOCKSIZE * 20)
    tape[0:8] = b"good.txt"
    tape[100:108] = b"0000644\0"
    tape[156:157] = b"0"
    tape[257:265] = b"ustar  \0"
    tape[124:136] = b"%011o\0" % (1 << 33)
    tape[148:156] = b"        "
    tape[148:156] = b"%06o\0 " % sum(tape[0:512])
    with open(path("size_large.tar"), "wb") as f:
        f.write(tape)
tar_with("size_small.tar", [(tar_file("a"), b"x" * 5000)])
with open(path("size_small.tar"), "r+b") if wanted("size_small.tar") else io.BytesIO(bytes(512)) as f:
    header = bytearray(f.read(512))
    header[124:136] = b"%011o\0" % 10
    header[148:156] = b"        "
    header[148:156] = b"%06o\0 " % sum(header)
    f.seek(0)
    f.write(header)

# Many entries, a long name, a deep path.
if wanted("many_entries.zip"):
    with zipfile.ZipFile(path("many_entries.zip"), "w", zipfile.ZIP_STORED) as z:
        for i in range(100_000):
            z.writestr(f"d{i % 100}/f{i}", b"")
zip_with("long_name.zip", [("n" * 10_000, b"long")])
tar_with("long_name.tar", [(tar_file("n" * 10_000), b"long")])
deep = "/".join(["d"] * 3000) + "/f"
zip_with("deep_path.zip", [(deep, b"deep")])
tar_with("deep_path.tar", [(tar_file(deep), b"deep")])


# An LZMA entry of a few bytes whose header asks for a 2.5 GB dictionary and which declares 3.9 GB.
if wanted("lzma_dictionary.zip"):
    import lzma
    raw = lzma.compress(b"a" * 100_000, format=lzma.FORMAT_RAW,
                        filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16, "lc": 3, "lp": 0, "pb": 2}])
    payload = bytes([9, 20, 5, 0, 0x5D]) + struct.pack("<I", 2_500_000_000) + raw
    name = b"x"
    declared = 3_900_000_000
    local = struct.pack("<4s5H3L2H", b"PK\x03\x04", 63, 2, 14, 0, 0x21, 0, len(payload), declared, len(name), 0)
    central = struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 63, 63, 2, 14, 0, 0x21, 0, len(payload), declared,
                          len(name), 0, 0, 0, 0, 0, 0)
    body = local + name + payload
    cd = central + name
    eocd = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, 1, 1, len(cd), len(body), 0)
    with open(path("lzma_dictionary.zip"), "wb") as f:
        f.write(body + cd + eocd)
