#!/usr/bin/env python3
"""Prints the deb-src line that bootstrap's private apt list uses, taken from the system's own apt
sources, so that a machine with its own mirror or proxy fetches source packages from it too.

usage: apt_deb_src.py [ROOT [CODENAME]]
ROOT (default /) holds etc/apt/sources.list, etc/apt/sources.list.d/*.list and *.sources (deb822);
CODENAME defaults to VERSION_CODENAME of ROOT/etc/os-release. The first enabled source of the
release itself (not -security, -updates, ...) with the main component wins; exit status 1 when
there is none.
"""
import glob
import os
import sys


def one_line_entries(text):
    for raw in text.splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        words = line.split()
        kind, rest = words[0], words[1:]
        options = {}
        if rest and rest[0].startswith("["):
            # "[a=b c=d]" may be split over several words.
            joined = []
            while rest:
                word = rest.pop(0)
                joined.append(word)
                if word.endswith("]"):
                    break
            for option in " ".join(joined).strip("[]").split():
                if "=" in option:
                    key, value = option.split("=", 1)
                    options[key.lower()] = value
        if len(rest) < 2:
            continue
        yield {"types": [kind], "uris": [rest[0]], "suites": [rest[1]], "components": rest[2:],
               "signed-by": options.get("signed-by"), "enabled": True}


def deb822_entries(text):
    stanza = {}
    last = None

    def finish(fields):
        if not fields:
            return None
        return {"types": fields.get("types", "").split(), "uris": fields.get("uris", "").split(),
                "suites": fields.get("suites", "").split(), "components": fields.get("components", "").split(),
                "signed-by": fields.get("signed-by", "").strip() or None,
                "enabled": fields.get("enabled", "yes").strip().lower() != "no"}

    for raw in text.splitlines() + [""]:
        if raw.startswith("#"):
            continue
        if not raw.strip():
            entry = finish(stanza)
            if entry:
                yield entry
            stanza, last = {}, None
        elif raw[0] in " \t" and last:
            # A continuation line; an inline key (Signed-By) keeps only its first line as a path.
            stanza[last] += "\n" + raw.strip()
        elif ":" in raw:
            key, value = raw.split(":", 1)
            last = key.strip().lower()
            stanza[last] = value.strip()


def entries(root):
    apt = os.path.join(root, "etc", "apt")
    main_list = os.path.join(apt, "sources.list")
    if os.path.isfile(main_list):
        yield from one_line_entries(open(main_list, encoding="utf-8", errors="replace").read())
    for path in sorted(glob.glob(os.path.join(apt, "sources.list.d", "*"))):
        text = open(path, encoding="utf-8", errors="replace").read()
        if path.endswith(".list"):
            yield from one_line_entries(text)
        elif path.endswith(".sources"):
            yield from deb822_entries(text)


def codename_of(root):
    try:
        for line in open(os.path.join(root, "etc", "os-release"), encoding="utf-8"):
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return None


def deb_src_line(root, codename):
    for entry in entries(root):
        if not entry["enabled"] or "main" not in entry["components"]:
            continue
        if not {"deb", "deb-src"} & set(entry["types"]) or codename not in entry["suites"]:
            continue
        uri = next((u for u in entry["uris"] if not u.startswith("cdrom:")), None)
        if uri is None:
            continue
        signed = entry["signed-by"]
        # A key written inline (several lines) cannot be named on one line: apt's keyring serves.
        option = f"[signed-by={signed}] " if signed and "\n" not in signed else ""
        return f"deb-src {option}{uri} {codename} main"
    return None


def main(argv):
    root = argv[1] if len(argv) > 1 else "/"
    codename = argv[2] if len(argv) > 2 else codename_of(root)
    if not codename:
        print("apt_deb_src: no VERSION_CODENAME in etc/os-release", file=sys.stderr)
        return 1
    line = deb_src_line(root, codename)
    if line is None:
        print(f"apt_deb_src: no apt source for {codename} main", file=sys.stderr)
        return 1
    print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
