#!/usr/bin/env bash
# Text previews through the real bridge (qvbridge): an entry larger than the preview's 8 MiB
# shows its first part, marked as cut, in a ZIP made by `zip` and in a tar.gz made by `tar`.
#   qvbridge_preview_test.sh QVBRIDGE
set -euo pipefail

qvbridge=$1
for tool in zip tar python3; do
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
        f.write(f"{k:08d} " + "".join(rng.choice("abcdefgh ") for _ in range(70)) + "\n")
        k += 1
PY
(cd "$work" && zip -q big.zip big.log && tar -czf big.tar.gz big.log)

# [archive] -> the preview of its only entry.
for archive in big.zip big.tar.gz; do
  printf '%s\n%s\n' "{\"id\":1,\"cmd\":\"open\",\"path\":\"$work/$archive\"}" '{"id":2,"cmd":"preview","index":0}' \
    >"$work/in.jsonl"
  "$qvbridge" --settings-dir "$work/settings" <"$work/in.jsonl" >"$work/$archive.out" 2>"$work/$archive.err" ||
    fail "qvbridge ended with $? for $archive"
  python3 - "$work/$archive.out" "$work/big.log" <<'PY' || fail "$archive: the preview is not the log's first part"
import json, sys
replies = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
reply = next(r for r in replies if r.get("id") == 2 and r.get("event") == "done")
if not reply.get("ok"):
    sys.exit(f"preview failed: {reply.get('message')}")
result = reply["result"]
head = open(sys.argv[2], "rb").read(8 << 20).decode()
if result.get("truncated") is not True or result.get("text") != head:
    sys.exit(f"truncated={result.get('truncated')} length={len(result.get('text', ''))}, want {len(head)}")
PY
done
echo "qvbridge preview test passed"
