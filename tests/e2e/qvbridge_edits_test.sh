#!/usr/bin/env bash
# Edits, creation and the path commands through qvbridge, on archives made by zip and 7zz:
# - `add` of a folder given as "dir/" stores it once under the prefix, however often it is added;
# - `create` refuses names with ".." as edits do, and writes nothing;
# - a spanned ZIP set (zip -s) is refused as such when opened, not read as damaged;
# - an edit and a conversion keep the folders' stored times;
# - a text saved in a code page that does not give back the entry's bytes is refused, and one that
#   does is saved in that code page;
# - `path_info` for "folder/" proposes a sibling of the folder;
# - of two bridges (two windows) saving one archive at once, one save lands and the other is
#   refused, the archive holding the one that landed.
#   qvbridge_edits_test.sh QVBRIDGE
set -euo pipefail

qvbridge=$1
for tool in zip 7zz python3; do
  command -v "$tool" >/dev/null || { echo "qvbridge edits test skipped: $tool is missing"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config

python3 - "$qvbridge" "$work" <<'PY'
import hashlib, json, os, random, shutil, signal, subprocess, sys, zipfile

qvbridge, work = sys.argv[1], sys.argv[2]
rng = random.Random(20261216)
failures = []

def bridge(*messages):
    """Runs qvbridge on the messages (ids 1, 2, …); the done events by id."""
    lines = [dict(id=i + 1, **m) for i, m in enumerate(messages)]
    run = subprocess.run([qvbridge, "--settings-dir", f"{work}/settings"],
                         input="".join(json.dumps(l, ensure_ascii=False) + "\n" for l in lines),
                         capture_output=True, text=True)
    assert run.returncode == 0, f"qvbridge ended with {run.returncode}: {run.stderr}"
    return {e["id"]: e for e in map(json.loads, run.stdout.splitlines()) if e["event"] == "done"}

def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).digest()

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())

def names(done):
    return sorted(e["name"] for e in done["result"]["entries"])

def case(label):
    def run(check):
        try:
            check()
        except (AssertionError, KeyError) as e:
            failures.append(f"{label}: {e!r}")
        return check
    return run

# ---- add "dir/": the folder's own name under the prefix, once ----
@case("add of a folder given with a trailing slash")
def _():
    base = f"{work}/add"
    write(f"{base}/src/top.txt", "top\n")
    write(f"{base}/dir/inner/q.txt", "q\n")
    archive = f"{base}/a.zip"
    subprocess.run(["zip", "-q", archive, "top.txt"], cwd=f"{base}/src", check=True)
    # (prefix, the names the archive holds after one add and after a second one)
    rows = [("sub/", ["sub/dir", "sub/dir/inner", "sub/dir/inner/q.txt", "top.txt"]),
            (None, ["dir", "dir/inner", "dir/inner/q.txt", "top.txt"])]
    for prefix, expected in rows:
        shutil.copyfile(f"{base}/a.zip", f"{base}/b.zip")
        add = {"cmd": "add", "paths": [f"{base}/dir/"]}
        if prefix:
            add["prefix"] = prefix
        done = bridge({"cmd": "open", "path": f"{base}/b.zip"}, add, add)
        assert done[2]["ok"] and done[3]["ok"], (done[2], done[3])
        assert names(done[2]) == expected, (prefix, names(done[2]))
        assert names(done[3]) == expected, (prefix, names(done[3]))

# ---- create: names with ".." are refused as edits refuse them ----
@case("create with names that climb out")
def _():
    base = f"{work}/create"
    write(f"{base}/x.txt", "x\n")
    rows = [("zip", "../x.txt"), ("tar", "a/../../x.txt"), ("7z", "..")]
    for fmt, name in rows:
        out = f"{base}/out.{fmt}"
        done = bridge({"cmd": "create", "out": out, "format": fmt, "inputs": [{"path": f"{base}/x.txt", "name": name}]})
        assert not done[1]["ok"], (fmt, done[1])
        assert done[1]["message"] == f"参数错误: 非法名称：{name}", done[1]
        assert not os.path.exists(out), out
    done = bridge({"cmd": "create", "out": f"{base}/ok.zip", "format": "zip",
                   "inputs": [{"path": f"{base}/x.txt", "name": "a/..b/x.txt"}]})
    assert done[1]["ok"], done[1]
    assert zipfile.ZipFile(f"{base}/ok.zip").namelist() == ["a/..b/x.txt"]

# ---- a spanned ZIP set is refused plainly ----
@case("spanned zip set")
def _():
    base = f"{work}/spanned"
    write(f"{base}/src/noise.bin", rng.randbytes(200_000))
    write(f"{base}/src/note.txt", "note\n")
    subprocess.run(["zip", "-q", "-s", "64k", f"{base}/set.zip", "noise.bin", "note.txt"], cwd=f"{base}/src", check=True)
    assert os.path.exists(f"{base}/set.z01"), os.listdir(base)
    done = bridge({"cmd": "open", "path": f"{base}/set.zip"})
    assert not done[1]["ok"], done[1]
    assert "分卷 ZIP" in done[1]["message"] and "不支持" in done[1]["message"], done[1]
    # Not a compression method; and zip writes the joined file only with --out.
    assert "不支持的压缩方式" not in done[1]["message"], done[1]
    assert "zip -s 0 in.zip --out joined.zip" in done[1]["message"], done[1]
    # The same files joined by zip itself open as usual.
    subprocess.run(["zip", "-q", "-s", "0", f"{base}/set.zip", "--out", f"{base}/joined.zip"], check=True)
    done = bridge({"cmd": "open", "path": f"{base}/joined.zip"})
    assert done[1]["ok"] and names(done[1]) == ["noise.bin", "note.txt"], done[1]

# ---- rewrites keep the folders' stored times ----
@case("folder times through an edit and a conversion")
def _():
    base = f"{work}/times"
    write(f"{base}/src/docs/deep/a.txt", "a\n")
    write(f"{base}/src/top.txt", "top\n")
    old = 1_000_000_000  # 2001
    for folder in ["docs/deep", "docs"]:
        os.utime(f"{base}/src/{folder}", (old, old))
    for tool, archive in [("zip", f"{base}/a.zip"), ("7zz", f"{base}/a.7z")]:
        args = ["zip", "-qr", archive, "docs", "top.txt"] if tool == "zip" else ["7zz", "a", "-bd", "-bso0", archive, "docs", "top.txt"]
        subprocess.run(args, cwd=f"{base}/src", check=True)
        converted = archive + ".converted.zip"
        listed = bridge({"cmd": "open", "path": archive})[1]["result"]["entries"]
        top = [e["name"] for e in listed].index("top.txt")
        done = bridge({"cmd": "open", "path": archive}, {"cmd": "rename", "index": top, "name": "renamed.txt"},
                      {"cmd": "convert", "out": converted, "format": "zip"})
        assert all(done[i]["ok"] for i in (1, 2, 3)), done
        def folder_times(entries):
            return {e["name"].rstrip("/"): e["mtime"] for e in entries if e["isDir"]}
        before = folder_times(done[1]["result"]["entries"])
        assert set(before) == {"docs", "docs/deep"}, before
        assert folder_times(done[2]["result"]["entries"]) == before, (tool, done[2]["result"]["entries"])
        after = bridge({"cmd": "open", "path": converted})[1]
        assert folder_times(after["result"]["entries"]) == before, (tool, after["result"]["entries"])

# ---- a text save re-encodes only what encodes back to the entry's bytes ----
@case("text saves in a code page")
def _():
    base = f"{work}/text"
    # Big5 whose bytes read as Shift_JIS do not encode back to themselves, and GBK.
    big5 = "繁體中文的說明，香港\n".encode("big5") * 3
    gbk = "这是简体中文的说明文件，请勿删除。\n".encode("gbk") * 3
    write(f"{base}/src/big5.txt", big5)
    write(f"{base}/src/gbk.txt", gbk)
    archive = f"{base}/a.zip"
    subprocess.run(["zip", "-q", archive, "big5.txt", "gbk.txt"], cwd=f"{base}/src", check=True)
    # (entry index, the encoding the page saves with, whether the save goes through)
    rows = [(0, "Shift-JIS", False), (0, "Big5", True), (1, "GBK / GB2312", True)]
    for index, encoding, saved in rows:
        shutil.copyfile(archive, f"{base}/b.zip")
        text = "改好的第一行\n"
        done = bridge({"cmd": "open", "path": f"{base}/b.zip"},
                      {"cmd": "save_entry", "index": index, "encoding": encoding, "text": text})
        if saved:
            assert done[2]["ok"], (encoding, done[2])
            stored = zipfile.ZipFile(f"{base}/b.zip").read(["big5.txt", "gbk.txt"][index])
            codec = {"Big5": "big5", "GBK / GB2312": "gbk"}[encoding]
            assert stored == text.encode(codec), (encoding, stored)
        else:
            assert not done[2]["ok"], (encoding, done[2])
            assert "无法还原" in done[2]["message"] and encoding in done[2]["message"], done[2]
            assert digest(f"{base}/b.zip") == digest(archive), "a refused save changed the archive"

# ---- path_info proposes a sibling of a folder given with its slash ----
@case("path_info of a folder")
def _():
    base = f"{work}/paths"
    os.makedirs(f"{base}/folder")
    for given in [f"{base}/folder/", f"{base}/folder"]:
        done = bridge({"cmd": "path_info", "path": given})
        assert done[1]["result"] == {"exists": True, "unique": f"{base}/folder (1)"}, (given, done[1])

# ---- two windows saving one archive at once ----
class Window:
    """A qvbridge of its own, its messages posted one by one and its events read as they come."""
    def __init__(self):
        self.run = subprocess.Popen([qvbridge, "--settings-dir", f"{work}/settings", "--timeout", "600"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    text=True, bufsize=1)
        self.sent = 0
    def post(self, **message):
        self.sent += 1
        self.run.stdin.write(json.dumps(dict(id=self.sent, **message), ensure_ascii=False) + "\n")
        self.run.stdin.flush()
        return self.sent
    def until(self, wanted):
        for line in self.run.stdout:
            event = json.loads(line)
            if wanted(event):
                return event
        raise AssertionError("qvbridge ended early")
    def done(self, sent):
        return self.until(lambda e: e["event"] == "done" and e["id"] == sent)
    def close(self):
        self.run.stdin.close()
        self.run.wait()

@case("two windows saving at once")
def _():
    base = f"{work}/two"
    # Random bytes keep each save busy long enough to stop it midway.
    write(f"{base}/src/a.txt", "alpha\n")
    write(f"{base}/src/big.bin", rng.randbytes(2 << 20))
    write(f"{base}/fromA.txt", "A")
    write(f"{base}/fromB.txt", "B")
    subprocess.run(["zip", "-q", "-0", f"{base}/t.zip", "a.txt", "big.bin"], cwd=f"{base}/src", check=True)
    subprocess.run(["7zz", "a", "-bd", "-mx0", f"{base}/t.7z", "a.txt", "big.bin"], cwd=f"{base}/src",
                   check=True, capture_output=True)
    def add(name):
        return lambda entries: {"cmd": "apply_ops", "ops": [{"op": "add_file", "src": f"{base}/{name}", "target": name}]}
    def delete(name):
        return lambda entries: {"cmd": "delete", "indices": [entries.index(name)]}
    def pane_edit(name):
        return lambda entries: {"cmd": "save_entry", "index": entries.index(name), "text": "edited", "name": name}
    # (archive, A's save, B's save, what the archive holds after B's save alone)
    rows = [("t.zip", add("fromA.txt"), add("fromB.txt"), ["a.txt", "big.bin", "fromB.txt"]),
            ("t.zip", pane_edit("a.txt"), add("fromB.txt"), ["a.txt", "big.bin", "fromB.txt"]),
            ("t.7z", add("fromA.txt"), delete("a.txt"), ["big.bin"])]
    for archive, save_a, save_b, after_b in rows:
        path = f"{base}/open-{archive}"
        shutil.copyfile(f"{base}/{archive}", path)
        a, b = Window(), Window()
        try:
            opened = [w.done(w.post(cmd="open", path=path)) for w in (a, b)]
            entries = [e["name"] for e in opened[0]["result"]["entries"]]
            # A starts; once it is under way it is held still while B saves, then let go.
            sent_a = a.post(**save_a(entries))
            a.until(lambda e: e["event"] == "progress")
            os.kill(a.run.pid, signal.SIGSTOP)
            done_b = b.done(b.post(**save_b(entries)))
            os.kill(a.run.pid, signal.SIGCONT)
            done_a = a.done(sent_a)
        finally:
            for w in (a, b):
                os.kill(w.run.pid, signal.SIGCONT)
                w.close()
        assert done_b["ok"], (archive, done_b)
        assert not done_a["ok"], (archive, "both saves answered ok")
        assert done_a["message"] == f"{path}: 压缩包已被其他程序修改，请重新打开后再保存", done_a
        lines = subprocess.run(["7zz", "l", "-slt", path], capture_output=True, text=True, check=True).stdout.splitlines()
        names = sorted(l[7:] for l in lines[lines.index("----------"):] if l.startswith("Path = "))
        assert names == after_b, (archive, names)

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
PY
echo "qvbridge edits test passed"
