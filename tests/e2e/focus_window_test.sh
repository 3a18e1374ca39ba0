#!/usr/bin/env bash
# Focus rings of the dialogs by keys in the real window under Xvfb, light and dark: a batch started
# with a mouse click from the start-up question waits at a password dialog, the window is closed
# through the window manager, and Tab moves through the buttons of the question asked then; each
# focused button shows its ring. A page script reports the focus state into the bridge log
# ("qvtest ..." lines); the clicks and keys come from xdotool.
#   focus_window_test.sh QUARVEL
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
[ "${1:-}" = --inside ] || run_under_xvfb "focus window test" "openbox xdotool wmctrl xprop python3 zip import convert identify" "$@"

window_env "$3"
copy_quarvel "$2"

python3 - "$work" <<'PY'
import sys, zipfile
with zipfile.ZipFile(f"{sys.argv[1]}/plain.zip", "w") as z:
    z.writestr("p.txt", "plain")
PY
mkdir -p "$work/locked"
printf one >"$work/locked/one.txt"
printf two >"$work/locked/two.txt"
(cd "$work/locked" && zip -q -P secret "$work/locked.zip" one.txt two.txt)

start_wm

# One run of the program in a theme: the question asked when leaving during the batch, its
# buttons reached by Tab.
run_in_theme() {
  local theme=$1 x y
  rm -f "$log"
  cat >"$work/focus.js" <<JS
(function () {
  'use strict';
  var q = function (s) { return document.querySelector(s); };
  var report = function (text) { window.chrome.webview.postMessage('qvtest ' + text); };
  (function theme() {
    if (!(window.qv && qv.booted)) return setTimeout(theme, 50);
    localStorage.setItem('qv_theme', '$theme');
    qv.booted();
  })();
  var state = function () {
    var a = document.activeElement;
    var style = a ? getComputedStyle(a) : null;
    var confirm = q('#qv-dlg-confirm');
    return 'focus=' + (a && a.id ? a.id : 'none') + ' ring=' + (a && a.matches(':focus-visible') ? 1 : 0) +
      ' outline=' + (style ? style.outlineStyle : 'none') + ' question=' + (confirm && !confirm.hidden ? q('#qv-confirm-title').textContent : '') +
      ' password=' + (q('#qv-dlg-password').hidden ? 0 : 1);
  };
  // The state and where the question's confirm button is, each reported when it changes.
  var last = '';
  var lastAt = '';
  setInterval(function () {
    var s = state();
    if (s !== last) { last = s; report('state ' + s); }
    var ok = q('#qv-confirm-ok');
    if (ok && ok.getClientRects().length) {
      var r = ok.getBoundingClientRect();
      var at = q('#qv-confirm-title').textContent + ' ' + Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2);
      if (at !== lastAt) { lastAt = at; report('at ' + at); }
    }
  }, 50);
})();
JS
  QV_TEST_PAGE_SCRIPT="$work/focus.js" "$quarvel" "$work/plain.zip" "$work/locked.zip" >"$work/quarvel.out" 2>&1 & pids+=($!)
  quarvel_pid=$!
  win=$(main_window) || fail "no window"
  activate "$win"
  # The start-up question; 批量解压 clicked with the mouse.
  wait_for "qvtest at 检测到 2 个压缩包 "
  read -r x y < <(grep -a "qvtest at 检测到 2 个压缩包 " "$log" | tail -1 | awk '{print $(NF-1), $NF}')
  eval "$(xdotool getwindowgeometry --shell "$win" | sed 's/^/WIN_/')"
  xdotool mousemove $((WIN_X + x)) $((WIN_Y + y)) click 1
  wait_for "password=1"
  # Closed through the window manager while the batch waits for the password.
  wmctrl -i -c "$win"
  # The question's first button has the focus before any key: a Tab sent sooner, while the
  # password field still held it, would land on that button instead of the next.
  wait_for "question=任务正在进行 password=0"
  wait_for_state "focus=qv-confirm-cancel .*question=任务正在进行"
  xdotool key Tab
  wait_for "focus=qv-confirm-alt ring=1 outline=solid question=任务正在进行"
  xdotool key Tab
  wait_for "focus=qv-confirm-ok ring=1 outline=solid question=任务正在进行"
  settled_screenshot "leaving-question-$theme" "$win" "$theme"
  xdotool key shift+Tab shift+Tab
  wait_for "focus=qv-confirm-cancel ring=1 outline=solid question=任务正在进行"
  kill "$quarvel_pid"
  wait "$quarvel_pid" 2>/dev/null || true
}

on_fail() { echo "---- page states"; grep -a "qvtest state" "$log" | tail -20; }
run_in_theme light
run_in_theme dark
echo "focus window test passed"
