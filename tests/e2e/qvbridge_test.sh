#!/usr/bin/env bash
# qvbridge drives the real bridge from a shell: open, extract, test and close of a ZIP made by
# `zip`, its output lines are JSON objects, and the extracted files match what unzip writes; the
# page's password flow over encrypted ZIPs made by zip and 7zz.
#   qvbridge_test.sh QVBRIDGE
set -euo pipefail

qvbridge=$1
for tool in zip unzip 7zz python3; do
  command -v "$tool" >/dev/null || { echo "qvbridge test skipped: $tool is missing"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config

fail() { echo "FAIL: $*"; for f in "$work"/*.out "$work"/*.err; do echo "---- $f"; cat "$f"; done; exit 1; }

# Seeded contents, Chinese and spaced names, a nested folder; then the page's messages.
python3 - "$work" <<'PY'
import json, os, random, subprocess, sys
rng = random.Random(20261214)
work = sys.argv[1]
root = f"{work}/src"
os.makedirs(f"{root}/文件夹/深 层", exist_ok=True)
files = {"说明.txt": "说明文字\n" * 300, "文件夹/数据.bin": bytes(rng.randrange(256) for _ in range(70000)),
         "文件夹/深 层/a b.txt": "".join(rng.choice("abc \n") for _ in range(5000)), "empty": b""}
for name, data in files.items():
    with open(f"{root}/{name}", "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
archive = f"{work}/样本 包.zip"
subprocess.run(["zip", "-qr", archive, "."], cwd=root, check=True)
lines = [json.dumps({"id": 1, "cmd": "open", "path": archive}, ensure_ascii=False),
         "this line is not JSON",
         json.dumps({"id": 2, "cmd": "extract", "dest": f"{work}/ours", "indices": []}, ensure_ascii=False),
         '{"id":3,"cmd":"test"}', '{"cmd":"close"}', '{"id":4,"cmd":"close"}']
open(f"{work}/in.jsonl", "w", encoding="utf-8").write("\n".join(lines) + "\n")
PY
archive="$work/样本 包.zip"
status=0
"$qvbridge" --settings-dir "$work/settings" <"$work/in.jsonl" >"$work/run.out" 2>"$work/run.err" || status=$?
[ "$status" -eq 0 ] || fail "qvbridge ended with $status"

python3 - "$work/run.out" "$archive" <<'PY' || fail "output does not hold the expected events"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
events = [json.loads(line) for line in lines]
assert all(isinstance(e, dict) for e in events), "a line is not a JSON object"
done = [e for e in events if e["event"] == "done"]
assert [e["id"] for e in done] == [1, 2, 3, 4], done
assert all(e["ok"] for e in done), done
opened = done[0]["result"]
assert opened["path"] == sys.argv[2] and opened["format"] == "zip", opened
assert {e["name"] for e in opened["entries"]} >= {"说明.txt", "文件夹/数据.bin", "文件夹/深 层/a b.txt", "empty"}
assert done[2]["result"]["failed"] == [], done[2]
assert done[3]["result"] == {"closed": True}
progress = [e for e in events if e["event"] == "progress"]
assert any(e["phase"] == "解压" for e in progress), progress
# Each command's progress comes before its done event.
assert lines.index(json.dumps(done[1], ensure_ascii=False, separators=(",", ":"))) > \
    max(i for i, e in enumerate(events) if e["event"] == "progress" and e["phase"] == "解压")
PY
grep -qF 'line 2 is not a JSON object with an id: this line is not JSON' "$work/run.err" || fail "bad line not reported"
grep -qF 'line 5 is not a JSON object with an id' "$work/run.err" || fail "line without id not reported"
unzip -q "$archive" -d "$work/theirs"
diff -r "$work/ours" "$work/theirs" || fail "extracted files differ from unzip's"
# The recent list went into the given settings folder.
grep -qF "样本 包.zip" "$work/settings/quarvel.json" || fail "no recent entry in the settings folder"

# The same extraction twice into one folder, the second with policy rename: its "first" names the
# "(1)" copy it wrote, not the file that was there.
python3 - "$archive" "$work/again" >"$work/again.jsonl" <<'PY'
import json, sys
again = {"cmd": "extract", "dest": sys.argv[2], "indices": []}
for line in [{"id": 1, "cmd": "open", "path": sys.argv[1]}, {"id": 2, **again}, {"id": 3, **again, "policy": "rename"}]:
    print(json.dumps(line, ensure_ascii=False))
PY
"$qvbridge" --settings-dir "$work/settings" <"$work/again.jsonl" >"$work/again.out" 2>"$work/again.err" \
  || fail "renaming run failed"
python3 - "$work/again.out" "$work/again" <<'PY' || fail "first does not name the file the rename wrote"
import json, os, sys
done = {e["id"]: e for e in map(json.loads, open(sys.argv[1], encoding="utf-8")) if e["event"] == "done"}
assert all(e["ok"] for e in done.values()), done
first_file = next(e["name"] for e in done[1]["result"]["entries"] if not e["isDir"])
stem, dot, ext = os.path.basename(first_file).rpartition(".")
copy = f"{stem} (1).{ext}" if dot and stem else f"{os.path.basename(first_file)} (1)"
assert done[2]["result"]["first"] == os.path.join(sys.argv[2], first_file), done[2]
assert done[3]["result"]["first"] == os.path.join(sys.argv[2], os.path.dirname(first_file), copy), done[3]
PY

# The page's password flow: `extract` of an encrypted ZIP opened without a password answers
# code 2, a wrong password code 2 again, and `extract` with the right one under the same policy
# finds the destination as it was: every entry whole at its own name, no empty file, no "(1)".
# The ZipCrypto archive's wrong password is one that gets past the first entry's check byte (python's
# zipfile fails in its data instead of saying "Bad password"): wrong all the same.
python3 - "$work" <<'PY'
import os, random, sys
rng = random.Random(20261215)
root = os.path.join(sys.argv[1], "secrets")
os.makedirs(os.path.join(root, "文件夹"), exist_ok=True)
open(os.path.join(root, "secret.txt"), "w", encoding="utf-8").write("机密内容\n" * 50)
open(os.path.join(root, "文件夹", "big.bin"), "wb").write(bytes(rng.randrange(256) for _ in range(3 << 20)))
PY
(cd "$work/secrets" && zip -qr -P right ../zipcrypto.zip secret.txt 文件夹/big.bin)
(cd "$work/secrets" && 7zz a -bd -bso0 -tzip -mem=AES256 -pright ../aes.zip secret.txt 文件夹/big.bin)

wrong_zipcrypto=$(python3 "$(dirname "$0")/../support/password_past_check_byte.py" "$work/zipcrypto.zip" secret.txt) \
  || fail "no password past the check byte of zipcrypto.zip: $wrong_zipcrypto"
for archive in zipcrypto aes; do
  wrong=wrong
  [ "$archive" = zipcrypto ] && wrong=$wrong_zipcrypto
  for policy in skip rename; do
    run=$archive-$policy
    dest=$work/extracted-$run
    mkdir -p "$dest"
    echo kept >"$dest/there-before.txt"
    python3 - "$work/$archive.zip" "$dest" "$policy" "$wrong" >"$work/$run.jsonl" <<'PY'
import json, sys
archive, dest, policy, wrong = sys.argv[1:]
extract = {"cmd": "extract", "dest": dest, "indices": [], "policy": policy}
for line in [{"id": 1, "cmd": "open", "path": archive}, {"id": 2, **extract},
             {"id": 3, **extract, "password": wrong}, {"id": 4, **extract, "password": "right"},
             {"id": 5, "cmd": "close"}]:
    print(json.dumps(line, ensure_ascii=False))
PY
    "$qvbridge" --settings-dir "$work/settings" <"$work/$run.jsonl" >"$work/$run.out" 2>"$work/$run.err" \
      || fail "$run: qvbridge ended with $?"
    python3 - "$work/$run.out" "$work/secrets" "$dest" <<'PY' || fail "$run: the retry did not find the folder as it was"
import json, os, sys
out, src, dest = sys.argv[1:]
done = {e["id"]: e for e in map(json.loads, open(out, encoding="utf-8")) if e["event"] == "done"}
assert done[1]["ok"], done[1]
assert not done[2]["ok"] and done[2]["code"] == 2, done[2]
assert not done[3]["ok"] and done[3]["code"] == 2, done[3]
assert done[4]["ok"], done[4]
def tree(root):
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = open(path, "rb").read()
    return found
want = tree(src)
want["there-before.txt"] = b"kept\n"
got = tree(dest)
assert got.keys() == want.keys(), sorted(got)
assert got == want, [name for name in got if got[name] != want[name]]
PY
  done
done

# Concurrent: every line is posted at once and every one answers, in any order.
printf '%s\n' '{"id":7,"cmd":"cancel"}' '{"id":8,"cmd":"win_min"}' '{"id":9,"cmd":"Open"}' '{"id":10,"cmd":"ui_ready"}' \
  | "$qvbridge" --concurrent --settings-dir "$work/settings" >"$work/concurrent.out" 2>"$work/concurrent.err" \
  || fail "concurrent run failed"
python3 - "$work/concurrent.out" <<'PY' || fail "concurrent answers"
import json, sys
done = {e["id"]: e for e in map(json.loads, open(sys.argv[1], encoding="utf-8")) if e["event"] == "done"}
assert sorted(done) == [7, 8, 9, 10], done
assert done[7]["result"] == {"cancelled": True}
assert done[9]["code"] == 1 and done[9]["message"] == "参数错误: 未知命令 Open", done[9]
PY
grep -qF 'host: window_command {"code":2,"command":"win_min"}' "$work/concurrent.err" || fail "window command not recorded"

# quit ends the run at once with status 0 and no answer; the lines after it are never posted.
printf '%s\n' '{"id":1,"cmd":"quit"}' '{"id":2,"cmd":"close"}' | "$qvbridge" --settings-dir "$work/settings" \
  >"$work/quit.out" 2>"$work/quit.err" || fail "quit did not end with status 0"
[ ! -s "$work/quit.out" ] || fail "quit answered"

# A refused edit request leaks nothing (a sanitized build checks for leaks before quit ends the run).
printf '%s\n' "{\"id\":1,\"cmd\":\"open\",\"path\":\"$archive\"}" \
  '{"id":2,"cmd":"apply_ops","ops":[{"op":"add_file","src":"/nonexistent/a source file whose name outgrows a short string.txt"}]}' '{"id":3,"cmd":"quit"}' \
  | "$qvbridge" --settings-dir "$work/settings" >"$work/refused.out" 2>"$work/refused.err" \
  || fail "a run with a refused edit did not end with status 0"
grep -qF '"id":2,"message":"参数错误: apply_ops：' "$work/refused.out" || fail "the edit without a target was not refused"

# Canned answers are a JSON object; anything else is a usage error.
echo '{"pick_dir":{"path":"/tmp"},"clipboard_files":[]}' >"$work/answers.json"
echo '[1]' >"$work/not-object.json"
echo '{"id":1,"cmd":"close"}' | "$qvbridge" --answers "$work/answers.json" --settings-dir "$work/settings" \
  >"$work/answers.out" 2>"$work/answers.err" || fail "a run with canned answers failed"
grep -qF '"id":1,"ok":true' "$work/answers.out" || fail "no answer in the run with canned answers"

# The canned answers drive the desktop services: by the asking command, else by the service's
# name; a list answers one call each, in order, and then nothing. Every request is written down.
cat >"$work/desktop.json" <<JSON
{"pick_open": [{"path": "/d/一.zip"}, "/d/二.7z"], "pick": {"paths": ["/d/a", "/d/b"]},
 "clipboard_files": {"paths": ["/d/剪贴.txt"]}, "open_path": {"error": "没有关联程序"},
 "open_with_default": {}}
JSON
python3 - "$work" >"$work/desktop.jsonl" <<'PY'
import json, sys
work = sys.argv[1]
msgs = [("pick_open", {}), ("pick_open", {}), ("pick_open", {}), ("pick_files", {}), ("pick_save", {"format": "7z", "name": "包.7z"}),
        ("clipboard_files", {}), ("open_path", {"path": "/d/x.txt"}), ("reveal_path", {"path": work}), ("set_theme", {"mode": "dark"})]
for k, (cmd, extra) in enumerate(msgs, 1):
    print(json.dumps({"id": k, "cmd": cmd, **extra}, ensure_ascii=False))
PY
"$qvbridge" --answers "$work/desktop.json" --settings-dir "$work/settings" <"$work/desktop.jsonl" \
  >"$work/desktop.out" 2>"$work/desktop.err" || fail "the run with desktop answers failed"
python3 - "$work/desktop.out" "$work/desktop.err" "$work" <<'PY' || fail "desktop answers"
import json, sys
done = {e["id"]: e for e in map(json.loads, open(sys.argv[1], encoding="utf-8")) if e["event"] == "done"}
results = [done[k].get("result") for k in range(1, 10)]
assert results[0] == {"path": "/d/一.zip"} and results[1] == {"path": "/d/二.7z"} and results[2] == {"path": None}, results
assert results[3] == {"paths": ["/d/a", "/d/b"]} and results[4] == {"path": "/d/a"}, results
assert results[5] == {"paths": ["/d/剪贴.txt"]}, results
assert not done[7]["ok"] and done[7]["message"] == "参数错误: 没有关联程序", done[7]
assert done[8]["ok"] and done[9]["ok"], (done[8], done[9])
asked = [line[len("host: "):].split(" ", 1) for line in open(sys.argv[2], encoding="utf-8").read().splitlines()
         if line.startswith("host: ")]
asked = [(name, json.loads(detail)) for name, detail in asked]
assert [name for name, _ in asked] == ["pick"] * 5 + ["clipboard_files", "open_with_default", "open_with_default", "apply_theme"], asked
assert [d["kind"] for _, d in asked[:5]] == ["open_file"] * 3 + ["open_files", "save"], asked
assert asked[4][1]["name"] == "包.7z" and asked[4][1]["filters"][0]["extensions"] == ["7z"], asked[4]
assert asked[6][1] == {"path": "/d/x.txt", "command": "open_path"}, asked[6]
assert asked[7][1] == {"path": sys.argv[3], "command": "reveal_path"}, asked[7]
assert asked[8][1] == {"mode": "dark", "command": "set_theme"}, asked[8]
PY

# Usage errors end with status 2.
for args in "--timeout 0" "--timeout" "--answers $work/missing.json" "--answers $work/not-object.json" "--bogus"; do
  status=0
  # shellcheck disable=SC2086
  "$qvbridge" $args </dev/null >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "qvbridge $args ended with $status"
done
echo "qvbridge test passed"
