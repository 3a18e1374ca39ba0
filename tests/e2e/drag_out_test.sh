#!/usr/bin/env bash
# Dragging an entry out of the real window under Xvfb: a page script sends drag_out when the
# mouse button goes down, xdotool carries the drag to a small GTK drop target, which prints the
# URIs it receives. Also: Esc in the middle of a drag, and drag_out with no button held. Then real
# row drags in the browse view of a ZIP: a move inside the archive whose pointer leaves the window
# becomes a drag-out, and two drags that overlap each answer for themselves. Last, a folder row of
# search results and of the flat view dragged out of a tar delivers every file under the folder.
#   drag_out_test.sh QUARVEL DROP_TARGET
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
[ "${1:-}" = --inside ] || run_under_xvfb "drag-out test" "openbox xdotool xprop python3" "$@"

quarvel=$2 drop_target=$3
window_env "$4"
on_fail() { echo "---- drop target"; cat "$work/dropped.txt" 2>/dev/null || true; }

python3 - "$work" <<'PY'
import json, sys, zipfile
work = sys.argv[1]
with zipfile.ZipFile(f"{work}/拖出.zip", "w") as z:
    z.writestr("说明 文件.txt", "dragged out\n")
script = """(function go() {
  if (!(window.qv && qv.ipc)) return setTimeout(go, 50);
  qv.ipc('open', {path: %s}).then(function () {
    // No button is held here: the drag must not start.
    return qv.ipc('drag_out', {indices: [0]});
  }).then(function () {
    document.addEventListener('mousedown', function () { qv.ipc('drag_out', {indices: [0]}); }, true);
  });
})();""" % json.dumps(f"{work}/拖出.zip")
open(f"{work}/page-drag.js", "w", encoding="utf-8").write(script)
PY

start_wm
"$drop_target" >"$work/dropped.txt" 2>"$work/drop_target.err" & pids+=($!)
target=$(find_window '^drop-target$')

QV_TEST_PAGE_SCRIPT="$work/page-drag.js" "$quarvel" >"$work/quarvel.out" 2>&1 & pids+=($!)
quarvel_pid=$!
wait_for '"result":{"count":1,"dropped":false}'
win=$(main_window)
[ -n "$win" ] || fail "no window"
eval "$(xdotool getwindowgeometry --shell "$target" | sed 's/^/DST_/')"
eval "$(xdotool getwindowgeometry --shell "$win" | sed 's/^/WIN_/')"
sx=$((WIN_X + WIN_WIDTH / 2)) sy=$((WIN_Y + WIN_HEIGHT / 2))
tx=$((DST_X + DST_WIDTH / 2)) ty=$((DST_Y + DST_HEIGHT / 2))
# Carries a drag under way from X Y on the screen to the target in steps and lets go there.
carry_to_target() {
  local step
  for step in $(seq 1 25); do
    xdotool mousemove $(($1 + (tx - $1) * step / 25)) $(($2 + (ty - $2) * step / 25)); sleep 0.05
  done
  sleep 0.5
  xdotool mouseup 1
}

# Press in the window, wait for the drag to start, carry it to the target and let go.
starts=$(count '-> drag_out id=')
xdotool mousemove "$sx" "$sy"; sleep 0.3
xdotool mousedown 1
wait_for '-> drag_out id=' $((starts + 1))
sleep 1
carry_to_target "$sx" "$sy"
wait_for '"result":{"count":1,"dropped":true}'
for _ in $(seq 100); do [ -s "$work/dropped.txt" ] && break; sleep 0.1; done
uri=$(head -1 "$work/dropped.txt")
path=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(urllib.parse.urlparse(sys.argv[1]).path))' "$uri")
[ "$(basename "$path")" = "说明 文件.txt" ] || fail "the target got $uri"
[ "$(cat "$path")" = "dragged out" ] || fail "the dropped file holds something else"

# Esc in the middle of a drag, over the bare desktop: the drag ends while the button is still down.
starts=$(count '-> drag_out id=')
xdotool mousemove "$sx" "$sy"; sleep 0.3
xdotool mousedown 1
wait_for '-> drag_out id=' $((starts + 1))
sleep 1
for step in $(seq 1 10); do
  xdotool mousemove $((sx + (10 - sx) * step / 10)) $((sy + (790 - sy) * step / 10)); sleep 0.05
done
sleep 1
xdotool key Escape
wait_for '"result":{"count":1,"dropped":false}' 2
xdotool mouseup 1
[ "$(wc -l < "$work/dropped.txt")" -eq 1 ] || fail "the cancelled drag reached the target"
kill "$quarvel_pid"
wait "$quarvel_pid" 2>/dev/null || true

# Row drags: the page script reports where the rows are; a press on the archive's name line starts
# two drag-outs at once, as a slow drag overlapped by a new one.
python3 - "$work" <<'PY'
import sys, zipfile
with zipfile.ZipFile(f"{sys.argv[1]}/行拖动.zip", "w") as z:
    z.writestr("1 甲.txt", "first\n")
    z.writestr("2 乙.txt", "second\n")
PY
cat >"$work/page-rows.js" <<'JS'
(function go() {
  var rows = document.querySelectorAll('#qv-list-body .qv-row');
  if (!(window.qv && qv.ipc) || rows.length < 2) return setTimeout(go, 50);
  var at = function (k) {
    var r = rows[k].getBoundingClientRect();
    return Math.round(r.left + 40) + ' ' + Math.round(r.top + r.height / 2);
  };
  window.chrome.webview.postMessage('qvtest rows ' + at(0) + ' ' + at(1));
  var name = document.getElementById('qv-identity').getBoundingClientRect();
  window.chrome.webview.postMessage('qvtest identity ' + Math.round(name.left + 20) + ' ' + Math.round(name.top + name.height / 2));
  document.getElementById('qv-identity').addEventListener('mousedown', function () {
    qv.ipc('drag_out', {indices: [0]});
    qv.ipc('drag_out', {indices: [1]});
  });
})();
JS
# Starts quarvel on ARCHIVE with the page script SCRIPT (its output in quarvel-NAME.out), waits
# for the page's line READY and gives the window the keyboard; sets quarvel_pid, win, WIN_X, WIN_Y.
#   start_on SCRIPT ARCHIVE NAME READY
start_on() {
  QV_TEST_PAGE_SCRIPT="$1" "$quarvel" "$2" >"$work/quarvel-$3.out" 2>&1 & pids+=($!)
  quarvel_pid=$!
  wait_for "$4"
  win=$(main_window)
  activate "$win"
  eval "$(xdotool getwindowgeometry --shell "$win" | sed 's/^/WIN_/')"
}
start_on "$work/page-rows.js" "$work/行拖动.zip" rows "qvtest rows "
read -r r1x r1y _ < <(grep -F "qvtest rows " "$log" | tail -1 | sed -E 's/.*qvtest rows //')
rx=$((WIN_X + r1x)) ry=$((WIN_Y + r1y))
drops=$(count '"dropped":true')
# Files the target received after the line count given.
received() { tail -n +$(($1 + 1)) "$work/dropped.txt"; }
seen=$(wc -l < "$work/dropped.txt")

# A row pressed and moved inside the list (a move inside the archive), then carried out of the
# window to the target and let go there: the target gets the row's file.
xdotool mousemove "$rx" "$ry"; sleep 0.3
xdotool mousedown 1
for step in $(seq 1 4); do xdotool mousemove "$rx" $((ry + 3 * step)); sleep 0.1; done
# Out of the window towards the target, then over the target once the drag has started.
edge_x=$((WIN_X + WIN_WIDTH + 10))
for step in $(seq 1 15); do
  xdotool mousemove $((rx + (edge_x - rx) * step / 15)) $((ry + (ty - ry) * step / 15)); sleep 0.05
done
wait_for '-> drag_out id='
sleep 1
for step in $(seq 1 10); do
  xdotool mousemove $((edge_x + (tx - edge_x) * step / 10)) "$ty"; sleep 0.05
done
sleep 0.5
xdotool mouseup 1
wait_for '"dropped":true' $((drops + 1))
for _ in $(seq 100); do [ -n "$(received "$seen")" ] && break; sleep 0.1; done
uri=$(received "$seen" | head -1)
path=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(urllib.parse.urlparse(sys.argv[1]).path))' "$uri")
[ "$(cat "$path" 2>/dev/null)" = first ] || fail "the row dragged out of the window delivered ${uri:-nothing}"

# Two drags that overlap: exactly one of them drops, and the target gets only its file.
seen=$(wc -l < "$work/dropped.txt")
read -r ix iy < <(grep -F "qvtest identity " "$log" | tail -1 | sed -E 's/.*qvtest identity //')
starts=$(count '-> drag_out id=')
answers=$(count '<- drag_out id=')
trues=$(count '"dropped":true')
xdotool mousemove $((WIN_X + ix)) $((WIN_Y + iy)); sleep 0.3
xdotool mousedown 1
wait_for '-> drag_out id=' $((starts + 2))
sleep 1.5
carry_to_target $((WIN_X + ix)) $((WIN_Y + iy))
wait_for '<- drag_out id=' $((answers + 2))
for _ in $(seq 50); do [ -n "$(received "$seen")" ] && break; sleep 0.1; done
[ "$(count '"dropped":true')" -eq $((trues + 1)) ] || fail "overlapping drags: $(( $(count '"dropped":true') - trues )) said they dropped"
[ "$(received "$seen" | wc -l)" -eq 1 ] || fail "overlapping drags: the target got $(received "$seen" | wc -l) files"
path=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(urllib.parse.urlparse(sys.argv[1]).path))' "$(received "$seen" | head -1)")
[ -s "$path" ] || fail "overlapping drags: the dropped file is missing"
kill "$quarvel_pid"
wait "$quarvel_pid" 2>/dev/null || true

# A folder row dragged out of a read-only archive, found by search and then in the flat view: the
# target gets every file under the folder.
python3 - "$work" <<'PY'
import io, sys, tarfile
with tarfile.open(f"{sys.argv[1]}/文件夹.tar", "w") as t:
    for name in ("Photos/", "Photos/2024/"):
        info = tarfile.TarInfo(name.rstrip("/"))
        info.type = tarfile.DIRTYPE
        t.addfile(info)
    for name in ("Photos/2024/c.txt", "Photos/2024/d.txt", "Photos/a.txt"):
        data = name.encode()
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
PY
cat >"$work/page-folders.js" <<'JS'
(function () {
  var q = function (s) { return document.querySelector(s); };
  var report = function (text) { window.chrome.webview.postMessage('qvtest ' + text); };
  var rows = function () { return Array.prototype.slice.call(document.querySelectorAll('#qv-list-body .qv-row')); };
  var rowNamed = function (name) {
    return rows().find(function (r) { return r.querySelector('.qv-name').textContent.replace(/\/$/, '') === name; });
  };
  var at = function (row) { var r = row.getBoundingClientRect(); return Math.round(r.left + 40) + ' ' + Math.round(r.top + r.height / 2); };
  var status = function () { return q('#qv-status-msg').textContent; };
  var until = function (cond, then) {
    (function poll() {
      var v = false;
      try { v = cond(); } catch (e) { v = false; }
      if (v) then(v); else setTimeout(poll, 50);
    })();
  };
  until(function () { return q('#qv-view-browse').classList.contains('active') && rowNamed('Photos'); }, function () {
    q('#qv-list').focus();
    report('folders ready');
    until(function () { return rows().length === 3 && rowNamed('Photos/2024'); }, function (row) {
      report('search row ' + at(row));
      until(function () { return status().indexOf('已拖出') >= 0; }, function () {
        q('#qv-search-clear').click();
        q('.qv-menu[data-menu="view"]').click();
        until(function () { return Array.prototype.find.call(document.querySelectorAll('.qv-ctx .qv-mi'), function (m) { return m.textContent.indexOf('平铺显示所有文件') >= 0; }); }, function (item) {
          item.click();
          until(function () { return rowNamed('Photos/2024/c.txt') && rowNamed('Photos'); }, function () { report('flat row ' + at(rowNamed('Photos'))); });
        });
      });
    });
  });
})();
JS
start_on "$work/page-folders.js" "$work/文件夹.tar" folders "qvtest folders ready"
xdotool key ctrl+f
xdotool type --delay 60 2024
# Presses the row at X Y of the window, carries the drag to the target and lets go there; prints
# the files under the item the target received (the folder they were extracted to), sorted.
drag_row_out() {
  local x=$((WIN_X + $1)) y=$((WIN_Y + $2)) seen starts drops uri path
  seen=$(wc -l < "$work/dropped.txt")
  starts=$(count '-> drag_out id=')
  drops=$(count '<- drag_out id=')
  xdotool mousemove "$x" "$y"; sleep 0.3
  xdotool mousedown 1
  xdotool mousemove $((x + 10)) $((y + 10))
  wait_for '-> drag_out id=' $((starts + 1))
  sleep 1
  carry_to_target "$x" "$y"
  wait_for '<- drag_out id=' $((drops + 1))
  for _ in $(seq 50); do [ -n "$(received "$seen")" ] && break; sleep 0.1; done
  uri=$(received "$seen" | head -1)
  [ -n "$uri" ] || return 0
  path=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(urllib.parse.urlparse(sys.argv[1]).path))' "$uri")
  (cd "$path" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
}
wait_for "qvtest search row "
read -r fx fy < <(grep -aF "qvtest search row " "$log" | tail -1 | sed -E 's/.*qvtest search row //')
got=$(drag_row_out "$fx" "$fy")
[ "$got" = "Photos/2024/c.txt Photos/2024/d.txt " ] || fail "the folder row found by search delivered: ${got:-nothing}"
wait_for "qvtest flat row "
read -r fx fy < <(grep -aF "qvtest flat row " "$log" | tail -1 | sed -E 's/.*qvtest flat row //')
got=$(drag_row_out "$fx" "$fy")
[ "$got" = "Photos/2024/c.txt Photos/2024/d.txt Photos/a.txt " ] || fail "the folder row of the flat view delivered: ${got:-nothing}"
kill "$quarvel_pid"
echo "drag-out test passed"
