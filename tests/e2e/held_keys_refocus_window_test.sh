#!/usr/bin/env bash
# A key held while the window loses the focus and gets it back, in the real window under Xvfb
# with the X server's key repeat (xdotool keydown, a pause, keyup): Enter on a file while another
# window is activated and then this one again; Enter on the focused 「添加」 button, Ctrl+O in the
# list and Enter on 「浏览…」 of the extraction dialog, whose file choosers take the focus, this
# window activated again while the key is still down. One press acts once: one launch, one
# chooser, at two repeat rates (xset r rate). Alt held meanwhile and let go here is not Alt alone
# (the menu bar keeps away). A key released in another window and pressed again here acts again.
# The page script counts the repeats the page saw after the focus came back, so that a run where
# none came cannot pass.
#   held_keys_refocus_window_test.sh QUARVEL
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
[ "${1:-}" = --inside ] || run_under_xvfb "held keys refocus window test" "openbox xdotool xprop xmessage xset python3" "$@"

window_env "$3"
copy_quarvel "$2"

python3 - "$work" <<'PY'
import sys, zipfile
with zipfile.ZipFile(f"{sys.argv[1]}/keys.zip", "w") as z:
    z.writestr("doc.pdf", "%PDF-1.4\n")
    z.writestr("a.txt", "alpha\n")
PY
default_program_recorder application/pdf
touch "$work/opened.log"

cat "$(dirname "${BASH_SOURCE[0]}")/window_page_helpers.js" >"$work/focus.js"
cat >>"$work/focus.js" <<'JS'
(function () {
  'use strict';
  var t = window.qvTest;
  var q = t.q, report = t.report, shown = t.shown, rows = t.rows, rowNamed = t.rowNamed, focusedOn = t.focusedOn;
  var select = t.select, closeDialogs = t.closeDialogs, until = t.until;
  var browsing = function () { return q('#qv-view-browse').classList.contains('active') && rows().length >= 2 && !shown('#qv-dlg-progress'); };
  // The repeats of the held key that reached the page after the focus came back.
  var seen = null;
  window.addEventListener('blur', function (ev) { if (seen && ev.target === window) seen.away = true; });
  window.addEventListener('focus', function (ev) { if (seen && ev.target === window && seen.away) seen.back = true; });
  window.addEventListener('keydown', function (ev) {
    if (seen && seen.back && ev.code === seen.code) seen.repeatsBack++;
  }, true);
  // [what it is, the setting, the focus it needs, the key held (xdotool), its code, where the focus
  // goes while the key is down (other: another client; chooser: the chooser the press opens;
  // released: another client, where the key is let go, then pressed again here), what is counted]
  var ROWS = [
    ['Enter on a file, another window activated meanwhile', function () { closeDialogs(); select('doc.pdf'); },
     function () { return focusedOn('#qv-list') && q('#qv-list-body .qv-row.selected'); }, 'Return', 'Enter', 'other', 'launches=1 open_external=1'],
    ['Enter on the focused 添加 button', function () { closeDialogs(); q('#qv-cmd-add').focus(); },
     function () { return focusedOn('#qv-cmd-add'); }, 'Return', 'Enter', 'chooser', 'pick_files=1 choosers=1'],
    ['Ctrl+O in the list', function () { closeDialogs(); select('a.txt'); },
     function () { return focusedOn('#qv-list'); }, 'ctrl+o', 'KeyO', 'chooser', 'pick_open=1 choosers=1'],
    ['Alt alone in the list, another window activated meanwhile', function () { closeDialogs(); select('a.txt'); },
     function () { return focusedOn('#qv-list'); }, 'Alt_L', 'AltLeft', 'other', 'menubar=0'],
    ['Enter on a file, released in another window and pressed again here', function () { closeDialogs(); select('doc.pdf'); },
     function () { return focusedOn('#qv-list') && q('#qv-list-body .qv-row.selected'); }, 'Return', 'Enter', 'released', 'launches=2 open_external=2'],
    ['Enter on 浏览… of the extraction dialog', function () { closeDialogs(); select('a.txt'); q('#qv-cmd-extract').click(); setTimeout(function () { q('#qv-ex-browse').focus(); }, 300); },
     function () { return focusedOn('#qv-ex-browse'); }, 'Return', 'Enter', 'chooser', 'pick_dir=1 choosers=1']
  ];
  var round = 0;
  // Pause: the previous row is over, the next one is set up.
  window.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Pause') return;
    ev.stopImmediatePropagation();
    next();
  }, true);
  var next = function () {
    if (seen) {
      report('row ' + seen.n + ' done back=' + (seen.back ? 1 : 0) + ' repeats_back=' + seen.repeatsBack +
        ' menubar=' + (q('#qv-menubar').contains(document.activeElement) ? 1 : 0));
    }
    var at = round % ROWS.length;
    round++;
    var row = ROWS[at];
    until(browsing, function () {
      row[1]();
      until(row[2], function () {
        setTimeout(function () {
          seen = { n: round, code: row[4], away: false, back: false, repeatsBack: 0 };
          report('row ' + round + ' ready hold=' + row[3] + ' away=' + row[5] + ' want=' + row[6] + ' what=' + row[0]);
        }, 200);
      });
    });
  };
  until(browsing, function () { report('page ready'); });
})();
JS

start_wm
rm -f "$log"
QV_TEST_PAGE_SCRIPT="$work/focus.js" "$quarvel" "$work/keys.zip" >"$work/quarvel.out" 2>&1 & pids+=($!)
quarvel_pid=$!
win=$(main_window) || fail "no window"
activate "$win"
xmessage -geometry 320x80+700+500 -title qv-elsewhere "elsewhere" >/dev/null 2>&1 & pids+=($!)
other=$(find_window '^qv-elsewhere$' 30) || fail "no other window"
activate "$win"
wait_for "qvtest page ready"

on_fail() { echo "---- opened"; cat "$work/opened.log"; echo "---- page"; grep -a "qvtest" "$log" | tail -20; }

# Closes every chooser with Escape until none shows.
close_choosers() {
  local w
  for _ in $(seq 50); do
    w=$(dialog_windows)
    w=${w%%$'\n'*}
    [ -n "$w" ] || return 0
    activate "$w"; xdotool key Escape; sleep 0.3
  done
  fail "a chooser did not close"
}

# Pause, a key the page has no use for, tells the page script that a row is over (its choosers
# closed) and sets the next one up.
faults=()
n=0
activate "$win"
xdotool key Pause
# The last three rows (Alt, a release elsewhere, a third chooser) run at the first rate only.
for rate in "200 30/6" "500 12/3"; do
  rows=${rate#*/}
  rate=${rate%/*}
  xset r rate $rate
  for _ in $(seq "$rows"); do
    n=$((n + 1))
    wait_for "qvtest row $n ready "
    line=$(grep -a "qvtest row $n ready " "$log" | head -1)
    what=${line#* what=}
    hold=$(sed 's/.* hold=\([^ ]*\) .*/\1/' <<<"$line")
    away=$(sed 's/.* away=\([^ ]*\) .*/\1/' <<<"$line")
    want=$(sed 's/.* want=\(.*\) what=.*/\1/' <<<"$line")
    before=$(launched)
    xdotool keydown "$hold"
    # The focus goes to another window (the other client, or the chooser the press opened) and
    # comes back while the key is down.
    sleep 0.4
    if [ "$away" = released ]; then
      activate "$other"
      sleep 0.3
      xdotool keyup "$hold"
      sleep 0.3
      activate "$win"
      sleep 0.3
      xdotool keydown "$hold"
    elif [ "$away" = other ]; then
      activate "$other"
    else
      # A loaded machine takes seconds to show the first chooser.
      for _ in $(seq 300); do [ -n "$(dialog_windows)" ] && break; sleep 0.1; done
      [ -n "$(dialog_windows)" ] || fail "$what at rate $rate: no chooser showed"
    fi
    sleep 0.3
    activate "$win"
    sleep 0.6
    xdotool keyup "$hold"
    sleep 0.5
    opened=$(dialog_windows | wc -l)
    close_choosers
    activate "$win"
    xdotool key Pause
    wait_for "qvtest row $n done "
    done_line=$(grep -a "qvtest row $n done " "$log" | head -1)
    sent=$(sent_between "qvtest row $n ready " "qvtest row $n done " | tr '\n' ' ')
    counted=""
    repeats=$(sed 's/.* repeats_back=\([0-9]*\).*/\1/' <<<"$done_line")
    [[ $done_line == *" back=1 "* ]] || fail "$what at rate $rate: the focus did not come back ($done_line)"
    # A modifier does not repeat.
    [ "$hold" = Alt_L ] || [ "$repeats" -ge 1 ] ||
      fail "$what at rate $rate: the key did not repeat in the page after the focus came back ($done_line)"
    for pair in $want; do
      name=${pair%=*}
      expected=${pair#*=}
      case $name in
        launches) got=$(launches_since "$before" "$expected") ;;
        choosers) got=$opened ;;
        menubar) got=$(sed 's/.* menubar=\([0-9]*\).*/\1/' <<<"$done_line") ;;
        *) got=$({ grep -ow "$name" <<<"$sent" || true; } | wc -l) ;;
      esac
      [ "$got" -eq "$expected" ] || faults+=("$what at rate $rate: $got $name, not $expected")
      counted+=" $name=$got"
    done
    echo "rate $rate, held $hold ($what): wanted $want; counted$counted ($done_line; sent: $sent)"
  done
done
[ ${#faults[@]} -eq 0 ] || fail "$(printf '\n  %s' "${faults[@]}")"
kill "$quarvel_pid"
wait_ended
echo "held keys refocus window test passed"
