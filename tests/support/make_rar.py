"""Small RAR4 and RAR5 files for tests and fuzz seeds: stored members, members marked encrypted
and archives whose headers are encrypted. No RAR writer is free to use, so the block layouts are
written here directly; bsdtar reads what these make.

A member is (name bytes, data bytes, encrypted flag). An encrypted member keeps its data as given:
only the scan of the headers looks at the flag.
"""
import struct
import zlib

MTIME = 1600000000  # 2020-09-13 12:26:40 UTC


def vint(value):
    """The RAR5 variable-length integer: 7 bits a byte, lowest first."""
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def _rar4_block(kind, flags, fields, data=b""):
    body = bytes([kind]) + struct.pack("<HH", flags, 7 + len(fields)) + fields
    # File headers check their header only; other blocks their data as well.
    crc = zlib.crc32(body if kind == 0x74 else body + data) & 0xFFFF
    return struct.pack("<H", crc) + body + data


def rar4(members, header_flags=0):
    out = b"Rar!\x1a\x07\x00" + _rar4_block(0x73, header_flags, bytes(6))
    for name, data, encrypted in members:
        # Sizes, host Windows, CRC, a DOS time in 2020, version 2.9, stored, the name, attributes.
        fields = struct.pack("<IIBIIBBHI", len(data), len(data), 2, zlib.crc32(data), 0x51000000, 29, 0x30,
                             len(name), 0x20) + name
        out += _rar4_block(0x74, 0x8000 | 0x200 | (4 if encrypted else 0), fields, data)
    return out + _rar4_block(0x7B, 0x4000, b"")


def rar4_encrypted_headers():
    return rar4([], header_flags=0x80)[:-7] + bytes(64)


def _rar5_header(kind, fields, extra=b"", data_size=None):
    flags = (1 if extra else 0) | (2 if data_size is not None else 0)
    h = vint(kind) + vint(flags)
    if extra:
        h += vint(len(extra))
    if data_size is not None:
        h += vint(data_size)
    sized = vint(len(h + fields + extra)) + h + fields + extra
    return struct.pack("<I", zlib.crc32(sized)) + sized


def rar5(members):
    out = b"Rar!\x1a\x07\x01\x00" + _rar5_header(1, vint(0))
    for name, data, encrypted in members:
        # Flags (time and CRC present), size, attributes, time, CRC, stored, host Windows, name.
        fields = vint(0x06) + vint(len(data)) + vint(0x20) + struct.pack("<II", MTIME, zlib.crc32(data))
        fields += vint(0) + vint(0) + vint(len(name)) + name
        extra = b""
        if encrypted:
            record = vint(1) + vint(0) + vint(0) + bytes([15]) + bytes(32)  # AES record: salt and IV
            extra = vint(len(record)) + record
        out += _rar5_header(2, fields, extra, len(data)) + data
    return out + _rar5_header(5, vint(0))


def rar5_encrypted_headers():
    # The archive encryption header: version, flags, key derivation count and salt.
    return b"Rar!\x1a\x07\x01\x00" + _rar5_header(4, vint(0) + vint(0) + bytes([15]) + bytes(16)) + bytes(64)
