#!/usr/bin/env python3
# The first of wrong0, wrong1, ... that gets past the check byte of a ZipCrypto member: python's
# zipfile then fails decompressing the member or checking its CRC instead of saying "Bad password".
# About one password in 256 does; which one depends on the member's random encryption header, so
# the search runs on the archive at hand.
#   password_past_check_byte.py ARCHIVE MEMBER
import sys
import zipfile
import zlib

archive, member = sys.argv[1:3]
with zipfile.ZipFile(archive) as z:
    for k in range(1 << 16):
        candidate = f"wrong{k}"
        try:
            # In pieces: garbage stops the decompressor at its first piece, before the rest of a
            # large member is decrypted (in Python, slowly).
            with z.open(member, pwd=candidate.encode()) as f:
                while f.read(1 << 16):
                    pass
        except RuntimeError as e:
            if "Bad password" in str(e):
                continue
            raise
        except (zlib.error, zipfile.BadZipFile):
            print(candidate)
            sys.exit(0)
        sys.exit(f"{candidate} opens {member}: not a wrong password")
sys.exit("no password of the search got past the check byte")
