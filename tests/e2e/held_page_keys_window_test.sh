#!/usr/bin/env bash
# Keys held outside dialogs in the real window under Xvfb, where the X server repeats a key while
# it is down (xdotool keydown, a pause, keyup): each row of the table below holds one key for 1.5 s
# on one target and counts what the hold did (programs launched by a recording default program,
# toasts, theme flips, preview toggles, what Esc cleared, commands in the bridge log). A held key
# acts once: its repeats open, launch, save, toggle or say nothing again. The page script counts
# the repeats the page saw, so that a run without repeats cannot pass. Then a key released in
# another window: the next press of it in this window is a press of its own and acts.
#   held_page_keys_window_test.sh QUARVEL
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
# Repeats start early and come fast, as on a desktop set to a quick repeat.
xvfb_server_args="-ardelay 200 -arinterval 30"
[ "${1:-}" = --inside ] || run_under_xvfb "held page keys window test" "openbox xdotool xprop xmessage python3 import convert identify" "$@"

window_env "$3"
copy_quarvel "$2"

# A PDF (opened with the default program), a text (previewed in the pane) and a folder that has
# no entry of its own (it cannot be renamed).
python3 - "$work" <<'PY'
import sys, zipfile
with zipfile.ZipFile(f"{sys.argv[1]}/keys.zip", "w") as z:
    z.writestr("doc.pdf", "%PDF-1.4\n")
    z.writestr("a.txt", "alpha\n")
    z.writestr("folder/x.txt", "x\n")
PY
default_program_recorder application/pdf text/plain inode/directory
touch "$work/opened.log"

cat >"$work/held.js" <<JS
window.__archive = $(python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$work/keys.zip");
JS
cat "$(dirname "${BASH_SOURCE[0]}")/window_page_helpers.js" >>"$work/held.js"
cat >>"$work/held.js" <<'JS'
(function () {
  'use strict';
  var t = window.qvTest;
  var q = t.q, report = t.report, shown = t.shown, rows = t.rows, rowNamed = t.rowNamed, focusedOn = t.focusedOn;
  var select = t.select, closeDialogs = t.closeDialogs, until = t.until;
  var idle = function () { return !shown('#qv-dlg-progress'); };
  var dialogs = function () { return document.querySelectorAll('#qv-modal-layer .qv-dialog:not([hidden])').length; };
  var browsing = function () { return q('#qv-view-browse').classList.contains('active') && rows().length >= 3 && idle(); };
  var theme = function () { return document.documentElement.dataset.theme || document.documentElement.style.colorScheme; };
  var paneOpen = function () { return !q('#qv-pane').hidden; };
  var clearToasts = function () {
    Array.prototype.forEach.call(document.querySelectorAll('.qv-toast .qv-toast-close'), function (b) { b.click(); });
  };
  var search = function (text) {
    q('#qv-search').value = text;
    q('#qv-search').dispatchEvent(new Event('input', { bubbles: true }));
  };

  // What a hold did, counted from the moment its row is ready.
  var seen;
  var reset = function (hold) {
    seen = { hold: hold, repeats: 0, released: false, at: 0, toasts: 0, flips: 0, toggles: 0,
      theme: theme(), pane: paneOpen(), search: q('#qv-search').value };
  };
  var KEY_OF = { Return: 'enter', space: ' ', Escape: 'escape', F2: 'f2', 'ctrl+s': 's', 'ctrl+e': 'e' };
  window.addEventListener('keydown', function (ev) {
    if (seen && ev.key.toLowerCase() === KEY_OF[seen.hold] && ev.repeat) seen.repeats++;
  }, true);
  window.addEventListener('keyup', function (ev) {
    if (seen && ev.key.toLowerCase() === KEY_OF[seen.hold]) { seen.released = true; seen.at = Date.now(); }
  }, true);
  new MutationObserver(function (records) {
    records.forEach(function (r) {
      Array.prototype.forEach.call(r.addedNodes, function (n) { if (seen && n.classList && n.classList.contains('qv-toast')) seen.toasts++; });
    });
  }).observe(q('#qv-toasts'), { childList: true });
  new MutationObserver(function () {
    if (seen && theme() !== seen.theme) { seen.theme = theme(); seen.flips++; }
  }).observe(document.documentElement, { attributes: true });
  new MutationObserver(function () {
    if (seen && paneOpen() !== seen.pane) { seen.pane = paneOpen(); seen.toggles++; }
  }).observe(q('#qv-pane'), { attributes: true, attributeFilter: ['hidden'] });

  // One row a key held on a target: [what it is, the setting before the keys, the keys typed
  // before the hold ("-" for none, then text typed, "-" for none), the key held, what is counted
  // and how many there must be]. Counts: launches (programs started by the default program),
  // toasts, flips (of the theme), toggles (of the preview pane), cleared (search and pane cleared by
  // Esc), and a command's name for the commands sent.
  var ROWS = [
    ['Enter in the search field', function () { select('a.txt'); }, 'ctrl+f doc', 'Return', 'launches=1 open_external=1'],
    ['Enter on a file row', function () { q('#qv-search-clear').click(); select('doc.pdf'); }, '- -', 'Return', 'launches=1 open_external=1'],
    ['Ctrl+S with nothing to save', function () { select('a.txt'); }, '- -', 'ctrl+s', 'toasts=1 apply_ops=0'],
    ['F2 on a folder', function () { select('folder'); }, '- -', 'F2', 'toasts=1'],
    ['Space in the list', function () { if (paneOpen()) q('#qv-cmd-preview').click(); select('a.txt'); }, '- -', 'space', 'toggles=1'],
    ['Esc in the list', function () {
      if (!paneOpen()) q('#qv-cmd-preview').click();
      search('a');
      setTimeout(function () { select('a.txt'); }, 400);
    }, '- -', 'Escape', 'cleared=1'],
    ['Ctrl+E', function () { select('doc.pdf'); }, '- -', 'ctrl+e', 'extract_conflicts=1 extract=1'],
    ['Enter on the theme button', function () { q('#qv-btn-theme').focus(); }, '- -', 'Return', 'flips=1'],
    ['Enter on the maximize button', function () { q('#qv-tb-max').focus(); }, '- -', 'Return', 'win_max=1'],
    ['Enter on the settings button', function () { q('#qv-btn-settings').focus(); }, '- -', 'Return', 'settings_get=1']
  ];
  var READY = [
    function () { return focusedOn('#qv-list') && q('#qv-list-body .qv-row.selected'); },
    function () { return focusedOn('#qv-list') && q('#qv-list-body .qv-row.selected'); },
    function () { return focusedOn('#qv-list'); },
    function () { return focusedOn('#qv-list') && q('#qv-list-body .qv-row.selected'); },
    function () { return focusedOn('#qv-list') && !paneOpen(); },
    function () { return focusedOn('#qv-list') && paneOpen() && rows().length === 1 && q('#qv-list-body .qv-row.selected'); },
    function () { return focusedOn('#qv-list'); },
    function () { return focusedOn('#qv-btn-theme'); },
    function () { return focusedOn('#qv-tb-max'); },
    function () { return focusedOn('#qv-btn-settings'); }
  ];
  var settled = function () { return seen.released && Date.now() - seen.at > 800 && idle(); };
  var runRow = function (at, done) {
    var row = ROWS[at];
    clearToasts();
    closeDialogs();
    row[1]();
    until(READY[at], function () {
      setTimeout(function () {
        reset(row[3]);
        report('row ' + (at + 1) + ' ready keys=' + row[2] + ' hold=' + row[3] + ' want=' + row[4] + ' what=' + row[0]);
        until(settled, function () {
          var cleared = (seen.search && !q('#qv-search').value ? 1 : 0) + (!paneOpen() && row[0] === 'Esc in the list' ? 1 : 0);
          report('row ' + (at + 1) + ' done repeats=' + seen.repeats + ' toasts=' + seen.toasts + ' flips=' + seen.flips +
            ' toggles=' + seen.toggles + ' cleared=' + cleared + ' dialogs=' + dialogs());
          done();
        });
      }, 200);
    });
  };

  // A key released in another window: Enter held in the extraction dialog, the focus taken by
  // another window meanwhile and the key released there; back in this window, Enter on a file row.
  var missedRelease = function () {
    q('#qv-btn-home').click();
    until(function () { return q('#qv-view-home').classList.contains('active'); }, function () {
      qv._dropped([window.__archive]);
      until(browsing, function () {
        q('#qv-cmd-extract').click();
        until(function () { return focusedOn('#qv-ex-dest'); }, function () {
          q('#qv-ex-dest').value = window.__archive.replace(/keys\.zip$/, 'away');
          q('#qv-ex-dest').dispatchEvent(new Event('input', { bubbles: true }));
          reset('Return');
          report('away ready');
          until(function () { return seen.released || (document.hasFocus && !document.hasFocus()); }, function () {
            until(function () { return idle() && !dialogs() && document.hasFocus(); }, function () {
              clearToasts();
              select('doc.pdf');
              reset('Return');
              window.addEventListener('keydown', function (ev) {
                if (ev.key === 'Enter') report('back pressed repeat=' + ev.repeat);
              }, { capture: true, once: true });
              report('back ready');
            });
          });
        });
      });
    });
  };

  until(browsing, function () {
    var at = 0;
    closeDialogs();
    (function next() {
      if (at >= ROWS.length) { missedRelease(); return; }
      runRow(at++, next);
    })();
  });
})();
JS

start_wm
rm -f "$log"
QV_TEST_PAGE_SCRIPT="$work/held.js" "$quarvel" "$work/keys.zip" >"$work/quarvel.out" 2>&1 & pids+=($!)
quarvel_pid=$!
win=$(main_window) || fail "no window"
activate "$win"

on_fail() { echo "---- opened"; cat "$work/opened.log"; echo "---- page"; grep -a "qvtest" "$log" | tail -20; }

# Each row: the keys typed first, the key held 1.5 s, then each count checked against the row's.
# Every row runs; the faults of all are told at the end.
faults=()
n=0
while :; do
  n=$((n + 1))
  for _ in $(seq 600); do
    grep -aq "qvtest row $n ready \|qvtest away ready" "$log" && break
    sleep 0.1
  done
  line=$(grep -a "qvtest row $n ready " "$log" | head -1) || break
  what=${line#* what=}
  read -r keys text < <(sed 's/.* keys=\([^ ]*\) \([^ ]*\) hold=.*/\1 \2/' <<<"$line")
  hold=$(sed 's/.* hold=\([^ ]*\) .*/\1/' <<<"$line")
  want=$(sed 's/.* want=\(.*\) what=.*/\1/' <<<"$line")
  before=$(launched)
  counted=""
  [ "$keys" = - ] || xdotool key --delay 150 "$keys"
  [ "$text" = - ] || xdotool type --delay 80 "$text"
  xdotool keydown "$hold"
  sleep 1.5
  xdotool keyup "$hold"
  wait_for "qvtest row $n done "
  done_line=$(grep -a "qvtest row $n done " "$log" | head -1)
  repeats=$(sed 's/.* repeats=\([0-9]*\).*/\1/' <<<"$done_line")
  [ "$repeats" -ge 5 ] || fail "$what: the held key did not repeat in the page ($done_line)"
  [[ $done_line == *" dialogs=0"* ]] || faults+=("$what: a dialog was left open")
  sent=$(sent_between "qvtest row $n ready " "qvtest row $n done " | tr '\n' ' ')
  for pair in $want; do
    name=${pair%=*}
    expected=${pair#*=}
    case $name in
      launches) got=$(launches_since "$before" "$expected") ;;
      toasts | flips | toggles | cleared)
        got=$(sed "s/.* $name=\([0-9]*\).*/\1/" <<<"$done_line") ;;
      *)
        got=$({ grep -ow "$name" <<<"$sent" || true; } | wc -l) ;;
    esac
    [ "$got" -eq "$expected" ] || faults+=("$what: $got $name, not $expected")
    counted+=" $name=$got"
  done
  echo "held $hold ($what): wanted $want; counted$counted"
  # The browse view in both themes, before and after the theme row (when it flipped once).
  [ ${#faults[@]} -eq 0 ] || continue
  case $what in
    "Enter on the theme button") settled_screenshot held-page-keys-browse-dark "$win" dark ;;
    "Ctrl+E") settled_screenshot held-page-keys-browse-light "$win" light ;;
  esac
done

# Enter pressed in the extraction dialog, the focus moved to another window while it is held and
# released there; back in this window, one Enter on a file row opens it once.
wait_for "qvtest away ready"
xmessage -geometry 320x80+700+500 -title qv-elsewhere "elsewhere" >/dev/null 2>&1 & pids+=($!)
other=$(find_window '^qv-elsewhere$' 30) || fail "no other window"
activate "$win"
before=$(launched)
xdotool keydown Return
sleep 0.4
activate "$other"
sleep 0.5
xdotool keyup Return
sleep 0.3
activate "$win"
wait_for "qvtest back ready"
xdotool key Return
got=$(launches_since "$before" 1)
[ "$got" -eq 1 ] || faults+=("Enter on a file after a release in another window: $got launches, not 1")
echo "Enter after a release in another window: launches=$got ($(grep -ao 'back pressed repeat=[a-z]*' "$log" | head -1))"
[ ${#faults[@]} -eq 0 ] || fail "$(printf '\n  %s' "${faults[@]}")"
kill "$quarvel_pid"
wait_ended
echo "held page keys window test passed"
