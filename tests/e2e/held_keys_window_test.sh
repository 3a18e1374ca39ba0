#!/usr/bin/env bash
# A held Enter in the real window under Xvfb, where the X server repeats the key while it is down
# (xdotool keydown, a pause, keyup): naming a new archive's output in place, naming a new folder in
# place, and the new-archive, extraction (toolbar and menu), conversion and password dialogs. The
# press is that field's or dialog's only effect: between the steps the bridge log shows exactly
# one task and no cancel, nothing is opened, and no Enter reaches the list or the page's keys
# (counted by the page script, which also counts the repeats the page saw, so that a run without
# repeats cannot pass). Each step's own press is a fresh one after the previous release.
#   held_keys_window_test.sh QUARVEL
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
# Repeats start early and come fast, so that they meet each task while it runs.
xvfb_server_args="-ardelay 200 -arinterval 30"
[ "${1:-}" = --inside ] || run_under_xvfb "held keys window test" "openbox xdotool xprop python3 zip" "$@"

window_env "$3"
copy_quarvel "$2"

# Sources of a new archive, an archive large enough that its extraction and conversion take a
# moment, and an encrypted one (zip -P: ZipCrypto).
python3 - "$work" <<'PY'
import os, random, sys, zipfile
work = sys.argv[1]
rng = random.Random(20260730)
with open(f"{work}/doc.pdf", "wb") as f: f.write(b"%PDF-1.4\n" + rng.randbytes(12 << 20))
with open(f"{work}/n.txt", "w") as f: f.write("note\n")
block = rng.randbytes(12 << 20)
with zipfile.ZipFile(f"{work}/big.zip", "w") as z:
    for k in range(4): z.writestr(f"part{k}.bin", block, zipfile.ZIP_STORED)
    z.writestr("b.pdf", "%PDF-1.4\n")
os.makedirs(f"{work}/enc")
for k in range(2):
    with open(f"{work}/enc/secret{k}.bin", "wb") as f: f.write(block)
PY
(cd "$work/enc" && zip -q -0 -P secret "$work/enc.zip" secret0.bin secret1.bin)
# A recorder stands in for the desktop's default programs: what it was given is what was opened.
default_program_recorder application/pdf text/plain inode/directory

cat >"$work/held.js" <<JS
window.__work = $(python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$work");
JS
cat >>"$work/held.js" <<'JS'
(function () {
  'use strict';
  var work = window.__work;
  var q = function (s) { return document.querySelector(s); };
  var report = function (text) { window.chrome.webview.postMessage('qvtest ' + text); };
  var shown = function (sel) { var el = q(sel); return !!el && !el.closest('[hidden]') && el.getClientRects().length > 0; };
  var rows = function () { return Array.prototype.slice.call(document.querySelectorAll('#qv-list-body .qv-row')); };
  var rowNamed = function (name) { return rows().find(function (r) { return r.querySelector('.qv-name, .qv-inline-rename').textContent === name; }); };
  var status = function () { return q('#qv-status-msg').textContent; };
  var idle = function () { return !shown('#qv-dlg-progress'); };
  // Every Enter the page sees, before any of its own listeners; those that reach the list or the
  // page's keys (listened to after the page's own).
  var seen;
  var reset = function () { seen = { downs: 0, repeats: 0, list: 0, page: 0, released: false, at: 0 }; };
  reset();
  window.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Enter') return;
    seen.downs++;
    if (ev.repeat) seen.repeats++;
  }, true);
  window.addEventListener('keyup', function (ev) { if (ev.key === 'Enter') { seen.released = true; seen.at = Date.now(); } }, true);
  document.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') seen.page++; });
  q('#qv-list').addEventListener('keydown', function (ev) { if (ev.key === 'Enter') seen.list++; });
  // The held key was let go a while ago, and no task runs.
  var after = function (cond) {
    return function () { return seen.released && Date.now() - seen.at > 600 && idle() && cond(); };
  };
  var select = function (name) {
    var row = rowNamed(name);
    row.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    row.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0 }));
    row.click();
  };
  var menuItem = function (label) {
    return Array.prototype.find.call(document.querySelectorAll('.qv-ctx .qv-mi'), function (m) { return m.textContent.indexOf(label) >= 0; });
  };
  var fill = function (sel, value) {
    var el = q(sel);
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.focus();
  };
  // An archive dropped on the home view is opened (dropped on the browse view it would be added).
  var openFromHome = function (path) {
    q('#qv-btn-home').click();
    (function drop() {
      if (!q('#qv-view-home').classList.contains('active')) { setTimeout(drop, 50); return; }
      qv._dropped([path]);
    })();
  };
  var focused = function (sel) { return document.activeElement === q(sel); };
  var browsingRows = function (n) { return q('#qv-view-browse').classList.contains('active') && rows().length === n && idle(); };
  // [the outcome of the previous keys, the setting for the next ones, the focus the keys need]
  var steps = [
    [function () { return q('#qv-view-home').classList.contains('active'); },
     function () { qv._dropped([work + '/doc.pdf', work + '/n.txt']); },
     function () { return browsingRows(2); }],
    // The issue's flow: doc.pdf is the focus row, the output is named from the identity row.
    [function () { return browsingRows(2); },
     function () {
       select('doc.pdf');
       q('#qv-identity').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 120 }));
       menuItem('设定输出文件名').click();
     },
     function () { return focused('#qv-id-name-edit'); }],
    // The new folder's name in place.
    [after(function () { return !q('#qv-id-name-edit') && q('#qv-id-name').textContent === 'mine.zip'; }),
     function () { q('#qv-cmd-mkdir').click(); },
     function () { return document.activeElement && document.activeElement.classList.contains('qv-inline-rename'); }],
    // The new-archive dialog, opened with Ctrl+S from the list.
    [after(function () { return !q('.qv-inline-rename') && !!rowNamed('fold'); }),
     function () { q('#qv-list').focus(); },
     function () { return focused('#qv-list'); }],
    // (Each dialog has put the focus on its first control before the test moves it.)
    [function () { return focused('#qv-new-format'); },
     function () { fill('#qv-new-out', work + '/made.zip'); },
     function () { return focused('#qv-new-out'); }],
    // The extraction dialog from the toolbar.
    [after(function () { return /^已打开/.test(status()) && !shown('#qv-dlg-new'); }),
     function () { openFromHome(work + '/big.zip'); },
     function () { return browsingRows(5); }],
    [function () { return browsingRows(5); },
     function () { select('b.pdf'); q('#qv-cmd-extract').click(); },
     function () { return focused('#qv-ex-dest'); }],
    [function () { return focused('#qv-ex-dest'); },
     function () { fill('#qv-ex-dest', work + '/x1'); },
     function () { return focused('#qv-ex-dest'); }],
    // The extraction dialog from the archive menu.
    [after(function () { return /^解压完成/.test(status()); }),
     function () { q('.qv-menu[data-menu="archive"]').click(); menuItem('解压到…').click(); },
     function () { return focused('#qv-ex-dest'); }],
    [function () { return focused('#qv-ex-dest'); },
     function () { fill('#qv-ex-dest', work + '/x2'); },
     function () { return focused('#qv-ex-dest'); }],
    // The conversion dialog.
    [after(function () { return /^解压完成/.test(status()) && status().indexOf('x2') >= 0; }),
     function () { q('.qv-menu[data-menu="archive"]').click(); menuItem('转换为其他格式').click(); },
     function () { return focused('#qv-cv-start'); }],
    [function () { return focused('#qv-cv-start'); },
     function () {
       q('#qv-cv-format').value = 'tar.zst';
       q('#qv-cv-format').dispatchEvent(new Event('change', { bubbles: true }));
       fill('#qv-cv-out', work + '/c.tar.zst');
     },
     function () { return focused('#qv-cv-out'); }],
    // The password dialog of an extraction.
    [after(function () { return /^转换完成/.test(status()); }),
     function () { openFromHome(work + '/enc.zip'); },
     function () { return browsingRows(2); }],
    [function () { return browsingRows(2); },
     function () { q('#qv-cmd-extract').click(); },
     function () { return focused('#qv-ex-dest'); }],
    [function () { return focused('#qv-ex-dest'); },
     function () { fill('#qv-ex-dest', work + '/x3'); q('#qv-ex-start').click(); },
     function () { return shown('#qv-dlg-password') && focused('#qv-pw-input'); }],
    [after(function () { return /^解压完成/.test(status()); }), function () {}, function () { return true; }]
  ];
  var at = 0;
  (function next() {
    if (at >= steps.length) { report('held done'); return; }
    var step = steps[at];
    var ok = false;
    try { ok = step[0](); } catch (e) { ok = false; }
    if (!ok) { setTimeout(next, 50); return; }
    var counts = 'downs=' + seen.downs + ' repeats=' + seen.repeats + ' list=' + seen.list + ' page=' + seen.page;
    step[1]();
    at += 1;
    (function ready() {
      var set = false;
      try { set = step[2](); } catch (e) { set = false; }
      if (!set) { setTimeout(ready, 50); return; }
      reset();
      setTimeout(function () { report('held step ' + at + ' ' + counts); next(); }, 150);
    })();
  })();
})();
JS

start_wm
rm -f "$log"
QV_TEST_PAGE_SCRIPT="$work/held.js" "$quarvel" >"$work/quarvel.out" 2>&1 & pids+=($!)
quarvel_pid=$!
win=$(main_window) || fail "no window"
activate "$win"

# The commands sent between step N and step N+1 (or the end of the log), one a line.
sent_after() { sent_between "qvtest held step $1 " "qvtest held step $(($1 + 1)) "; }
# Waits for step N; when it does not come, says what the keys after step N-1 sent.
wait_step() {
  for _ in $(seq 600); do
    grep -aq "qvtest held step $1 " "$log" && return 0
    sleep 0.1
  done
  fail "no step $1; after step $(($1 - 1)) the page sent: $(sent_after $(($1 - 1)) | tr '\n' ' ')"
}
# Waits for step N, then types TEXT (may be empty) and holds Enter for 1.5 s.
hold_enter_at() {
  wait_step "$1"
  [ -z "$2" ] || xdotool type --delay 60 "$2"
  xdotool keydown Return
  sleep 1.5
  xdotool keyup Return
}
# After the Enter held at step N (reported at step N+1): it repeated in the page, no Enter reached
# the list or the page's keys, nothing was opened, and the commands sent were exactly TASK once
# (none when TASK is empty) among the others a task sends, and no cancel.
check_hold() {
  local n=$1 task=$2 what=$3 counts repeats sent
  wait_step $((n + 1))
  counts=$(grep -a "qvtest held step $((n + 1)) " "$log" | head -1 | sed 's/.*held step [0-9]* //')
  repeats=$(sed -n 's/.*repeats=\([0-9]*\).*/\1/p' <<<"$counts")
  [ "${repeats:-0}" -ge 5 ] || fail "$what: the held Enter did not repeat in the page ($counts)"
  [[ $counts == *" list=0 page=0" ]] || fail "$what: an Enter reached the list or the page's keys ($counts)"
  [ ! -s "$work/opened.log" ] || fail "$what: files were opened: $(tr '\n' ' ' < "$work/opened.log")"
  sent=$(sent_after "$n" | tr '\n' ' ')
  if [ -z "$task" ]; then
    [ -z "$sent" ] || fail "$what: sent $sent"
  else
    [ "$(grep -ow "$task" <<<"$sent" | wc -l)" -eq 1 ] || fail "$what: not one $task but: $sent"
  fi
  for cmd in cancel open_path open_external preview; do
    ! grep -qw "$cmd" <<<"$sent" || fail "$what: $cmd was sent: $sent"
  done
}

hold_enter_at 2 mine
check_hold 2 "" "naming the output in place"
hold_enter_at 3 fold
check_hold 3 "" "naming a new folder in place"
xdotool key ctrl+s
hold_enter_at 5 ""
check_hold 5 create "the new-archive dialog"
hold_enter_at 8 ""
check_hold 8 extract "the extraction dialog from the toolbar"
hold_enter_at 10 ""
check_hold 10 extract "the extraction dialog from the menu"
hold_enter_at 12 ""
check_hold 12 convert "the conversion dialog"
hold_enter_at 15 secret
check_hold 15 extract "the password dialog"
wait_for "qvtest held done"
kill "$quarvel_pid"
wait_ended
echo "held keys window test passed"
