#!/usr/bin/env bash
# Text previews through the real bridge (qvbridge): an entry larger than the preview's 8 MiB
# shows its first part, marked as cut, in archives made by `zip`, `tar`, `7zz`, `xorriso` (an ISO,
# read through bsdtar) and `gcab`; a GBK text that the detection takes for Shift-JIS reads right in the encoding the user picks.
#   qvbridge_preview_test.sh QVBRIDGE
set -euo pipefail

qvbridge=$1
for tool in zip tar 7zz xorriso gcab python3; do
  command -v "$tool" >/dev/null || { echo "qvbridge preview test skipped: $tool is missing"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config

fail() { echo "FAIL: $*"; for f in "$work"/*.err; do echo "---- $f"; cat "$f"; done; exit 1; }

# A seeded log of 9 MiB, one line per record.
python3 - "$work" <<'PY'
import random, sys
rng = random.Random(20261215)
work = sys.argv[1]
with open(f"{work}/big.log", "w") as f:
    k = 0
    while f.tell() < 9 << 20:
        f.write(f"{k:08d} " + "".join(rng.choices("abcdefgh ", k=70)) + "\n")
        k += 1
PY
# The fastest LZMA2 level: what is read is the same, at a fraction of the compressing time.
(cd "$work" && zip -q big.zip big.log && tar -czf big.tar.gz big.log && 7zz a -bso0 -bsp0 -mx1 big.7z big.log &&
  xorriso -as mkisofs -quiet -o big.iso big.log 2>/dev/null && gcab -cz big.cab big.log &&
  echo "a short log before the big one" >a.log && 7zz a -bso0 -bsp0 -mx1 -ms=on solid.7z a.log big.log)
# The same 7z with the end of its packed data damaged: the first part is read without decoding
# that far, while the whole entry no longer passes a test.
python3 - "$work" <<'PY'
import struct, sys
data = bytearray(open(f"{sys.argv[1]}/big.7z", "rb").read())
header_at = 32 + struct.unpack_from("<Q", data, 12)[0]
for k in range(header_at - 200000, header_at - 100000):
    data[k] ^= 0x5A
open(f"{sys.argv[1]}/tail-damaged.7z", "wb").write(data)
PY
! 7zz t -bso0 -bse0 -bsp0 "$work/tail-damaged.7z" || fail "the damaged 7z still tests whole"

# [archive] -> the preview of its entry big.log (the second of solid.7z's block, after a.log);
# every archive is tried before the test fails.
wrong=()
for archive in big.zip big.tar.gz big.7z tail-damaged.7z solid.7z big.iso big.cab; do
  printf '%s\n%s\n%s\n' "{\"id\":1,\"cmd\":\"open\",\"path\":\"$work/$archive\"}" \
    '{"id":2,"cmd":"preview","index":0}' '{"id":3,"cmd":"preview","index":1}' >"$work/in.jsonl"
  "$qvbridge" --settings-dir "$work/settings" <"$work/in.jsonl" >"$work/$archive.out" 2>"$work/$archive.err" ||
    fail "qvbridge ended with $? for $archive"
  python3 - "$work/$archive.out" "$work/big.log" <<'PY' || wrong+=("$archive")
import json, sys
replies = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
opened = next(r for r in replies if r.get("id") == 1 and r.get("event") == "done")
if not opened.get("ok"):
    sys.exit(f"open failed: {opened.get('message')}")
index = [e["name"] for e in opened["result"]["entries"]].index("big.log")
reply = next(r for r in replies if r.get("id") == 2 + index and r.get("event") == "done")
if not reply.get("ok"):
    sys.exit(f"preview failed: {reply.get('message')}")
result = reply["result"]
head = open(sys.argv[2], "rb").read(8 << 20).decode()
if result.get("truncated") is not True or result.get("text") != head:
    sys.exit(f"truncated={result.get('truncated')} length={len(result.get('text', ''))}, want {len(head)}")
PY
done
((${#wrong[@]} == 0)) || fail "not the log's first part: ${wrong[*]}"
# GBK bytes that also form valid Shift-JIS with runs of half-width katakana: the detection says
# Shift-JIS (its rule stays); the pane's choice of GBK gives the text back.
python3 - "$work" <<'PY'
import sys, zipfile
text = "新建文本文档\n"
with zipfile.ZipFile(f"{sys.argv[1]}/gbk.zip", "w") as z:
    z.writestr("说明.txt", text.encode("gbk"))
open(f"{sys.argv[1]}/gbk.txt", "w", encoding="utf-8").write(text)
PY
printf '%s\n%s\n%s\n' "{\"id\":1,\"cmd\":\"open\",\"path\":\"$work/gbk.zip\"}" '{"id":2,"cmd":"preview","index":0}' \
  '{"id":3,"cmd":"preview","index":0,"encoding":"gbk"}' >"$work/in.jsonl"
"$qvbridge" --settings-dir "$work/settings" <"$work/in.jsonl" >"$work/gbk.out" 2>"$work/gbk.err" ||
  fail "qvbridge ended with $? for the GBK text"
python3 - "$work/gbk.out" "$work/gbk.txt" <<'PY' || fail "the GBK text"
import json, sys
replies = {r.get("id"): r for r in map(json.loads, filter(str.strip, open(sys.argv[1], encoding="utf-8"))) if r.get("event") == "done"}
text = open(sys.argv[2], encoding="utf-8").read()
detected, chosen = replies[2], replies[3]
if not (detected.get("ok") and chosen.get("ok")):
    sys.exit(f"failed: {detected.get('message')} {chosen.get('message')}")
if detected["result"]["encoding"] != "Shift-JIS":
    sys.exit(f"detected as {detected['result']['encoding']}")
if chosen["result"]["encoding"] != "GBK / GB2312" or chosen["result"]["text"] != text:
    sys.exit(f"chosen GBK gave {chosen['result']['encoding']}: {chosen['result']['text']!r}")
PY
echo "qvbridge preview test passed"
