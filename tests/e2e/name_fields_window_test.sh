#!/usr/bin/env bash
# Name fields across a switch of windows, in the real window under Xvfb with real keys and mouse
# (xdotool), judged by what a save leaves on disk (python zipfile). A field is opened and a first
# word typed into it; the window goes away (another window activated, or this one minimised) and
# comes back; a second word and Enter follow. The field must still be open with its text when the
# window is back, take the second word, and commit both on Enter without the Enter reaching the
# list: a new folder's name (Ctrl+Shift+N), the new archive's output name (设定输出文件名… of the
# identity row's menu), the rename dialog and the search box. Leaving the field within the page
# (Tab) still commits it, and Escape still cancels. A page script reports what the page shows
# ("qvtest state ...") and where to click ("qvtest at ...").
#   name_fields_window_test.sh QUARVEL
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
[ "${1:-}" = --inside ] || run_under_xvfb "name fields window test" "openbox xdotool xprop xmessage python3 import convert identify" "$@"

window_env "$3"
copy_quarvel "$2"

python3 - "$work" <<'PY'
import sys, zipfile
with zipfile.ZipFile(f"{sys.argv[1]}/fields.zip", "w") as z:
    z.writestr("a.txt", "alpha\n")
PY

cat "$(dirname "${BASH_SOURCE[0]}")/window_page_helpers.js" >"$work/fields.js"
cat >>"$work/fields.js" <<'JS'
(function () {
  'use strict';
  var t = window.qvTest;
  var q = t.q, shown = t.shown;
  var count = function (sel) { return document.querySelectorAll(sel).length; };
  // A text as one word of the state line.
  var word = function (s) { return String(s).replace(/[\u2066-\u2069]/g, '').replace(/\s+/g, '_') || '-'; };
  var nameOf = function (row) { return row.querySelector('.qv-name') ? word(row.querySelector('.qv-name').textContent) : 'editing'; };
  var menuItem = function (label) {
    return Array.prototype.find.call(document.querySelectorAll('.qv-ctx .qv-mi'), function (m) { return m.textContent.indexOf(label) >= 0; });
  };
  var theme = function () {
    var scheme = document.documentElement.style.colorScheme;
    return scheme === 'dark' || (scheme !== 'light' && matchMedia('(prefers-color-scheme: dark)').matches) ? 'dark' : 'light';
  };
  var rowNamed = function (name) { return t.rows().find(function (r) { return nameOf(r) === name; }); };
  t.watch(function () {
    var a = document.activeElement;
    var focus = !a || a === document.body ? 'body' : a.id || word(a.className) || a.tagName;
    return 'focus=' + focus + ' value=' + (a && a.tagName === 'INPUT' ? word(a.value) : '-') +
      ' has=' + (document.hasFocus() ? 1 : 0) + ' inline=' + count('.qv-inline-rename') +
      ' open=' + count('#qv-list-body .qv-toggle.open') + ' rename=' + (shown('#qv-dlg-rename') ? 1 : 0) +
      ' newdlg=' + (shown('#qv-dlg-new') ? 1 : 0) + ' out=' + word(q('#qv-new-out').value) +
      ' search=' + word(q('#qv-search').value) + ' doc=' + word(q('#qv-id-name').textContent) +
      ' save=' + word(q('#qv-cmd-save').textContent) + ' theme=' + theme() +
      ' rows=' + t.rows().map(nameOf).join('|') + ' status=' + word(q('#qv-status-msg').textContent);
  }, {
    'row-a': function () { return rowNamed('a.txt'); },
    identity: function () { return q('#qv-id-name'); },
    'output-item': function () { return menuItem('设定输出文件名'); },
    'location-item': function () { return menuItem('更改输出位置'); },
    theme: function () { return q('#qv-btn-theme'); },
    'search-clear': function () { return q('#qv-search-clear'); },
    'new-save': function () { return q('#qv-new-save'); }
  });
})();
JS

start_wm
rm -f "$log"
# A new archive's output name without a folder is written to the current folder.
(cd "$work" && exec env QV_TEST_PAGE_SCRIPT="$work/fields.js" "$quarvel" "$work/fields.zip") >"$work/quarvel.out" 2>&1 & pids+=($!)
quarvel_pid=$!
win=$(main_window) || fail "no window"
xmessage -geometry 320x80+700+500 -title qv-elsewhere "elsewhere" >/dev/null 2>&1 & pids+=($!)
other=$(find_window '^qv-elsewhere$' 30) || fail "no other window"
activate "$win"
window_origin "$win"
wait_for_state "doc=fields.zip .*rows=a.txt "
on_fail() { echo "---- page"; grep -a "qvtest" "$log" | tail -12; }

faults=()

# Opens the identity row's menu with a right click and clicks its item ITEM.
identity_menu() {
  click_at identity 3
  for _ in $(seq 100); do grep -a "qvtest at $1 " "$log" | tail -1 | grep -q ',' && break; sleep 0.1; done
  click_at "$1"
}

# Opens the field of KIND with real keys and clicks; sets $field to the id the focus is on then.
open_field() {
  case $1 in
    folder)
      # A click on the identity row clears the selection: the folder goes to the root.
      click_at identity
      wait_for_state "status=目标目录"
      xdotool key ctrl+shift+n
      wait_for_state "focus=qv-inline-rename value=新建文件夹 "
      field=qv-inline-rename ;;
    rename)
      click_at row-a
      xdotool key F2
      wait_for_state "focus=qv-rename-input value=a.txt "
      field=qv-rename-input ;;
    search)
      xdotool key ctrl+f
      wait_for_state "focus=qv-search "
      field=qv-search ;;
    output)
      # A new archive holding a new folder; its output name from the identity row's menu.
      xdotool key ctrl+n
      wait_for_state "doc=未命名.zip .*rows= "
      xdotool key ctrl+shift+n
      wait_for_state "focus=qv-inline-rename "
      xdotool key Return
      wait_for_state "focus=qv-list .*inline=0 .*rows=新建文件夹 "
      # Its folder chosen in the file dialog (the name alone would go to the program's folder).
      identity_menu location-item
      wait_dialog_focused
      type_path_until "$work/place-$away.zip" "\"path\":\"$work/place-$away.zip\""
      activate "$win"
      wait_for_state "doc=place-$away.zip "
      identity_menu output-item
      wait_for_state "focus=qv-id-name-edit value=place-$away.zip "
      field=qv-id-name-edit ;;
  esac
}

# Sends the window away the way AWAY says and brings it back.
away_and_back() {
  case $1 in
    other) activate "$other" ;;
    minimise) xdotool windowminimize --sync "$win" ;;
  esac
  wait_for_state " has=0 "
  sleep 0.5
  activate "$win"
  wait_for_state " has=1 "
  # The page has a moment to put the focus back.
  sleep 0.5
}

# KIND AWAY FIRST SECOND: the field of KIND opened, FIRST typed over its text; the window away and
# back (AWAY other or minimise), SECOND typed and Enter; or FIRST and then Tab, or Escape (AWAY tab
# or escape). Shots: a screenshot of the field once the window is back, in that theme.
cases=(
  "folder other My Docs light"
  "folder minimise Our Files -"
  "folder tab Ta - -"
  "folder escape Es - -"
  "rename other Re Named -"
  "search other Se Arch -"
  "output other My Docs dark"
  "output minimise Our Files -"
)
for row in "${cases[@]}"; do
  read -r kind away first second shot <<<"$row"
  what="$kind, $away"
  if [ "$shot" != - ] && [ "$(state_field theme)" != "$shot" ]; then
    click_at theme
    wait_for_state " theme=$shot "
  fi
  open_field "$kind"
  xdotool key ctrl+a
  xdotool type --delay 60 "$first"
  wait_for_state "focus=$field value=$first "
  case $away in
    tab) xdotool key Tab; wait_for_state "inline=0 " ;;
    escape) xdotool key Escape; wait_for_state "inline=0 " ;;
    *)
      away_and_back "$away"
      latest_state | grep -q "focus=$field value=$first " ||
        faults+=("$what: when the window came back the field was not open with \"$first\" and the focus: $(latest_state | sed 's/.*qvtest state //')")
      [ "$shot" = - ] || settled_screenshot "name-field-$kind-back-$shot" "$win" "$shot"
      opened=$(state_field open)
      xdotool type --delay 60 "$second"
      xdotool key Return
      # Enter commits the field; it must not reach the list, where it would open a row.
      case $kind in
        folder|output) wait_for_state "inline=0 " ;;
        rename) wait_for_state "rename=0 " ;;
        search) wait_for_state "focus=qv-search value=$first$second " ;;
      esac
      sleep 0.5
      [ "$(state_field open)" = "$opened" ] || faults+=("$what: Enter opened a row: $(latest_state | sed 's/.*qvtest state //')") ;;
  esac
  case $kind in
    folder|rename)
      want=$first$second
      [ "$kind" = folder ] && want=$want/
      [ "$away" = tab ] && want=$first/
      [ "$away" = escape ] && want=新建文件夹/
      save_opened
      saved=$(zip_names "$work/fields.zip")
      [[ " $saved " == *" $want "* ]] || faults+=("$what: saved $saved, without $want") ;;
    search)
      [ "$(state_field search)" = "$first$second" ] || faults+=("$what: the search box holds $(state_field search)")
      click_at search-clear
      wait_for_state " search=- " ;;
    output)
      xdotool key ctrl+s
      wait_for_state "newdlg=1 "
      click_at new-save
      wait_for_state "newdlg=0 .*status=已打开"
      [ -f "$work/$first$second.zip" ] || faults+=("$what: no $first$second.zip saved, but: $(cd "$work" && ls ./*.zip | tr '\n' ' ')")
      [ ! -f "$work/$first$second.zip" ] || [ "$(zip_names "$work/$first$second.zip")" = 新建文件夹/ ] ||
        faults+=("$what: $first$second.zip holds $(zip_names "$work/$first$second.zip")") ;;
  esac
  echo "$what: done"
done
[ ${#faults[@]} -eq 0 ] || fail "$(printf '\n  %s' "${faults[@]}")"
kill "$quarvel_pid"
wait_ended
echo "name fields window test passed"
