#!/usr/bin/env bash
# Real keys in the browse view of the real window under Xvfb: Enter and Space press the focused
# toolbar, header or toast button, keys reach the list only when the focus is in it, F10 or a
# lone Alt reach the menu bar, and the Enter that confirms the rename dialog renames and opens
# nothing (judged by the commands in the bridge log and the saved archive, read by unzip). A page
# script moves the focus between steps and reports what the page shows into the bridge log
# ("qvtest ..." lines); the keys come from xdotool.
#   keys_window_test.sh QUARVEL
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
[ "${1:-}" = --inside ] || run_under_xvfb "keys window test" "openbox xdotool xprop python3 unzip import convert identify" "$@"

window_env "$3"
copy_quarvel "$2"

python3 - "$work" <<'PY'
import io, sys, tarfile
with tarfile.open(f"{sys.argv[1]}/按键.tar.gz", "w:gz") as t:
    for name, text in (("文件夹/三.txt", "三"), ("一.txt", "一一"), ("二.txt", "二")):
        data = text.encode()
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
PY

# Each step waits until the page shows the outcome of the previous keys, then sets the focus for
# the next ones and reports "qvtest step N". State lines tell what the page showed meanwhile.
cat >"$work/keys.js" <<'JS'
(function () {
  'use strict';
  var q = function (s) { return document.querySelector(s); };
  var report = function (text) { window.chrome.webview.postMessage('qvtest ' + text); };
  var selected = function () { return document.querySelectorAll('#qv-list-body .qv-row.selected').length; };
  var menuOf = function () { var m = q('.qv-menu.open, .qv-menu[aria-expanded="true"]'); return m ? m.dataset.menu : ''; };
  var focusName = function () {
    var a = document.activeElement;
    if (!a || a === document.body) return 'body';
    return a.id || (a.dataset && a.dataset.menu ? 'menu-' + a.dataset.menu : a.className);
  };
  var theme = function () { return document.documentElement.dataset.theme || document.documentElement.style.colorScheme; };
  var state = function () {
    return 'focus=' + focusName() + ' pane=' + (q('#qv-pane').hidden ? 0 : 1) + ' theme=' + theme() +
      ' selected=' + selected() + ' menu=' + menuOf() + ' menus=' + document.querySelectorAll('.qv-ctx').length +
      ' toasts=' + document.querySelectorAll('.qv-toast:not(.leaving)').length +
      ' sort=' + (q('#qv-colhead .qv-hcell.qv-c-size .qv-sort-label').textContent);
  };
  var last = '';
  setInterval(function () { var s = state(); if (s !== last) { last = s; report('state ' + s); } }, 50);
  var startTheme;
  // [the outcome of the keys sent after the previous step, the focus for the next keys]
  var steps = [
    [function () { return q('#qv-view-browse').classList.contains('active') && document.querySelectorAll('#qv-list-body .qv-row').length === 3; },
     function () { q('#qv-cmd-preview').focus(); }],
    // Enter on the toolbar's preview button opened the pane.
    [function () { return !q('#qv-pane').hidden; },
     function () { startTheme = theme(); q('#qv-btn-theme').focus(); }],
    // Space on the theme button switched the theme and left the pane open.
    [function () { return theme() !== startTheme && !q('#qv-pane').hidden; },
     function () { q('#qv-colhead .qv-c-size').focus(); }],
    // Enter on the size header sorted by size.
    [function () { return q('#qv-colhead .qv-c-size .qv-sort-label').textContent.indexOf('▲') > 0; },
     // A file dropped on a read-only archive brings an error toast, which stays until closed.
     function () { qv._dropped(['/nonexistent/拖入.txt']); q('.qv-toast .qv-toast-close').focus(); }],
    // Space on the toast's close button closed it, the focus went back to the header.
    [function () { return !q('.qv-toast') && focusName().indexOf('qv-c-size') >= 0 && !q('#qv-pane').hidden; },
     function () {}],
    // Down on the header selected no row; F10 reached the menu bar.
    [function () { return selected() === 0 && focusName() === 'menu-file'; }, function () {}],
    // Right to the help menu, Enter opened it.
    [function () { return menuOf() === 'help' && q('.qv-ctx'); }, function () {}],
    // Esc closed it and left the focus on its button; then the list takes the focus.
    [function () { return !q('.qv-ctx') && focusName() === 'menu-help'; }, function () { q('#qv-list').focus(); }],
    // Down in the list selected the first row; a lone Alt reached the menu bar.
    [function () { return selected() === 1 && focusName() === 'menu-file'; }, function () {}],
    // Alt again gave the focus back to the list, where Down moved to the next row.
    [function () { return focusName() === 'qv-list' && selected() === 1 && q('#qv-list-body .qv-row.selected .qv-name').textContent !== '文件夹'; },
     function () {}]
  ];
  var at = 0;
  (function next() {
    if (at >= steps.length) { report('keys done'); return; }
    var step = steps[at];
    var ok = false;
    try { ok = step[0](); } catch (e) { ok = false; }
    if (!ok) { setTimeout(next, 50); return; }
    step[1]();
    at += 1;
    setTimeout(function () { report('step ' + at); next(); }, 100);
  })();
})();
JS

# Starts quarvel on ARCHIVE with the page script SCRIPT and gives its window the keyboard.
#   start_window SCRIPT ARCHIVE
start_window() {
  rm -f "$log"
  QV_TEST_PAGE_SCRIPT="$1" "$quarvel" "$2" >"$work/quarvel.out" 2>&1 & pids+=($!)
  quarvel_pid=$!
  win=$(main_window) || fail "no window for $2"
  activate "$win"
}
# Waits until the page script reports its step N ("$steps N"), then sends the keys.
#   step N [KEY...]
step() {
  local n=$1
  shift
  wait_for "$steps $n"
  [ $# -eq 0 ] || xdotool key --delay 150 "$@"
}

start_wm
start_window "$work/keys.js" "$work/按键.tar.gz"
steps="qvtest step"
step 1 Return
wait_for "qvtest step 2"
settled_screenshot keys-pane-light "$win" light
step 2 space
step 3 Return
step 4 space
step 5 Down F10
step 6 Right Right Right Right Return
wait_for "qvtest step 7"
settled_screenshot keys-help-menu-dark "$win" dark
step 7 Escape
step 8 Down alt
step 9 alt Down
wait_for "qvtest keys done"
kill "$quarvel_pid"
wait_ended

# The rename dialog: Down, F2, a new name, Enter; then Up, F2, the name unchanged, Enter (light,
# then dark; the dialog's mask darkens the window, so the screenshots are not judged by brightness). Each Enter only renames: the row under it would otherwise be opened with its default
# program (the new name is not a text) or previewed.
python3 - "$work" <<'PY'
import sys, zipfile
with zipfile.ZipFile(f"{sys.argv[1]}/p.zip", "w") as z:
    z.writestr("a.txt", "alpha\n")
    z.writestr("b.pdf", "%PDF-1.4\n")
PY
cat >"$work/rename.js" <<'JS'
(function () {
  'use strict';
  var q = function (s) { return document.querySelector(s); };
  var report = function (text) { window.chrome.webview.postMessage('qvtest ' + text); };
  var input = function () { return q('#qv-rename-input'); };
  var dialogShown = function () { return !q('#qv-dlg-rename').hidden && document.activeElement === input(); };
  var selected = function () {
    var rows = document.querySelectorAll('#qv-list-body .qv-row.selected .qv-name');
    return rows.length === 1 ? rows[0].textContent : '';
  };
  var settled = function (name) { return q('#qv-dlg-rename').hidden && selected() === name && !q('#qv-modal-layer.open'); };
  var theme = function (name) { localStorage.setItem('qv_theme', name); qv.booted(); };
  var dark = function () { return document.documentElement.style.colorScheme === 'dark'; };
  var steps = [
    // The preview pane, which follows the selection, is closed; the first dialog is light.
    [function () { return q('#qv-view-browse').classList.contains('active') && document.querySelectorAll('#qv-list-body .qv-row').length === 2; },
     function () { if (!q('#qv-pane').hidden) q('#qv-pv-close').click(); theme('light'); q('#qv-list').focus(); }],
    [function () { return dialogShown() && input().value === 'a.txt' && !dark(); }, function () {}],
    [function () { return dialogShown() && input().value === 'run.exe'; }, function () {}],
    // Renamed; the second dialog is dark.
    [function () { return settled('run.exe'); }, function () { theme('dark'); q('#qv-list').focus(); }],
    [function () { return dialogShown() && input().value === 'b.pdf' && dark(); }, function () {}],
    [function () { return settled('b.pdf'); }, function () {}],
    [function () { return /^已保存/.test(q('#qv-status-msg').textContent); }, function () {}]
  ];
  var at = 0;
  (function next() {
    if (at >= steps.length) { report('rename done'); return; }
    var ok = false;
    try { ok = steps[at][0](); } catch (e) { ok = false; }
    if (!ok) { setTimeout(next, 50); return; }
    steps[at][1]();
    at += 1;
    setTimeout(function () { report('rename step ' + at); next(); }, 100);
  })();
})();
JS
start_window "$work/rename.js" "$work/p.zip"
steps="qvtest rename step"
step 1 Down F2
step 2 ctrl+a
xdotool type --delay 60 run.exe
step 3
settled_screenshot rename-dialog-light "$win"
xdotool key Return
step 4 Up F2
step 5
settled_screenshot rename-dialog-dark "$win"
xdotool key Return
step 6 ctrl+s
wait_for "qvtest rename done"
for cmd in open_external preview; do
  [ "$(count "-> $cmd id=")" -eq 0 ] || fail "Enter in the rename dialog also sent $cmd"
done
! compgen -G "$work/quarvel-$(id -u)/quarvel-open*" >/dev/null || fail "an entry was extracted to be opened"
names=$(unzip -Z1 "$work/p.zip" | sort | tr '\n' ' ')
[ "$names" = "b.pdf run.exe " ] || fail "the saved archive holds: $names"
kill "$quarvel_pid"
echo "keys window test passed"
