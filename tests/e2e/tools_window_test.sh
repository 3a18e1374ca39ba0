#!/usr/bin/env bash
# The preview pane, thumbnails, archive tools and settings in the real window under Xvfb, against
# the real bridge, with fixtures made by zip and python. A script in the page stands in for the
# user (and answers the file dialogs with paths from its list); it reports what the page shows
# through the bridge log as commands named "report TAG JSON". After the window has closed, peers
# check the files: sha256sum, unzip, 7zz and python's zipfile.
#   tools_window_test.sh QUARVEL SFX_STUB PREVIEW_PROGRAM
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
[ "${1:-}" = --inside ] || run_under_xvfb "tools window test" "openbox xdotool xprop python3 zip unzip 7zz sha256sum" "$@"

window_env "$5"
mkdir -p "$work/bin/tools"
cp "$2" "$work/bin/quarvel"
cp "$3" "$work/bin/tools/quarvel-sfx"
cp "$4" "$work/bin/tools/quarvel-preview"
quarvel=$work/bin/quarvel
report() { grep -F -- "-> report $1 " "$log" | tail -1 | sed -E "s/.*-> report $1 (.*) id=[0-9]+.*/\1/"; }

# Fixtures: the main archive (text with a Chinese name, two PNGs, seeded bytes), a second one to
# compare with (one file changed, one missing, one added), one with GBK names and no UTF-8 flag,
# and one whose central directory is gone.
python3 - "$work" <<'PY'
import os, random, struct, subprocess, sys, zlib
work = sys.argv[1]
rng = random.Random(20261215)

def png(w, h, seed):
    r = random.Random(seed)
    raw = b"".join(b"\0" + bytes(r.randrange(256) for _ in range(w * 3)) for _ in range(h))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")

def tree(root, files):
    for name, data in files.items():
        os.makedirs(os.path.dirname(f"{root}/{name}") or root, exist_ok=True)
        with open(f"{root}/{name}", "wb") as f:
            f.write(data)

common = {"说明 文档.txt": "原来的说明\n第二行\n".encode(), "图片/图1.png": png(24, 16, 1), "图片/图2.png": png(16, 24, 2),
          "数据.bin": bytes(rng.randrange(256) for _ in range(40000)), "docs/a.txt": b"a" * 300}
tree(f"{work}/a", common)
other = dict(common)
other["docs/a.txt"] = b"changed " * 100
del other["图片/图2.png"]
other["新增.txt"] = b"only in B"
tree(f"{work}/b", other)
subprocess.run(["zip", "-qrD", f"{work}/样本 包.zip", "."], cwd=f"{work}/a", check=True)
subprocess.run(["zip", "-qrD", f"{work}/对照.zip", "."], cwd=f"{work}/b", check=True)

# GBK names: written under ASCII stand-ins of the same length, then the name bytes replaced.
import zipfile
names = {"中文.txt": "XXXX.txt", "目录/文件.txt": "YYYY/ZZZZ.txt"}
with zipfile.ZipFile(f"{work}/gbk.zip", "w") as z:
    for real, stand_in in names.items():
        z.writestr(stand_in, real.encode("utf-8"))
data = open(f"{work}/gbk.zip", "rb").read()
for real, stand_in in names.items():
    data = data.replace(stand_in.encode(), real.encode("gbk"))
open(f"{work}/gbk.zip", "wb").write(data)

# A ZIP cut off where its central directory starts.
with zipfile.ZipFile(f"{work}/full.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for k in range(6):
        z.writestr(f"part{k}.txt", ("内容 %d\n" % k) * 200)
data = open(f"{work}/full.zip", "rb").read()
open(f"{work}/损坏.zip", "wb").write(data[:data.index(b"PK\x01\x02")])
PY

cat > "$work/page-tools.js" <<JS
var WORK = $(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$work");
JS
cat >> "$work/page-tools.js" <<'JS'
(function () {
  var n = 0;
  var report = function (tag, value) {
    window.chrome.webview.postMessage(JSON.stringify({ id: 910000 + n++, cmd: 'report ' + tag + ' ' + JSON.stringify(value) }));
  };
  // The file dialogs: answered from this list, as the user would pick.
  var picks = [];
  var post = window.chrome.webview.postMessage;
  window.chrome.webview.postMessage = function (text) {
    var msg = JSON.parse(text);
    if (msg.cmd === 'pick_open' || msg.cmd === 'pick_save') {
      var path = picks.shift() || null;
      setTimeout(function () { window.qv._event({ event: 'done', id: msg.id, ok: true, result: { path: path } }); }, 0);
      return;
    }
    post(text);
  };
  var $ = function (id) { return document.getElementById(id); };
  var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
  var until = async function (what, test) {
    for (var k = 0; k < 900; k++) {
      var v = test();
      if (v) return v;
      await sleep(100);
    }
    report('timeout', what);
    throw new Error(what);
  };
  var rows = function () {
    return Array.prototype.map.call(document.querySelectorAll('#qv-list-body .qv-row .qv-name'), function (r) { return r.textContent; });
  };
  var rowEl = function (name) {
    return Array.prototype.find.call(document.querySelectorAll('#qv-list-body .qv-row'), function (r) {
      return r.querySelector('.qv-name').textContent === name;
    });
  };
  var clickRow = function (name) {
    var r = rowEl(name);
    r.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    r.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0 }));
    r.dispatchEvent(new MouseEvent('click', { bubbles: true, button: 0 }));
  };
  var menuItem = function (label) {
    var item = Array.prototype.find.call(document.querySelectorAll('.qv-ctx .qv-mi'), function (mi) {
      return mi.querySelector('.qv-mi-label').textContent === label;
    });
    item.click();
  };
  var archiveMenu = function (label) {
    document.querySelector('.qv-menu[data-menu="archive"]').click();
    menuItem(label);
  };
  var toastWith = function (text) {
    return Array.prototype.some.call(document.querySelectorAll('.qv-toast'), function (t) { return t.textContent.indexOf(text) >= 0; });
  };
  var message = async function (title) {
    await until('message ' + title, function () { return !$('qv-dlg-message').hidden && $('qv-message-title').textContent === title; });
    var body = $('qv-message-body').textContent;
    $('qv-message-ok').click();
    return body;
  };

  (async function () {
    await until('browse', function () { return $('qv-view-browse').classList.contains('active') && rowEl('数据.bin'); });
    // Thumbnails of the PNG rows.
    rowEl('图片').querySelector('.qv-toggle').click();
    await until('thumbnails', function () { return document.querySelectorAll('#qv-list-body .qv-thumb img').length >= 2; });
    report('thumbs', document.querySelectorAll('#qv-list-body .qv-thumb img').length);
    // Properties and SHA-256.
    clickRow('数据.bin');
    $('qv-cmd-more').click();
    menuItem('条目属性');
    await until('properties', function () { return !$('qv-dlg-props').hidden; });
    $('qv-props-sha').click();
    report('sha256', await until('sha256', function () { return $('qv-props-sha-out').value; }));
    $('qv-props-close').click();
    // Preview, edit and save a text entry.
    if ($('qv-pane').hidden) $('qv-cmd-preview').click();
    clickRow('说明 文档.txt');
    await until('edit button', function () { return document.querySelector('.qv-pv-edit'); });
    report('preview', document.querySelector('.qv-pv-text').textContent);
    document.querySelector('.qv-pv-edit').click();
    document.querySelector('textarea.qv-pv-area').value = '新的说明\n已在预览中修改\n';
    document.querySelector('.qv-pv-editbuttons .primary').click();
    await until('saved', function () { return toastWith('已保存并重写归档'); });
    report('saved', $('qv-status-msg').textContent);
    // Conversion to 7z.
    archiveMenu('转换为其他格式…');
    await until('convert dialog', function () { return !$('qv-dlg-convert').hidden; });
    $('qv-cv-format').value = '7z';
    $('qv-cv-format').dispatchEvent(new Event('change', { bubbles: true }));
    $('qv-cv-out').value = WORK + '/转换 结果.7z';
    $('qv-cv-start').click();
    await until('converted', function () { return toastWith('转换完成 · 7Z'); });
    report('converted', $('qv-status-msg').textContent);
    // The self-extractor.
    picks.push(WORK + '/自解压');
    archiveMenu('创建自解压包…');
    await until('sfx', function () { return toastWith('自解压包已创建'); });
    report('sfx', $('qv-status-msg').textContent);
    // Comparison with another archive.
    picks.push(WORK + '/对照.zip');
    archiveMenu('与另一个压缩包对比…');
    report('compare', await message('对比结果'));
    // Repair of a ZIP without its central directory.
    picks.push(WORK + '/损坏.zip');
    archiveMenu('修复压缩包…');
    report('repair', await message('修复完成'));
    // GBK names without the UTF-8 flag.
    $('qv-btn-home').click();
    await until('home', function () { return $('qv-view-home').classList.contains('active'); });
    window.qv._dropped([WORK + '/gbk.zip']);
    await until('gbk opened', function () { return $('qv-id-name').textContent === 'gbk.zip' && rows().length; });
    $('qv-status-enc').click();
    menuItem('gbk');
    await until('gbk names', function () { return rowEl('中文.txt'); });
    report('gbk', rows());
    // Settings: a level change, closed before the autosave.
    $('qv-btn-settings').click();
    await until('settings read', function () { return $('qv-set-format').value; });
    await sleep(300);
    $('qv-set-level').value = '9';
    $('qv-set-level').dispatchEvent(new Event('input', { bubbles: true }));
    report('closing', true);
    window.qv.requestClose();
  })().catch(function (e) { report('error', String(e && e.message || e)); window.qv.ipc('quit'); });
})();
JS

start_wm

QV_TEST_PAGE_SCRIPT="$work/page-tools.js" "$quarvel" "$work/样本 包.zip" >"$work/quarvel.out" 2>&1 & pids+=($!)
quarvel_pid=$!
for _ in $(seq 1800); do kill -0 "$quarvel_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$quarvel_pid" 2>/dev/null && fail "the window did not close ($(report timeout) $(report error))"
wait "$quarvel_pid" || true
[ -z "$(report error)" ] || fail "page script: $(report error) $(report timeout)"
[ -n "$(report closing)" ] || fail "the page script did not finish"

archive="$work/样本 包.zip"
python3 - "$log" "$work" "$archive" <<'PY' || fail "a check failed"
import hashlib, json, os, re, subprocess, sys, zipfile
log, work, archive = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(log, encoding="utf-8").read()
def rep(tag):
    found = re.findall(r"-> report %s (.*) id=\d+" % re.escape(tag), text)
    assert found, f"no report {tag}"
    return json.loads(found[-1])
def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, check=True, **kw)

assert rep("thumbs") >= 2, rep("thumbs")
# Properties: the SHA-256 that sha256sum gives for the unzipped file.
unzipped = run("unzip", "-p", archive, "数据.bin").stdout
digest = run("sha256sum", input=unzipped).stdout.decode().split()[0]
assert rep("sha256") == digest, (rep("sha256"), digest)
# The edited entry: unzip shows the new text, 7zz tests the archive, the other entries are kept.
assert rep("preview") == "原来的说明\n第二行\n", rep("preview")
assert run("unzip", "-p", archive, "说明 文档.txt").stdout.decode() == "新的说明\n已在预览中修改\n"
run("7zz", "t", archive)
assert rep("saved") == f"已保存：{archive}", rep("saved")
names = sorted(run("unzip", "-Z1", archive).stdout.decode().splitlines())
# Conversion: 7zz tests the 7z and lists the same names.
converted = f"{work}/转换 结果.7z"
run("7zz", "t", converted)
listing = run("7zz", "l", "-slt", "-sccUTF-8", converted).stdout.decode()
paths = sorted(line[7:] for line in listing.splitlines() if line.startswith("Path = ") and line[7:] != converted)
assert paths == names, (paths, names)
# The self-extractor unpacks itself into a folder given to it.
sfx = f"{work}/自解压"
run(sfx, f"{work}/sfx-out")
for name in names:
    assert open(f"{work}/sfx-out/{name}", "rb").read() == run("unzip", "-p", archive, name).stdout, name
# Comparison: the counts python computes by name, size and CRC.
# zip writes UTF-8 names without the flag; python then reads them as cp437.
def real_name(i):
    return i.filename if i.flag_bits & 0x800 else i.filename.encode("cp437").decode("utf-8")
def index(path):
    with zipfile.ZipFile(path) as z:
        return {real_name(i): (i.file_size, i.CRC) for i in z.infolist() if not i.is_dir()}
a, b = index(archive), index(f"{work}/对照.zip")
same = sum(1 for k in a if k in b and a[k] == b[k])
changed = sum(1 for k in a if k in b and a[k] != b[k])
body = rep("compare").splitlines()
want = [f"相同条目：{same}", f"仅在「样本 包.zip」：{len(set(a) - set(b))}", f"仅在「对照.zip」：{len(set(b) - set(a))}", f"内容不同：{changed}"]
assert body[:4] == want, (body, want)
# Repair: the new file passes unzip -t.
out = re.search(r"已生成：(.*)", rep("repair")).group(1)
run("unzip", "-tq", out)
assert "完整恢复 6 项" in rep("repair"), rep("repair")
# GBK names shown as Chinese.
assert "中文.txt" in rep("gbk"), rep("gbk")
# The level reached the settings file before the window closed.
cfg = json.load(open(f"{work}/bin/quarvel.json", encoding="utf-8"))
assert cfg["compress"]["level"] == 9, cfg
PY
echo "tools window test passed"
