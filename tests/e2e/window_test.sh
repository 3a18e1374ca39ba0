#!/usr/bin/env bash
# The real window of quarvel under Xvfb with a small window manager. The bridge log is the
# evidence: start-up commands with their ids, the boot call after the page has loaded, maximize and
# restore, a drop from another program, a close request, one line for a message that is not JSON;
# then the view locked to its own origin and the context menu. The program runs from a copy in the
# scratch folder, so its settings file is written there.
#   window_test.sh QUARVEL DRAG_SOURCE
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
[ "${1:-}" = --inside ] || run_under_xvfb "window test" "openbox xdotool wmctrl xprop xwininfo python3 unzip" "$@"

drag_source=$3
window_env "$4"
copy_quarvel "$2"

python3 - "$work" <<'PY'
import sys, zipfile
for name in ("启动 参数.zip", "拖放 文件.zip"):
    with zipfile.ZipFile(f"{sys.argv[1]}/{name}", "w") as z:
        z.writestr("说明.txt", "quarvel")
PY
start_arg="$work/启动 参数.zip"
dropped="$work/拖放 文件.zip"
# Standing in for a page that posts text the host cannot parse.
echo "window.chrome.webview.postMessage('not json {');" > "$work/page-test.js"

start_wm

QV_TEST_PAGE_SCRIPT="$work/page-test.js" "$quarvel" "$start_arg" --extract-not "$work/missing.zip" \
  >"$work/quarvel.out" 2>&1 & pids+=($!)
quarvel_pid=$!

# Start-up: the page's commands with their ids, then ui_ready; the window shows itself.
expected=(recent_get shell_integrated assoc_get settings_get update_state open ui_ready)
wait_for "-> ui_ready id=7"
for i in "${!expected[@]}"; do
  grep -qF -- "-> ${expected[$i]} id=$((i + 1))" "$log" || fail "start-up command ${expected[$i]} without id $((i + 1))"
done
# Only the existing path argument reached the page.
wait_for "-> open id=6"
win=$(main_window)
[ -n "$win" ] || fail "no window"
wait_for "host: window.qv&&window.qv._winState&&window.qv._winState({maximized:false})"
wait_for "!! IPC 报文无法解析: not json {"
# The boot call runs once the page has loaded: its stored theme reaches the host.
wait_for "host: window.qv&&qv.booted&&qv.booted()"
wait_for "-> set_theme id="
# The open of the start argument refreshes the recent list once more before the keys below.
wait_for "-> recent_get id=" 2

# Maximize and restore through the window manager.
wmctrl -i -r "$win" -b add,maximized_vert,maximized_horz
wait_for "_winState({maximized:true})"
wmctrl -i -r "$win" -b remove,maximized_vert,maximized_horz
wait_for "_winState({maximized:false})" 2

# Ctrl+W closes the archive the start argument opened and goes home, where a dropped archive opens.
activate "$win"
xdotool key ctrl+w
wait_for "-> close id=10"

# A file dragged from another program onto the window.
"$drag_source" "$dropped" & pids+=($!)
src=$(find_window '^drag-source$')
eval "$(xdotool getwindowgeometry --shell "$src" | sed 's/^/SRC_/')"
eval "$(xdotool getwindowgeometry --shell "$win" | sed 's/^/WIN_/')"
sx=$((SRC_X + SRC_WIDTH / 2)) sy=$((SRC_Y + SRC_HEIGHT / 2))
tx=$((WIN_X + WIN_WIDTH / 2)) ty=$((WIN_Y + WIN_HEIGHT / 2))
xdotool mousemove "$sx" "$sy"; sleep 0.2
xdotool mousedown 1
for step in $(seq 1 20); do
  xdotool mousemove $((sx + (tx - sx) * step / 20)) $((sy + (ty - sy) * step / 20)); sleep 0.05
done
sleep 0.3
xdotool mouseup 1
wait_for "host: window.qv&&qv._dropped&&qv._dropped([\"$dropped\"], "
wait_for "-> open id=11"
wait_for "-> recent_get id=12"

# Closing the window asks the page, which answers with quit.
wmctrl -i -c "$win"
wait_for "host: window.qv&&qv.requestClose?qv.requestClose():"
wait_for "-> quit id=13"
# quit ends the process at once with status 0, without an answer or a closing line.
for _ in $(seq 600); do ended && break; sleep 0.1; done
ended || fail "quit did not end the process: $(ps -o pid=,stat=,comm= -p "$quarvel_pid") $(cat "$work/quarvel.out")"
quit_status=0
wait "$quarvel_pid" || quit_status=$?
[ "$quit_status" -eq 0 ] || fail "quit ended the process with status $quit_status"
grep -qF -- "<- quit id=13" "$log" && fail "quit wrote a closing line"

[ "$(grep -cF '!! IPC' "$log")" -eq 1 ] || fail "expected exactly one unparsable-message line"
echo "---- bridge log"
cat "$log"

# Through the page's own client: open a ZIP with Chinese names, extract it, and compare the files
# with what unzip writes.
python3 - "$work" <<'PY'
import json, sys, zipfile
work = sys.argv[1]
with zipfile.ZipFile(f"{work}/中文 名称.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("文件夹/说明.txt", "说明文字\n" * 100)
    z.writestr("图片 一.bin", bytes(range(256)) * 64)
script = """(function go() {
  if (!(window.qv && qv.ipc)) return setTimeout(go, 50);
  qv.ipc('open', {path: %s}).then(function () { return qv.ipc('extract', {dest: %s}); })
    .then(function () { qv.ipc('quit'); }, function () { qv.ipc('quit'); });
})();""" % (json.dumps(f"{work}/中文 名称.zip"), json.dumps(f"{work}/ours"))
open(f"{work}/page-extract.js", "w", encoding="utf-8").write(script)
PY
QV_TEST_PAGE_SCRIPT="$work/page-extract.js" "$quarvel" >"$work/quarvel2.out" 2>&1 & pids+=($!)
quarvel_pid=$!
wait_ended "the extracting window did not quit"
grep -qE '"ok":true,"result":\{"dest":"[^"]*/ours","first":' "$log" || fail "extract did not succeed"
unzip -q "$work/中文 名称.zip" -d "$work/theirs" || fail "unzip failed"
diff -r "$work/ours" "$work/theirs" || fail "extracted files differ from unzip's"
# The recent list went beside the program's copy.
grep -qF "中文 名称.zip" "$work/bin/quarvel.json" || fail "no recent list beside the program"

# Locked to its own origin: a page script opens a window on a local web server, navigates there and
# later reloads; all are refused, the server sees no request, and the page's ids never restart.
python3 - "$work" <<'PY' &
import http.server, sys
work = sys.argv[1]
class Logged(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        open(f"{work}/server-requests.txt", "a").write(self.path + "\n")
        self.send_response(200); self.end_headers(); self.wfile.write(b"<p>foreign</p>")
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 0), Logged)
open(f"{work}/server-port.tmp", "w").write(str(server.server_port))
import os; os.rename(f"{work}/server-port.tmp", f"{work}/server-port")
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$work/server-port" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/server-port")"
cat >"$work/page-lock.js" <<JS
(function go() {
  if (location.protocol !== 'quarvel:') {
    // Reached only if a foreign page loaded: it tries every way to the bridge.
    try { window.chrome.webview.postMessage('{"id":91,"cmd":"close"}'); } catch (e) {}
    try { window.webkit.messageHandlers.quarvel.postMessage('{"id":92,"cmd":"close"}'); } catch (e) {}
    return;
  }
  if (!(window.qv && qv.ipc)) return setTimeout(go, 50);
  var field = document.createElement('input');
  field.value = 'text';
  field.style.cssText = 'position:fixed;left:0;top:200px;width:300px;height:40px;z-index:2147483647';
  document.body.appendChild(field);
  // A click is a user's gesture, which WebKit's own pop-up blocker lets through.
  field.addEventListener('click', function () { window.open('$base/popup.html'); });
  var winState = qv._winState;
  qv._winState = function (state) { winState(state); if (state && state.maximized) location.reload(); };
  location.href = '$base/nav.html';
})();
JS
QV_TEST_PAGE_SCRIPT="$work/page-lock.js" "$quarvel" >"$work/quarvel3.out" 2>&1 & pids+=($!)
quarvel_pid=$!
wait_for "host: navigation refused $base/nav.html"
win=$(main_window)
eval "$(xdotool getwindowgeometry --shell "$win" | sed 's/^/WIN_/')"
xdotool mousemove $((WIN_X + 100)) $((WIN_Y + 220)) click 1
wait_for "host: new window refused $base/popup.html"
# Right-click: a text field gets its editing menu (one more window shows), the page elsewhere none.
visible() { xdotool search --onlyvisible --name '' 2>/dev/null | wc -l; }
# The pointer rests first, so that a tooltip of the page is already counted.
xdotool mousemove $((WIN_X + 600)) $((WIN_Y + 400)); sleep 1.5
shown=$(visible)
xdotool click 3
sleep 0.5
[ "$(visible)" -le "$shown" ] || fail "a context menu appeared outside a text field"
xdotool mousemove $((WIN_X + 100)) $((WIN_Y + 220)); sleep 1.5
shown=$(visible)
xdotool click 3
for _ in $(seq 50); do [ "$(visible)" -gt "$shown" ] && break; sleep 0.1; done
[ "$(visible)" -gt "$shown" ] || fail "no editing menu in a text field"
xdotool key Escape
wmctrl -i -r "$win" -b add,maximized_vert,maximized_horz
wait_for "host: navigation refused quarvel://local/"
wmctrl -i -c "$win"
wait_for "-> quit id="
wait_ended "the locked window did not quit"
[ ! -e "$work/server-requests.txt" ] || fail "the web server was asked for: $(cat "$work/server-requests.txt")"
[ "$(grep -cF -- '-> recent_get id=1' "$log")" -eq 1 ] || fail "the page started again"
grep -qE -- '-> close id=9[12]' "$log" && fail "a foreign page reached the bridge"

# The page's own views: a ZIP with Chinese names given as start argument shows, in the flat view,
# the names unzip lists (folders without their "/"); real keys expand a folder in the tree; Ctrl+W
# goes home and closes the archive. The script reports what the page shows through the bridge
# log, as commands named "report TAG JSON".
python3 - "$work" <<'PY'
import sys, zipfile
with zipfile.ZipFile(f"{sys.argv[1]}/浏览 视图.zip", "w") as z:
    z.writestr("报告/", "")
    z.writestr("报告/说明.md", "说明")
    z.writestr("报告/2024/一月 汇总.txt", "一月")
    z.writestr("图片/封面.png", b"png")
    z.writestr("根目录 文件.txt", "根")
PY
cat > "$work/page-browse.js" <<'JS'
(function () {
  var n = 0;
  var report = function (tag, value) {
    window.chrome.webview.postMessage(JSON.stringify({ id: 900000 + n++, cmd: 'report ' + tag + ' ' + JSON.stringify(value) }));
  };
  var rows = function () {
    return Array.prototype.slice.call(document.querySelectorAll('#qv-list-body .qv-row'))
      .sort(function (a, b) { return parseFloat(a.style.top) - parseFloat(b.style.top); })
      .map(function (r) { return r.querySelector('.qv-name').textContent; });
  };
  var clickItem = function (menu, label) {
    document.querySelector('.qv-menu[data-menu="' + menu + '"]').click();
    Array.prototype.forEach.call(document.querySelectorAll('.qv-ctx .qv-mi'), function (mi) {
      if (mi.querySelector('.qv-mi-label').textContent === label) mi.click();
    });
  };
  var last = '';
  var watch = function () {
    if (document.getElementById('qv-view-home').classList.contains('active')) {
      report('home', true);
      setTimeout(function () { window.qv.ipc('quit'); }, 200);
      return;
    }
    var now = JSON.stringify(rows());
    if (now !== last) { last = now; report('rows', rows()); }
    setTimeout(watch, 100);
  };
  (function opened() {
    if (!document.getElementById('qv-view-browse').classList.contains('active') || !rows().length) return setTimeout(opened, 50);
    clickItem('view', '平铺显示所有文件');
    report('flat', rows());
    clickItem('view', '平铺显示所有文件');
    document.getElementById('qv-list').focus();
    report('ready', rows().length);
    watch();
  })();
})();
JS
QV_TEST_PAGE_SCRIPT="$work/page-browse.js" "$quarvel" "$work/浏览 视图.zip" >"$work/quarvel3.out" 2>&1 & pids+=($!)
quarvel_pid=$!
wait_for "-> report ready "
python3 - "$log" "$work/浏览 视图.zip" <<'PY' || fail "the flat view does not list what unzip lists"
import json, re, subprocess, sys
log = open(sys.argv[1], encoding="utf-8").read()
shown = json.loads(re.search(r"-> report flat (.*) id=\d+", log).group(1))
listed = subprocess.run(["unzip", "-Z1", sys.argv[2]], capture_output=True, text=True, check=True).stdout.splitlines()
want = sorted(n.rstrip("/") for n in listed)
if sorted(shown) != want:
    sys.exit(f"page shows {shown}, unzip lists {want}")
PY
win=$(main_window)
activate "$win"
# Root rows: two folders (first), one file. Down focuses the first folder, Right opens it, Left
# closes it and Enter opens it again.
rows_count() { grep -F -- "-> report rows " "$log" | tail -1 | sed -E 's/.*-> report rows (.*) id=[0-9]+.*/\1/' | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
wait_rows() {
  for _ in $(seq 300); do [ "$(rows_count)" "$1" "$2" ] && return 0; sleep 0.1; done
  fail "rows: wanted $1 $2, have $(rows_count)"
}
wait_rows -eq 3
xdotool key Down Right
wait_rows -gt 3
xdotool key Left
wait_rows -eq 3
xdotool key Return
wait_rows -gt 3
xdotool key ctrl+w
wait_for "-> report home true"
grep -qE -- "-> close id=[0-9]+" "$log" || fail "Ctrl+W did not send close"
wait_ended "the browsing window did not quit"
echo "window test passed"
