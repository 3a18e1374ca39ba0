#!/usr/bin/env python3
"""Writes a ZIP of Unix entries the way Info-ZIP on Linux stores them.

usage: make_link_zip.py OUT KIND NAME TEXT [KIND NAME TEXT ...]
KIND is "file" (TEXT is the data), "link" (TEXT is the target), "dir", or an octal mode
such as "104755" for a file whose data is TEXT.
"""
import stat
import sys
import zipfile


def main() -> None:
    out = sys.argv[1]
    rows = sys.argv[2:]
    with zipfile.ZipFile(out, "w") as archive:
        for i in range(0, len(rows), 3):
            kind, name, text = rows[i:i + 3]
            if kind == "dir":
                info = zipfile.ZipInfo(name.rstrip("/") + "/")
                mode = stat.S_IFDIR | (int(text, 8) if text else 0o755)
                info.external_attr = (mode << 16) | 0x10
            elif kind == "link":
                info = zipfile.ZipInfo(name)
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
            elif kind == "file":
                info = zipfile.ZipInfo(name)
                info.external_attr = (stat.S_IFREG | 0o644) << 16
            else:
                info = zipfile.ZipInfo(name)
                info.external_attr = int(kind, 8) << 16
            info.create_system = 3
            archive.writestr(info, "" if kind == "dir" else text)


if __name__ == "__main__":
    main()
