#!/usr/bin/env bash
# Commands act on what the user chose, in the real window under Xvfb with real keys and mouse
# (xdotool), judged by what a save leaves in the archive (python zipfile) and what extraction
# writes on disk. One window opens an archive for each flow in turn:
#   a: the context-menu key (Menu, Shift+F10) with the pointer over another row opens the menu of
#      the selection, at its row, scrolled into view, and its delete stages that row alone;
#   b, c, d: a range after a re-sort (Shift+click), a collapse (Shift+click) and an expansion
#      (Shift+Down) runs from the row last clicked;
#   e: rows hidden by collapsing their folder stay selected, and extraction, a drag-move and delete
#      all take them;
#   f: a folder row in search results and in the flat view extracts everything under it;
#   g: batch rename over a folder and a file in it saves what its preview showed;
#   h: a file renamed, then its folder: both names reach the archive.
# A page script reports each step's outcome and where the next click goes ("qvtest step a1 ...").
#   selection_window_test.sh QUARVEL
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
[ "${1:-}" = --inside ] || run_under_xvfb "selection window test" "openbox xdotool xprop python3 import convert identify" "$@"

window_env "$3"
copy_quarvel "$2"

python3 - "$work" <<'PY'
import sys, zipfile
work = sys.argv[1]
files = lambda n: [("f%03d.txt" % k, "file %d\n" % k) for k in range(n)]
folder = [("dir/inner.txt", "inner\n"), ("dir/more.txt", "more\n")]
photos = [("Photos/", ""), ("Photos/a.txt", "a\n"), ("Photos/2024/c.txt", "c\n")]
archives = {
    "a": files(40),
    "b": files(12),
    "c": folder + files(8),
    "d": folder + files(8),
    "e": folder + [("Photos/a.txt", "a\n")] + files(4),
    "f": [("Photos/", ""), ("Photos/2024/", ""), ("Photos/2024/c.txt", "c\n"), ("Photos/2024/d.txt", "d\n"),
          ("Photos/a.txt", "a\n"), ("other.txt", "o\n")],
    "g": photos + [("b.txt", "b\n")],
    "h": photos + [("b.txt", "b\n")],
}
for name, members in archives.items():
    with zipfile.ZipFile(f"{work}/sel-{name}.zip", "w") as z:
        for member, text in members:
            z.writestr(member, text)
PY

# The flows run in this order in one window, which starts on the first one's archive.
flows="a b c d e f g h"
cat >"$work/selection.js" <<JS
window.__work = $(python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$work");
window.__flows = '$flows';
JS
cat "$(dirname "${BASH_SOURCE[0]}")/window_page_helpers.js" >>"$work/selection.js"
cat >>"$work/selection.js" <<'JS'
(function () {
  'use strict';
  var t = window.qvTest;
  var q = t.q, report = t.report, shown = t.shown, rows = t.rows;
  // A row's name as shown, without a folder entry's trailing "/" and the marks that isolate names.
  var nameOf = function (row) { return row.querySelector('.qv-name').textContent.replace(/[\u2066-\u2069]/g, '').replace(/\/$/, ''); };
  var rowNamed = function (name) { return rows().find(function (r) { return nameOf(r) === name; }); };
  var selected = function () {
    return rows().filter(function (r) { return r.classList.contains('selected'); }).map(nameOf).sort().join('|');
  };
  var status = function () { return q('#qv-status-msg').textContent; };
  var menu = function () { return q('.qv-ctx'); };
  var menuItem = function (label) {
    return Array.prototype.find.call(document.querySelectorAll('.qv-ctx .qv-mi'), function (m) { return m.textContent.indexOf(label) >= 0; });
  };
  var confirmShown = function () { return shown('#qv-dlg-confirm'); };
  // The archive is open and its view has stood still for a moment: a click while the list is
  // still being drawn can land on a row that goes away.
  var openSince = { name: '', at: 0 };
  var browsing = function (name) {
    var ready = q('#qv-view-browse').classList.contains('active') && q('#qv-id-name').textContent === 'sel-' + name + '.zip' &&
      rows().length > 0 && !shown('#qv-dlg-progress');
    if (!ready) { openSince.name = ''; return false; }
    if (openSince.name !== name) openSince = { name: name, at: Date.now() };
    return Date.now() - openSince.at > 500;
  };
  // Whether the row lies wholly in the list's visible part, below the column header.
  var inView = function (row) {
    var list = q('#qv-list').getBoundingClientRect();
    var head = q('#qv-colhead').getBoundingClientRect();
    var r = row.getBoundingClientRect();
    return r.top >= head.bottom - 1 && r.bottom <= list.top + q('#qv-list').clientHeight + 1;
  };
  // A point on the window for xdotool: an element's centre, or a row's name 40 px in.
  var point = function (el, dx) {
    var r = el.getBoundingClientRect();
    return Math.round(r.left + (dx === undefined ? r.width / 2 : dx)) + ',' + Math.round(r.top + r.height / 2);
  };
  var rowAt = function (name) {
    var row = rowNamed(name);
    if (!row || !inView(row)) throw new Error('row not in view: ' + name);
    return point(row, 40);
  };
  var toggleAt = function (name) { return point(rowNamed(name).querySelector('.qv-toggle')); };
  // Whether the open menu stands at the row: it touches the row's band.
  var menuAt = function (name) {
    var row = rowNamed(name);
    if (!row || !menu()) return 0;
    var r = row.getBoundingClientRect();
    var m = menu().getBoundingClientRect();
    return m.top <= r.bottom + 4 && m.bottom >= r.top - 4 ? 1 : 0;
  };
  var flipTheme = function () { q('#qv-btn-theme').click(); };
  var header = function () { return q('#qv-colhead [data-sort="name"]'); };
  var sortMark = function () { return header().querySelector('.qv-sort-label').textContent; };
  // A drop on the home view opens the archive (on the browse view it would add it).
  var open = function (name) {
    q('#qv-btn-home').click();
    (function drop() {
      if (!q('#qv-view-home').classList.contains('active')) { setTimeout(drop, 50); return; }
      qv._dropped([window.__work + '/sel-' + name + '.zip']);
    })();
  };
  var saved = function () { return status().indexOf('已保存') === 0; };
  var confirmStep = [confirmShown, function () {
    return 'ok=' + point(q('#qv-confirm-ok')) + ' body=' + q('#qv-confirm-body').textContent.replace(/\s+/g, '');
  }];
  var renaming = function (name) {
    return function () { return shown('#qv-dlg-rename') && document.activeElement === q('#qv-rename-input') && q('#qv-rename-input').value === name; };
  };
  var viewMenuItem = function (label) {
    q('.qv-menu[data-menu="view"]').click();
    setTimeout(function () { menuItem(label).click(); }, 100);
  };

  var gone = function () { return !confirmShown(); };
  var confirmStep = [confirmShown, function () {
    return 'ok=' + point(q('#qv-confirm-ok')) + ' body=' + q('#qv-confirm-body').textContent.replace(/\s+/g, '');
  }];
  var extractStep = [function () { return shown('#qv-dlg-extract') && document.activeElement === q('#qv-ex-dest'); },
    function () { return 'summary=' + q('#qv-ex-summary').textContent.replace(/\s+/g, ''); }];
  var extracted = function (dest) { return function () { return status().indexOf('解压完成') >= 0 && status().indexOf(dest) > 0; }; };
  var renaming = function (name) {
    return function () { return shown('#qv-dlg-rename') && document.activeElement === q('#qv-rename-input') && q('#qv-rename-input').value === name; };
  };
  var viewMenuItem = function (label) {
    q('.qv-menu[data-menu="view"]').click();
    setTimeout(function () { menuItem(label).click(); }, 100);
  };
  var is = function (names) { return function () { return selected() === names; }; };

  // Each flow's steps: [the outcome of the input sent after the previous step, what this step
  // reports]. A flow after the first opens its archive first.
  var FLOWS = {};
  FLOWS.a = [
    [function () { return browsing('a') && rows().length >= 20; }, function () { return 'row=' + rowAt('f000.txt'); }],
    [is('f000.txt'), function () { return 'other=' + rowAt('f005.txt'); }],
    [menu, function () { return 'sel=' + selected() + ' at=' + menuAt('f000.txt') + ' del=' + point(menuItem('删除选中项')); }],
    confirmStep,
    [gone, function () { return 'row=' + rowAt('f002.txt'); }],
    [is('f002.txt'), function () { return 'other=' + rowAt('f008.txt'); }],
    [menu, function () { return 'sel=' + selected() + ' at=' + menuAt('f002.txt') + ' del=' + point(menuItem('删除选中项')); }],
    confirmStep,
    [gone, function () { return 'r1=' + rowAt('f004.txt') + ' r2=' + rowAt('f006.txt') + ' r3=' + rowAt('f009.txt'); }],
    [is('f004.txt|f006.txt|f009.txt'), function () { return 'other=' + rowAt('f001.txt'); }],
    [menu, function () { return 'sel=' + selected() + ' three=' + (menuItem('解压选中 3 项到…') ? 1 : 0); }],
    [function () { return !menu(); }, function () { return 'row=' + rowAt('f010.txt'); }],
    [is('f010.txt'), function () { return 'other=' + rowAt('f012.txt'); }],
    // Scrolled away from the selected row; the menu comes in the dark theme.
    [function () { return is('f010.txt')() && (!rowNamed('f010.txt') || !inView(rowNamed('f010.txt'))); },
     function () { flipTheme(); return 'scrolled'; }],
    [menu, function () { return 'sel=' + selected() + ' inview=' + (inView(rowNamed('f010.txt')) ? 1 : 0) + ' at=' + menuAt('f010.txt'); }],
    [function () { return !menu(); }, function () { flipTheme(); return 'closed'; }],
    [saved, function () { return 'saved'; }]
  ];
  // b: f001 clicked, sorted by name descending, Shift+click f004.
  FLOWS.b = [
    [function () { return browsing('b'); }, function () { return 'row=' + rowAt('f001.txt'); }],
    [is('f001.txt'), function () { return 'head=' + point(header()); }],
    [function () { return sortMark().indexOf('▼') > 0; }, function () { return 'row=' + rowAt('f004.txt'); }],
    [function () { return selected() !== 'f001.txt'; }, function () { return 'range'; }],
    confirmStep,
    [gone, function () { return 'head=' + point(header()); }],
    [function () { return sortMark().indexOf('▲') > 0; }, function () { return 'ascending'; }],
    [saved, function () { return 'saved'; }]
  ];
  // c: dir expanded, f001 clicked, dir collapsed, Shift+click f003.
  FLOWS.c = [
    [function () { return browsing('c'); }, function () { return 'toggle=' + toggleAt('dir'); }],
    [function () { return rowNamed('inner.txt'); }, function () { return 'row=' + rowAt('f001.txt'); }],
    [is('f001.txt'), function () { return 'toggle=' + toggleAt('dir'); }],
    [function () { return !rowNamed('inner.txt'); }, function () { return 'row=' + rowAt('f003.txt'); }],
    [function () { return selected() !== 'f001.txt'; }, function () { return 'range'; }],
    confirmStep,
    [gone, function () { return 'removed'; }],
    [saved, function () { return 'saved'; }]
  ];
  // d: f003 clicked, dir expanded, Shift+Down twice.
  FLOWS.d = [
    [function () { return browsing('d'); }, function () { return 'row=' + rowAt('f003.txt'); }],
    [is('f003.txt'), function () { return 'toggle=' + toggleAt('dir'); }],
    [function () { return rowNamed('inner.txt'); }, function () { return 'expanded'; }],
    confirmStep,
    [gone, function () { return 'removed'; }],
    [saved, function () { return 'saved'; }]
  ];
  // e: f000 and dir/inner.txt selected, dir collapsed: extraction, a drag-move, then delete.
  FLOWS.e = [
    [function () { return browsing('e'); }, function () { return 'toggle=' + toggleAt('dir'); }],
    [function () { return rowNamed('inner.txt'); }, function () { return 'row=' + rowAt('f000.txt') + ' inner=' + rowAt('inner.txt'); }],
    [is('f000.txt|inner.txt'), function () { return 'toggle=' + toggleAt('dir'); }],
    [function () { return !rowNamed('inner.txt'); },
     function () { return 'extract=' + point(q('#qv-cmd-extract')) + ' status=' + q('#qv-status-sel').textContent.replace(/\s+/g, ''); }],
    extractStep,
    [extracted('out-e'), function () { return 'row=' + rowAt('f000.txt') + ' folder=' + rowAt('Photos'); }],
    [function () { return status().indexOf('已移动') === 0; }, function () { return 'toggle=' + toggleAt('dir') + ' moved=' + status().replace(/\s+/g, ''); }],
    [function () { return rowNamed('more.txt'); }, function () { return 'row=' + rowAt('f001.txt') + ' more=' + rowAt('more.txt'); }],
    [is('f001.txt|more.txt'), function () { return 'toggle=' + toggleAt('dir'); }],
    [function () { return !rowNamed('more.txt'); }, function () { q('#qv-list').focus(); return 'collapsed'; }],
    confirmStep,
    [gone, function () { return 'removed'; }],
    [saved, function () { return 'saved'; }]
  ];
  // f: the folder row Photos/2024 found by search, then Photos in the flat view, extracted; then
  // the tree again.
  FLOWS.f = [
    [function () { return browsing('f'); }, function () { q('#qv-list').focus(); return 'opened'; }],
    [function () { return rows().length === 3 && status().indexOf('筛选中') >= 0; }, function () { return 'row=' + rowAt('Photos/2024'); }],
    [is('Photos/2024'), function () { return 'extract=' + point(q('#qv-cmd-extract')); }],
    extractStep,
    [extracted('out-f1'), function () {
      q('#qv-search-clear').click();
      viewMenuItem('平铺显示所有文件');
      return 'flat';
    }],
    [function () { return rowNamed('Photos/2024/c.txt') && !q('#qv-list-body .qv-toggle'); }, function () { return 'row=' + rowAt('Photos'); }],
    [is('Photos'), function () { return 'extract=' + point(q('#qv-cmd-extract')); }],
    extractStep,
    [extracted('out-f2'), function () { viewMenuItem('平铺显示所有文件'); return 'tree'; }],
    [function () { return q('#qv-list-body .qv-toggle'); }, function () { return 'tree'; }]
  ];
  // g: Photos and Photos/a.txt, prefix X_.
  FLOWS.g = [
    [function () { return browsing('g'); }, function () { return 'toggle=' + toggleAt('Photos'); }],
    [function () { return rowNamed('a.txt'); }, function () { return 'row=' + rowAt('Photos') + ' file=' + rowAt('a.txt'); }],
    [is('Photos|a.txt'), function () { q('#qv-cmd-batch').click(); return 'batch'; }],
    [function () { return shown('#qv-dlg-batch'); }, function () { q('#qv-br-prefix').focus(); return 'prefix'; }],
    [function () { return q('#qv-br-count').textContent === '2 项将改变' && q('#qv-br-prefix').value === 'X_'; }, function () {
      var lines = Array.prototype.map.call(q('#qv-br-preview').children, function (l) { return l.textContent.replace(/[\s\u2066-\u2069]+/g, ''); });
      return 'apply=' + point(q('#qv-br-apply')) + ' preview=' + lines.join('|');
    }],
    [function () { return status().indexOf('已暂存') === 0; }, function () { return 'staged'; }],
    [saved, function () { return 'saved'; }]
  ];
  // h: Photos/a.txt renamed y.txt by F2, then Photos renamed Q.
  FLOWS.h = [
    [function () { return browsing('h'); }, function () { return 'toggle=' + toggleAt('Photos'); }],
    [function () { return rowNamed('a.txt'); }, function () { return 'row=' + rowAt('a.txt'); }],
    [is('a.txt'), function () { return 'file'; }],
    [renaming('a.txt'), function () { return 'renaming'; }],
    [function () { return !shown('#qv-dlg-rename') && rowNamed('y.txt'); }, function () { return 'row=' + rowAt('Photos'); }],
    [is('Photos'), function () { return 'folder'; }],
    [renaming('Photos'), function () { return 'renaming'; }],
    [function () { return !shown('#qv-dlg-rename') && rowNamed('Q'); }, function () { return 'renamed'; }],
    [saved, function () { return 'saved'; }]
  ];

  var steps = [];
  window.__flows.split(' ').forEach(function (name, n) {
    FLOWS[name].forEach(function (st, k) {
      steps.push({ label: name + (k + 1), ready: st[0], report: st[1], first: n > 0 && k === 0 ? name : null });
    });
  });
  var at = 0;
  (function next() {
    if (at >= steps.length) return;
    var st = steps[at];
    if (st.first) { open(st.first); st.first = null; }
    var ok = false;
    try { ok = st.ready(); } catch (e) { ok = false; }
    if (!ok) { setTimeout(next, 50); return; }
    var text;
    try { text = st.report(); } catch (e) { text = 'error ' + e.message; }
    at += 1;
    setTimeout(function () { report('step ' + st.label + ' ' + text); next(); }, 100);
  })();
})();
JS

start_wm
rm -f "$log"
QV_TEST_PAGE_SCRIPT="$work/selection.js" "$quarvel" "$work/sel-${flows%% *}.zip" >"$work/quarvel.out" 2>&1 & pids+=($!)
quarvel_pid=$!
win=$(main_window) || fail "no window"
# A taller window shows every row the flows click.
xdotool windowsize --sync "$win" 1100 760 || true
xdotool windowmove --sync "$win" 40 20 || true
activate "$win"
eval "$(xdotool getwindowgeometry --shell "$win" | sed 's/^/WIN_/')"
faults=()
on_fail() {
  echo "---- page"; grep -a "qvtest" "$log" | tail -8
  [ ${#faults[@]} -eq 0 ] || { echo "---- faults seen before"; printf '  %s\n' "${faults[@]}"; faults=(); }
}
# Waits for the page's step LABEL (a flow's letter and the step's number); its report is $line.
step() {
  wait_for "qvtest step $1 "
  line=$(grep -a "qvtest step $1 " "$log" | head -1)
  [[ $line != *" error "* ]] || fail "step $1: ${line#*qvtest }"
}
# The value of NAME=value in the step's report.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
# Moves the pointer to the point NAME of the step's report.
to() {
  local xy
  xy=$(field "$1")
  [ -n "$xy" ] || fail "no point $1 in: ${line#*qvtest }"
  xdotool mousemove $((WIN_X + ${xy%,*})) $((WIN_Y + ${xy#*,}))
  sleep 0.05
}
click() { to "$1"; xdotool click 1; }
# Clicks with a modifier held: shift or ctrl.
click_with() { to "$2"; xdotool keydown "$1" click 1 keyup "$1"; }
expect() { [ "$(field "$1")" = "$2" ] || faults+=("$3: $1=$(field "$1"), not $2"); }
# The same for the beginning of the value.
expect_start() { [[ $(field "$1") == "$2"* ]] || faults+=("$3: $1=$(field "$1"), not $2…"); }
# Names in the archive, sorted, one line; files() leaves out folder entries.
names() { python3 -c 'import sys, zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$1"; }
files() { python3 -c 'import sys, zipfile; print(" ".join(sorted(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/"))))' "$1"; }
# Files under the folder, sorted, one line.
files_under() { (cd "$1" 2>/dev/null && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'); }
expect_same() { [ "$2" = "$3" ] || faults+=("$1: $2, not $3"); }
# At step LABEL, saves with Ctrl+S; once saved, compares the archive's names (or files) with the
# expected ones.
#   saved_as LABEL names|files WHAT EXPECTED
saved_as() {
  local flow=${1%%[0-9]*} n=${1#[a-z]}
  step "$1"; xdotool key ctrl+s
  step "$flow$((n + 1))"
  expect_same "$3" "$("$2" "$work/sel-$flow.zip")" "$4"
}
# Drags from the point FROM to the point TO of the step's report with the left button.
drag() {
  local from to k
  from=$(field "$1") to=$(field "$2")
  local fx=$((WIN_X + ${from%,*})) fy=$((WIN_Y + ${from#*,})) tx=$((WIN_X + ${to%,*})) ty=$((WIN_Y + ${to#*,}))
  xdotool mousemove "$fx" "$fy"; sleep 0.15
  xdotool mousedown 1
  for k in 1 2 3 4 5 6 7 8; do
    xdotool mousemove $((fx + (tx - fx) * k / 8)) $((fy + (ty - fy) * k / 8)); sleep 0.05
  done
  sleep 0.2
  xdotool mouseup 1
}

# a: Menu on f000 with the pointer over f005; the menu's delete, confirmed.
flow_a() {
  step a1; click row
  step a2; to other; xdotool key Menu
  step a3; expect sel f000.txt "Menu"; expect at 1 "Menu: the menu at the row"
  settled_screenshot selection-row-menu-light "$win" light
  click del
  step a4; click ok
  # Shift+F10 on f002 with the pointer over f008.
  step a5; click row
  step a6; to other; xdotool key shift+F10
  step a7; expect sel f002.txt "Shift+F10"; expect at 1 "Shift+F10: the menu at the row"
  click del
  step a8; click ok
  # Three rows selected, the pointer over another: the menu extracts the three.
  step a9; click r1; click_with ctrl r2; click_with ctrl r3
  step a10; to other; xdotool key Menu
  step a11; expect three 1 "Menu on three selected rows"; expect sel "f004.txt|f006.txt|f009.txt" "Menu on three selected rows"
  xdotool key Escape
  # The selected row scrolled out of view comes back with the menu at it.
  step a12; click row
  step a13; to other; xdotool click --repeat 12 --delay 40 5
  step a14; xdotool key Menu
  step a15; expect sel f010.txt "Menu on a row out of view"; expect inview 1 "Menu on a row out of view: scrolled back"
  expect at 1 "Menu on a row out of view: the menu at the row"
  settled_screenshot selection-row-menu-dark "$win" dark
  xdotool key Escape
  saved_as a16 names "a: the saved archive" \
    "$(python3 -c 'print(" ".join("f%03d.txt" % k for k in range(40) if k not in (0, 2)))')"
}

# b: f001 clicked, sorted descending, Shift+click f004, Delete; sorted back.
flow_b() {
  step b1; click row
  step b2; click head
  step b3; click_with shift row
  step b4; xdotool key Delete
  step b5; expect_start body "将移除选中的4项" "b: the range after a re-sort"; click ok
  step b6; click head
  saved_as b7 names "b: the saved archive" "f000.txt f005.txt f006.txt f007.txt f008.txt f009.txt f010.txt f011.txt"
}

# c: dir expanded, f001 clicked, dir collapsed, Shift+click f003, Delete.
flow_c() {
  step c1; click toggle
  step c2; click row
  step c3; click toggle
  step c4; click_with shift row
  step c5; xdotool key Delete
  step c6; expect_start body "将移除选中的3项" "c: the range after a collapse"; click ok
  saved_as c7 names "c: the saved archive" "dir/inner.txt dir/more.txt f000.txt f004.txt f005.txt f006.txt f007.txt"
}

# d: f003 clicked, dir expanded, Shift+Down twice, Delete.
flow_d() {
  step d1; click row
  step d2; click toggle
  step d3; xdotool key --delay 120 shift+Down shift+Down Delete
  step d4; expect_start body "将移除选中的3项" "d: the range after an expansion"; click ok
  saved_as d5 names "d: the saved archive" "dir/inner.txt dir/more.txt f000.txt f001.txt f002.txt f006.txt f007.txt"
}

# e: f000 and dir/inner.txt selected, dir collapsed: extraction, a drag-move to Photos, then
# f001 and dir/more.txt the same way, deleted.
flow_e() {
  step e1; click toggle
  step e2; click row; click_with ctrl inner
  step e3; click toggle
  step e4; expect_start status "已选2个文件·" "e: the status line"; click extract
  step e5; expect_start summary "将解压2个文件" "e: the extraction dialog"
  xdotool key ctrl+a; xdotool type --delay 20 "$work/out-e"; xdotool key Return
  step e6
  expect_same "e: extracted" "$(files_under "$work/out-e")" "dir/inner.txt f000.txt"
  drag row folder
  step e7; expect moved "已移动2项（保存后生效）" "e: the drag-move"; click toggle
  step e8; click row; click_with ctrl more
  step e9; click toggle
  step e10; xdotool key Delete
  step e11; expect_start body "将移除选中的2项" "e: delete's confirmation"; click ok
  saved_as e12 names "e: the saved archive" "Photos/a.txt Photos/f000.txt Photos/inner.txt f002.txt f003.txt"
}

# f: the folder row Photos/2024 found by search, then Photos in the flat view, extracted.
flow_f() {
  step f1; xdotool key ctrl+f; xdotool type --delay 60 2024
  step f2; click row
  step f3; click extract
  step f4; xdotool key ctrl+a; xdotool type --delay 20 "$work/out-f1"; xdotool key Return
  step f5
  expect_same "f: the folder found by search, extracted" "$(files_under "$work/out-f1")" "Photos/2024/c.txt Photos/2024/d.txt"
  step f6; click row
  step f7; click extract
  step f8; xdotool key ctrl+a; xdotool type --delay 20 "$work/out-f2"; xdotool key Return
  step f9
  expect_same "f: the folder in the flat view, extracted" "$(files_under "$work/out-f2")" "Photos/2024/c.txt Photos/2024/d.txt Photos/a.txt"
  step f10
}

# g: Photos and Photos/a.txt, prefix X_: the preview, then the saved archive.
flow_g() {
  step g1; click toggle
  step g2; click row; click_with ctrl file
  step g3
  step g4; xdotool type --delay 60 X_
  step g5; expect preview "Photos→X_Photos|a.txt→X_a.txt" "g: the batch rename's preview"; click apply
  saved_as g6 files "g: the saved archive" "X_Photos/2024/c.txt X_Photos/X_a.txt b.txt"
}

# h: Photos/a.txt renamed y.txt by F2, then Photos renamed Q.
flow_h() {
  step h1; click toggle
  step h2; click row
  step h3; xdotool key F2
  step h4; xdotool key ctrl+a; xdotool type --delay 40 y.txt; xdotool key Return
  step h5; click row
  step h6; xdotool key F2
  step h7; xdotool key ctrl+a; xdotool type --delay 40 Q; xdotool key Return
  saved_as h8 files "h: a file renamed, then its folder" "Q/2024/c.txt Q/y.txt b.txt"
}

for flow in $flows; do "flow_$flow"; done
faults_seen=("${faults[@]}")
faults=()
[ ${#faults_seen[@]} -eq 0 ] || fail "$(printf '\n  %s' "${faults_seen[@]}")"
kill "$quarvel_pid"
wait_ended
echo "selection window test passed"
