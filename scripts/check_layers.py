#!/usr/bin/env python3
"""Fails when an include under src/ runs back up the layers.

The layers, lowest first. A file may include its own folder's files and any lower layer's; a layer
of several folders (the codecs, the format back ends) keeps them apart: none includes another.

    python3 scripts/check_layers.py [SRC_DIR]
"""
import pathlib
import re
import sys

# (layer name, the paths below src/ that make it up: a folder ends with "/", else a file stem)
LAYERS = [
    # Errors, value types, UTF-8 text, paths and byte helpers: nothing of the project below.
    ("vocabulary", ["base/"]),
    ("platform", ["platform/"]),
    ("core helpers", ["engine/core/"]),
    ("codecs", ["engine/codec/", "engine/lzma/"]),
    ("format back ends", ["engine/zip/", "engine/sevenz/", "engine/tar/", "engine/systar/"]),
    ("archive operations", ["engine/archive/"]),
    ("editing", ["engine/edit/"]),
    ("app vocabulary", ["app/version"]),
    ("updater", ["app/update/"]),
    ("bridge", ["app/bridge/"]),
    ("host", ["app/host/"]),
    ("program", ["app/"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def place(relative: str):
    """(layer rank, unit) of a path below src/, or None for a path outside every layer."""
    stem = relative.rsplit(".", 1)[0]
    for rank, (_, units) in enumerate(LAYERS):
        for unit in units:
            if (unit.endswith("/") and relative.startswith(unit)) or stem == unit:
                return rank, unit
    return None


def violations(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        here = place(relative)
        if here is None:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or not (src / match.group(1)).is_file():
                continue  # a system or third-party header
            there = place(match.group(1))
            if there is None or there[1] == here[1]:
                continue
            if there[0] > here[0]:
                yield f"{relative}:{number}: includes {match.group(1)} (a layer above {LAYERS[here[0]][0]}: {LAYERS[there[0]][0]})"
            elif there[0] == here[0] and here[1].endswith("/") and there[1].endswith("/"):
                yield f"{relative}:{number}: includes {match.group(1)} (two {LAYERS[here[0]][0]} depend on each other)"


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    found = list(violations(src))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) run back up the layers")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
