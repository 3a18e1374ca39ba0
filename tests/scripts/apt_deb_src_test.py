"""The deb-src line bootstrap derives from sample apt sources in deb822 and one-line form."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "apt_deb_src.py")

DEB822_RELEASE = """Types: deb
# a comment inside the stanza
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
"""

DEB822_SECURITY_FIRST = """Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main

Types: deb deb-src
URIs: https://proxy.example:3142/debian
Suites: bookworm
Components: main
"""

DEB822_DISABLED = """Enabled: no
Types: deb
URIs: http://old.example/debian
Suites: bookworm
Components: main
"""

DEB822_INLINE_KEY = """Types: deb
URIs: http://inline.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 AAAA
 -----END PGP PUBLIC KEY BLOCK-----
"""

ONE_LINE = """# deb cdrom:[Debian 12]/ bookworm main
deb cdrom:[Debian GNU/Linux 12]/ bookworm main
deb [arch=amd64 signed-by=/etc/apt/keyrings/local.gpg] http://local.example/debian bookworm main non-free-firmware
deb http://local.example/debian bookworm-updates main
"""

ONE_LINE_NO_MAIN = "deb http://local.example/debian bookworm contrib\n"


class DebSrcLine(unittest.TestCase):
    def derive(self, files, codename="bookworm"):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "etc", "apt", "sources.list.d"))
            with open(os.path.join(root, "etc", "os-release"), "w") as f:
                f.write(f'NAME="Debian GNU/Linux"\nVERSION_CODENAME={codename}\n')
            for name, text in files.items():
                with open(os.path.join(root, "etc", "apt", name), "w") as f:
                    f.write(text)
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            return run.returncode, run.stdout.strip()

    def test_cases(self):
        cases = [
            ("deb822 release stanza", {"sources.list.d/debian.sources": DEB822_RELEASE},
             "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian bookworm main"),
            ("security stanza passed over", {"sources.list.d/debian.sources": DEB822_SECURITY_FIRST},
             "deb-src https://proxy.example:3142/debian bookworm main"),
            ("disabled stanza passed over", {"sources.list.d/a.sources": DEB822_DISABLED,
                                             "sources.list.d/b.sources": DEB822_SECURITY_FIRST},
             "deb-src https://proxy.example:3142/debian bookworm main"),
            ("inline key left to the keyring", {"sources.list.d/debian.sources": DEB822_INLINE_KEY},
             "deb-src http://inline.example/debian bookworm main"),
            ("one-line list with options, cdrom passed over", {"sources.list": ONE_LINE},
             "deb-src [signed-by=/etc/apt/keyrings/local.gpg] http://local.example/debian bookworm main"),
            ("sources.list before sources.list.d", {"sources.list": ONE_LINE,
                                                    "sources.list.d/debian.sources": DEB822_RELEASE},
             "deb-src [signed-by=/etc/apt/keyrings/local.gpg] http://local.example/debian bookworm main"),
            ("one-line .list file", {"sources.list.d/local.list": ONE_LINE},
             "deb-src [signed-by=/etc/apt/keyrings/local.gpg] http://local.example/debian bookworm main"),
        ]
        for what, files, want in cases:
            with self.subTest(what):
                self.assertEqual(self.derive(files), (0, want))

    def test_nothing_usable(self):
        for what, files in [("no sources", {}), ("no main component", {"sources.list": ONE_LINE_NO_MAIN}),
                            ("other release only", {"sources.list.d/debian.sources": DEB822_RELEASE.replace(
                                "bookworm", "trixie")})]:
            with self.subTest(what):
                self.assertEqual(self.derive(files)[0], 1)


if __name__ == "__main__":
    unittest.main()
