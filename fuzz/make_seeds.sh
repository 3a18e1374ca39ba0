#!/usr/bin/env bash
# Writes the seed corpora of the fuzz harnesses into OUT/<harness>/: small archives made by peer
# tools (zip, 7zz, tar, the compressors, xorriso, gcab, python), settings files and names in every
# code page. Run again to refresh; nothing here is committed.
#   usage: fuzz/make_seeds.sh OUT
set -euo pipefail
out=$(realpath -m "${1:?usage: make_seeds.sh OUT}")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rm -rf "$out"
mkdir -p "$out"/{zip,sevenz,sevenz_headers,sevenz_extract,tar_open,tar_walk,detect,settings,names,salvage,rar_scan,listing,manifest}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
have() { command -v "$1" >/dev/null 2>&1; }

# A small tree: text, a repetitive file, an empty file, a folder, a link and a non-ASCII name.
mkdir -p t/sub/deeper
printf 'hello fuzz\n' > t/a.txt
for i in $(seq 1 40); do echo "line $i of a repetitive file"; done > t/sub/rep.txt
: > t/empty
printf '\x00\x01\x02\xff' > t/sub/deeper/bin
printf 'caf\xc3\xa9\n' > "t/caf$(printf '\xc3\xa9').txt"
ln -s a.txt t/link

# ZIP: every method the peers write, encryption, ZIP64, comments, code-page names.
(cd t && zip -qr -0 "$out/zip/stored.zip" . && zip -qr -9 "$out/zip/deflate.zip" . -x link &&
  zip -qr -y "$out/zip/symlink.zip" . && zip -qr -Z bzip2 "$out/zip/bzip2.zip" a.txt sub &&
  zip -qr -P fuzz "$out/zip/zipcrypto.zip" a.txt sub)
if have 7zz; then
  (cd t && 7zz a -bd -tzip -mm=Deflate64 "$out/zip/deflate64.zip" a.txt sub >/dev/null &&
    7zz a -bd -tzip -mm=LZMA "$out/zip/lzma.zip" a.txt sub >/dev/null &&
    7zz a -bd -tzip -mem=AES256 -pfuzz "$out/zip/aes.zip" a.txt sub >/dev/null)
fi
python3 - "$out/zip" <<'PY'
import sys, zipfile, os
d = sys.argv[1]
with zipfile.ZipFile(os.path.join(d, "zip64.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("big", "w", force_zip64=True) as f: f.write(b"x" * 300)
    z.comment = b"an archive comment"
with zipfile.ZipFile(os.path.join(d, "names.zip"), "w") as z:
    z.writestr(zipfile.ZipInfo("\u4e2d\u6587/\u540d.txt"), b"utf8 name")
    info = zipfile.ZipInfo("cp437-\xe9.txt"); z.writestr(info, b"cp437 name")
    z.writestr("dir/", b"")
with zipfile.ZipFile(os.path.join(d, "lzma_py.zip"), "w", zipfile.ZIP_LZMA) as z:
    z.writestr("a", b"abc" * 50)
open(os.path.join(d, "empty.zip"), "wb").write(b"PK\x05\x06" + b"\0" * 18)
PY

# 7z: the coders, filters, solid blocks, encrypted data and headers, plain headers.
if have 7zz; then
  n=0
  for opts in "-m0=Copy" "-m0=LZMA" "-m0=LZMA2" "-m0=PPMd" "-m0=BZip2" "-m0=Deflate" \
              "-mf=BCJ -m0=LZMA" "-mf=BCJ2 -m0=LZMA" "-mf=Delta:4 -m0=LZMA2" "-mf=ARM64 -m0=LZMA2" \
              "-ms=on -m0=LZMA2" "-ms=off" "-mhc=off" "-pfuzz" "-pfuzz -mhe=on" "-mtm=off -mtc=on -mta=on"; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    (cd t && 7zz a -bd -t7z $opts "$out/sevenz/s$n.7z" a.txt sub empty >/dev/null 2>&1) || true
  done
  (cd t && 7zz a -bd -t7z -snl "$out/sevenz/symlink.7z" . >/dev/null)
  cp "$out"/sevenz/*.7z "$out/sevenz_headers/"
  cp "$out"/sevenz/*.7z "$out/sevenz_extract/"
fi

# The tar family: header styles, long names, links, every compressor, single streams.
for f in gnu ustar pax v7; do
  tar --format=$f -cf "$out/tar_walk/$f.tar" -C t a.txt sub empty link 2>/dev/null || true
done
longname=$(printf 'n%.0s' $(seq 1 150))
mkdir -p long && : > "long/$longname" && tar --format=gnu -cf "$out/tar_walk/longname.tar" long
tar --format=pax -cf "$out/tar_walk/longname_pax.tar" long
have bsdtar && bsdtar -cf "$out/tar_walk/bsdtar.tar" -C t .
cp "$out/tar_walk/gnu.tar" "$out/tar_open/plain.tar"
gzip -9nc "$out/tar_walk/gnu.tar" > "$out/tar_open/t.tar.gz"
bzip2 -9c "$out/tar_walk/pax.tar" > "$out/tar_open/t.tar.bz2"
xz -c "$out/tar_walk/ustar.tar" > "$out/tar_open/t.tar.xz"
have zstd && zstd -qc "$out/tar_walk/gnu.tar" > "$out/tar_open/t.tar.zst"
gzip -nc t/a.txt > "$out/tar_open/single.gz"
xz -c t/sub/rep.txt > "$out/tar_open/single.xz"
bzip2 -c t/a.txt > "$out/tar_open/single.bz2"
have zstd && zstd -qc t/sub/rep.txt > "$out/tar_open/single.zst"

# Detection sees everything above plus an ISO image and a cabinet.
cp "$out"/zip/deflate.zip "$out"/zip/empty.zip "$out"/tar_open/* "$out"/tar_walk/v7.tar "$out/detect/"
cp "$out"/sevenz/s2.7z "$out/detect/" 2>/dev/null || true
have xorriso && xorriso -as mkisofs -quiet -o "$out/detect/image.iso" t 2>/dev/null
have gcab && gcab -c "$out/detect/cabinet.cab" t/a.txt
printf 'plain text, not an archive\n' > "$out/detect/text"

# Settings: the first byte picks the reader (even: JSON, odd: INI).
printf '\x00{"compress":{"format":"7z","level":9,"threads":2,"solid":true,"encrypt_header":false,"volume_mb":10},"names":{"default_encoding":"gbk"},"safety":{"max_entry_gb":8,"max_total_gb":64,"max_ratio":1000},"recent":["/a.zip","/b.7z"]}' > "$out/settings/full.json"
printf '\x00{"compress":{"level":"x"},"recent":[1,null]}' > "$out/settings/odd.json"
printf '\x01[compress]\nformat=tar.gz\nlevel=3\nsolid=true\n[names]\ndefault_encoding=shift-jis\n[safety]\nmax_ratio=5\n[recent]\n/x.zip\n/y.7z\n' > "$out/settings/full.ini"

# Names: the same words in each code page; the first byte picks the fallback and the UTF-8 flag.
python3 - "$out/names" <<'PY'
import sys, os
d = sys.argv[1]
words = {"gbk": "\u4e2d\u6587\u6587\u4ef6\u540d.txt", "big5": "\u7e41\u9ad4\u4e2d\u6587.txt",
         "shift_jis": "\u65e5\u672c\u8a9e\u30d5\u30a1\u30a4\u30eb.txt", "euc_kr": "\ud55c\uad6d\uc5b4.txt",
         "cp437": "r\xe9sum\xe9 \xe7a.txt", "utf-8": "na\xefve \u2603.txt", "utf-16": "bom name"}
for i, (enc, word) in enumerate(words.items()):
    data = bytes([i | (0x80 if enc == "utf-8" else 0)]) + (word.encode(enc) + b"\n") * 2
    open(os.path.join(d, enc), "wb").write(data)
PY
# Salvage: the first byte picks gz, bz2, xz, zst, ZIP or tar; the rest is a file cut short or
# with a damaged middle.
cut_half() { local size; size=$(stat -c %s "$1"); head -c $((size / 2)) "$1"; }
seed_salvage() { { printf "\\x$(printf %02x "$1")"; cat; } > "$out/salvage/$2"; }
cut_half "$out/tar_open/t.tar.gz" | seed_salvage 0 cut.gz
cut_half "$out/tar_open/t.tar.bz2" | seed_salvage 1 cut.bz2
cut_half "$out/tar_open/t.tar.xz" | seed_salvage 2 cut.xz
have zstd && cut_half "$out/tar_open/t.tar.zst" | seed_salvage 3 cut.zst
cut_half "$out/zip/deflate.zip" | seed_salvage 4 cut.zip
cut_half "$out/zip/stored.zip" | seed_salvage 4 cut_stored.zip
cut_half "$out/tar_walk/gnu.tar" | seed_salvage 5 cut.tar
{ head -c 1024 "$out/tar_walk/pax.tar"; head -c 512 /dev/zero; tail -c +1537 "$out/tar_walk/pax.tar"; } | seed_salvage 5 holed.tar

# RAR block headers (RAR4 and RAR5): stored members, encrypted members, encrypted headers.
python3 - "$out/rar_scan" "$root/tests/support" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[2])
from make_rar import rar4, rar4_encrypted_headers, rar5, rar5_encrypted_headers
d = sys.argv[1]
members = [(b"a.txt", b"hello rar\n", False), (b"sub/secret.txt", b"x" * 32, True)]
open(os.path.join(d, "v4.rar"), "wb").write(rar4(members))
open(os.path.join(d, "v4_headers.rar"), "wb").write(rar4_encrypted_headers())
open(os.path.join(d, "v5.rar"), "wb").write(rar5(members))
open(os.path.join(d, "v5_headers.rar"), "wb").write(rar5_encrypted_headers())
PY

# bsdtar's long listings of the kinds it lists for the program; the first byte picks the code
# page of names that are not UTF-8.
n=0
if have bsdtar; then
  for f in "$out"/zip/deflate.zip "$out"/zip/names.zip "$out"/zip/symlink.zip "$out"/tar_walk/gnu.tar \
           "$out"/tar_walk/longname.tar "$out"/detect/image.iso "$out"/detect/cabinet.cab "$out"/sevenz/s2.7z; do
    [ -f "$f" ] || continue
    n=$((n + 1))
    { printf "\\x$(printf %02x $((n % 7)))"; TZ=UTC bsdtar -tvf "$f" 2>/dev/null || true; } > "$out/listing/l$n"
  done
fi
printf '\x01-rw-r--r--  0 0      0           5 Jan  2  2020 \xd6\xd0\xce\xc4.txt\nhrw-r--r--  0 0      0           0 Jan  2 12:30 b link to \\303\\251\\n\nlrwxrwxrwx  0 0      0           0 Feb 29  2024 l -> a\n' > "$out/listing/handmade"

echo "seeds in $out: $(find "$out" -type f | wc -l) files"

# Update manifests: one signed with the fixed key whose public half fuzz/fuzz_manifest.cpp holds,
# and the shapes servers send (other field names, numbers as text, an error page, no object).
if have openssl; then
  printf '302e020100300506032b657004220420%s' "$(printf 'quarvel fuzz seeds: fixed key 01' | od -An -tx1 | tr -d ' \n')" |
    python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read()))' > key.der
  sha=$(printf 'package' | sha256sum | cut -d' ' -f1)
  printf 'quarvel-update\n2.0.1\n%s\n' "$sha" > signed.txt
  sig=$(openssl pkeyutl -sign -inkey key.der -keyform DER -rawin -in signed.txt | base64 -w0)
  printf '{"version":"2.0.1","url":"https://example.org/q.tar.gz","sha256":"%s","size":1048576,"notes":"fixes","pubDate":"2026-01-02","page_url":"https://example.org/","signature":"%s"}' \
    "$sha" "$sig" > "$out/manifest/signed.json"
fi
printf '{"version":" v3.1.4-beta+7 ","url":"https://x/y","sha256":"%s","size":"12","pub_date":"2025","page_url":"http://plain"}' \
  "$(printf '%064d' 0 | tr 0 A)" > "$out/manifest/text_size.json"
printf '{"version":"1","url":"ftp://x","sha256":"00"}' > "$out/manifest/refused.json"
printf '<html><body>502 Bad Gateway</body></html>' > "$out/manifest/error_page.html"
printf '[1,2,{"version":"9.9"}]' > "$out/manifest/array.json"
