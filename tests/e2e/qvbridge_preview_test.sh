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
# every archive is tried before the test fails. Each follows a harmless preview of the same head
# (big.zip's big.log) in the same bridge: what that took is what the machine adds at the time. A
# preview that timed out after a harmless one that took half the preview's wall time (8 s) or
# more is the machine's, and is tried again, at most three times in all.
python3 - "$qvbridge" "$work" big.zip big.tar.gz big.7z tail-damaged.7z solid.7z big.iso big.cab <<'PY' ||
import json, subprocess, sys, time
qvbridge, work, archives = sys.argv[1], sys.argv[2], sys.argv[3:]
WALL = 8.0  # the preview's wall time
TIMED_OUT = "预览超时，已强制终止"
head = open(f"{work}/big.log", "rb").read(8 << 20).decode()

def session(archive, commands):
    """Runs the commands one after another in one bridge: [(reply, seconds it took)]."""
    bridge = subprocess.Popen([qvbridge, "--settings-dir", f"{work}/settings"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=open(f"{work}/{archive}.err", "a"), text=True,
                              encoding="utf-8")
    answers = []
    for id, command in enumerate(commands, 1):
        started = time.monotonic()
        bridge.stdin.write(json.dumps(dict(command, id=id)) + "\n")
        bridge.stdin.flush()
        for line in bridge.stdout:
            reply = json.loads(line) if line.strip() else {}
            if reply.get("id") == id and reply.get("event") == "done":
                answers.append((reply, time.monotonic() - started))
                break
        else:
            sys.exit(f"the bridge ended before it answered {command} for {archive}")
    bridge.stdin.close()
    if bridge.wait() != 0:
        sys.exit(f"qvbridge ended with {bridge.returncode} for {archive}")
    return answers

def big_log_preview(archive):
    """The reply for big.log's preview; again while the machine is to blame for its time-out."""
    for _ in range(3):
        (_, _), (harmless, harmless_took), (opened, _), *previews = session(archive, [
            {"cmd": "open", "path": f"{work}/big.zip"}, {"cmd": "preview", "index": 0},
            {"cmd": "open", "path": f"{work}/{archive}"}, {"cmd": "preview", "index": 0},
            {"cmd": "preview", "index": 1}])
        if not opened.get("ok"):
            return {"ok": False, "message": f"open failed: {opened.get('message')}"}
        index = [e["name"] for e in opened["result"]["entries"]].index("big.log")
        reply, took = previews[index]
        busy = harmless_took >= WALL / 2 or not harmless.get("ok")
        if not (reply.get("message", "").endswith(TIMED_OUT) and busy):
            return reply
        print(f"{archive}: timed out after {took:.1f} s, the harmless preview before it took {harmless_took:.1f} s")
    return reply

wrong = []
for archive in archives:
    reply = big_log_preview(archive)
    result = reply.get("result", {})
    if not reply.get("ok"):
        wrong.append(f"{archive}: preview failed: {reply.get('message')}")
    elif result.get("truncated") is not True or result.get("text") != head:
        wrong.append(f"{archive}: truncated={result.get('truncated')} length={len(result.get('text', ''))}, "
                     f"want {len(head)}")
sys.exit("; ".join(wrong) or None)
PY
  fail "not the log's first part"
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

# `zip -P` entries of big.log grown to gigabytes, their tail a hole of the file (the archive stays
# small on disk), previewed through the bridge by the normal user under the preview's own limits:
# a preview decodes about its head, never the whole entry, which would take far more CPU time
# than the preview is given. Stored data reads as given; deflated data behind a wrong password
# that passed the check byte stops decoding within the head, which says so. Each encrypted preview
# follows a harmless one of the same head (big.zip's big.log, not encrypted): what that took is
# what the machine adds at the time. An encrypted preview that timed out after a harmless one that
# took half the preview's wall time (8 s) or more is the machine's, and is tried again, at most
# three times in all; one that decodes the whole entry times out on an idle machine too.
(cd "$work" && zip -q -0 -P secret stored.zip big.log && zip -q -P secret deflated.zip big.log)
wrong_password=$(python3 "$(dirname "$0")/../support/password_past_check_byte.py" "$work/deflated.zip" big.log)
python3 - "$work" <<'PY'
import struct, sys
# [archive] -> (packed, size) of its one entry afterwards; the data past what zip wrote is a hole.
grown = {"stored.zip": (3_000_000_012, 3_000_000_000), "deflated.zip": (3_000_000_000, 3_900_000_000)}
for name, (packed, size) in grown.items():
    data = open(f"{sys.argv[1]}/{name}", "rb").read()
    end = data.rindex(b"PK\x05\x06")
    cd_size, cd_at = struct.unpack_from("<II", data, end + 12)
    central = bytearray(data[cd_at:cd_at + cd_size])
    old_packed = struct.unpack_from("<I", central, 20)[0]
    name_len, extra_len = struct.unpack_from("<HH", data, 26)
    local = bytearray(data[:30 + name_len + extra_len])
    struct.pack_into("<II", local, 18, packed, size)
    struct.pack_into("<II", central, 20, packed, size)
    entry = bytes(local) + data[len(local):len(local) + old_packed]
    tail = bytearray(data[end:])
    struct.pack_into("<I", tail, 16, len(local) + packed)
    with open(f"{sys.argv[1]}/{name}", "wb") as f:
        f.write(entry)
        f.seek(len(local) + packed)
        f.write(bytes(central) + bytes(tail))
PY
# The bridge and the preview program beside it where the normal user may run them, and a home.
user_run=(); [ "$(id -u)" = 0 ] && user_run=(setpriv --reuid=65534 --regid=65534 --clear-groups)
user=$(mktemp -d /tmp/qvtest-user-XXXXXX)
trap 'rm -rf "$work" "$user"' EXIT
mkdir -p "$user/tools" "$user/home"
cp "$qvbridge" "$user/qvbridge" && cp "$(dirname "$qvbridge")/tools/quarvel-preview" "$user/tools/"
chmod 755 "$user" "$work" && chmod 644 "$work/stored.zip" "$work/deflated.zip" "$work/big.zip"
[ "$(id -u)" = 0 ] && chown 65534:65534 "$user/home"
python3 - "$work" "$user" "$wrong_password" "${user_run[@]}" <<'PY' || fail "encrypted entries larger than the preview"
import json, os, subprocess, sys, time
work, user, wrong_password, user_run = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
WALL = 8.0  # the preview's wall time
TIMED_OUT = "预览超时，已强制终止"
head = open(f"{work}/big.log", "rb").read(8 << 20).decode()
env = dict(os.environ, TMPDIR=f"{user}/home", XDG_DATA_HOME=f"{user}/home", XDG_CONFIG_HOME=f"{user}/home")

def session(commands):
    """Runs the commands one after another in one bridge: [(reply, seconds it took)]."""
    bridge = subprocess.Popen(user_run + [f"{user}/qvbridge", "--settings-dir", f"{user}/home/settings"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(f"{work}/encrypted.err", "a"),
                              env=env, text=True, encoding="utf-8")
    answers = []
    for id, command in enumerate(commands, 1):
        started = time.monotonic()
        bridge.stdin.write(json.dumps(dict(command, id=id)) + "\n")
        bridge.stdin.flush()
        for line in bridge.stdout:
            if not line.strip():
                continue
            reply = json.loads(line)
            if reply.get("id") == id and reply.get("event") == "done":
                answers.append((reply, time.monotonic() - started))
                break
        else:
            sys.exit(f"the bridge ended before it answered {command}")
    bridge.stdin.close()
    if bridge.wait() != 0:
        sys.exit(f"qvbridge ended with {bridge.returncode} as the user")
    return answers

def encrypted_preview(archive, password):
    """The harmless preview's time and the encrypted preview's reply; again while the machine is to blame."""
    for _ in range(3):
        (_, _), (harmless, harmless_took), (_, _), (reply, took) = session([
            {"cmd": "open", "path": f"{work}/big.zip"}, {"cmd": "preview", "index": 0},
            {"cmd": "open", "path": f"{work}/{archive}"}, {"cmd": "preview", "index": 0, "password": password}])
        busy = harmless_took >= WALL / 2 or not harmless.get("ok")
        if not (reply.get("message", "").endswith(TIMED_OUT) and busy):
            return reply
        print(f"{archive}: timed out after {took:.1f} s, the harmless preview before it took {harmless_took:.1f} s")
    return reply

wrong = []
for archive, what in (("stored.zip", "stored"), ("deflated.zip", "deflated")):
    reply = encrypted_preview(archive, "secret")
    if not reply.get("ok"):
        wrong.append(f"{what}: {reply.get('message')}")
    elif reply["result"].get("truncated") is not True or reply["result"].get("text") != head:
        wrong.append(f"{what}: not the log's first part")
reply = encrypted_preview("deflated.zip", wrong_password)
if reply.get("ok") or reply.get("code") != 2:
    wrong.append(f"a wrong password past the check byte gave {str(reply)[:200]}")
sys.exit("; ".join(wrong) or None)
PY
echo "qvbridge preview test passed"
