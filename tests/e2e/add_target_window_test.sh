#!/usr/bin/env bash
# What is added goes to the folder of the row the user chose, even when collapsing a folder above
# it hides the row: in the real window under Xvfb with real keys and mouse (xdotool), judged by
# what a save leaves in the archive (python zipfile). For each way of adding, dir and dir/sub are
# opened with their chevrons, dir/sub/deep.txt is clicked and dir is closed with its chevron;
# then 添加 with a file chosen in the file dialog, Ctrl+Shift+N and Enter, or Ctrl+V of a file on
# the clipboard: the file or folder must land in dir/sub/. A click on the identity row (nothing
# selected) still adds to the root. A page script reports what the page shows ("qvtest state
# ...") and where to click ("qvtest at ...").
#   add_target_window_test.sh QUARVEL DESKTOP_HELPER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
[ "${1:-}" = --inside ] || run_under_xvfb "add target window test" "openbox xdotool xprop python3 import convert identify" "$@"

helper=$3
window_env "$4"
copy_quarvel "$2"

python3 - "$work" <<'PY'
import sys, zipfile
with zipfile.ZipFile(f"{sys.argv[1]}/add.zip", "w") as z:
    for name in ("dir/inner.txt", "dir/sub/deep.txt", "top.txt"):
        z.writestr(name, name + "\n")
PY
printf 'new\n' >"$work/new.txt"
printf 'clip\n' >"$work/clip.txt"
printf 'root\n' >"$work/root.txt"

cat "$(dirname "${BASH_SOURCE[0]}")/window_page_helpers.js" >"$work/add.js"
cat >>"$work/add.js" <<'JS'
(function () {
  'use strict';
  var t = window.qvTest;
  var q = t.q;
  var word = function (s) { return String(s).replace(/[\u2066-\u2069]/g, '').replace(/\s+/g, '_') || '-'; };
  var nameOf = function (row) { return row.querySelector('.qv-name') ? word(row.querySelector('.qv-name').textContent).replace(/\/$/, '') : 'editing'; };
  var rowNamed = function (name) { return t.rows().find(function (r) { return nameOf(r) === name; }); };
  var theme = function () {
    var scheme = document.documentElement.style.colorScheme;
    return scheme === 'dark' || (scheme !== 'light' && matchMedia('(prefers-color-scheme: dark)').matches) ? 'dark' : 'light';
  };
  t.watch(function () {
    var a = document.activeElement;
    var focus = !a || a === document.body ? 'body' : a.id || word(a.className) || a.tagName;
    var selected = t.rows().filter(function (r) { return r.classList.contains('selected'); }).map(nameOf);
    return 'focus=' + focus + ' inline=' + document.querySelectorAll('.qv-inline-rename').length +
      ' open=' + document.querySelectorAll('#qv-list-body .qv-toggle.open').length +
      ' rows=' + t.rows().map(nameOf).join('|') + ' selected=' + (selected.join('|') || '-') +
      ' sel=' + word(q('#qv-status-sel').textContent) + ' save=' + word(q('#qv-cmd-save').textContent) +
      ' theme=' + theme() + ' status=' + word(q('#qv-status-msg').textContent);
  }, {
    'toggle-dir': function () { return rowNamed('dir').querySelector('.qv-toggle'); },
    'toggle-sub': function () { return rowNamed('sub').querySelector('.qv-toggle'); },
    'row-deep': function () { return rowNamed('deep.txt').querySelector('.qv-name'); },
    identity: function () { return q('#qv-id-name'); },
    add: function () { return q('#qv-cmd-add'); },
    theme: function () { return q('#qv-btn-theme'); }
  });
})();
JS

start_wm
"$helper" clipboard "$work/clip.txt" >"$work/clip.out" & pids+=($!)
wait_for ready 1 "$work/clip.out"
rm -f "$log"
QV_TEST_PAGE_SCRIPT="$work/add.js" "$quarvel" "$work/add.zip" >"$work/quarvel.out" 2>&1 & pids+=($!)
quarvel_pid=$!
win=$(main_window) || fail "no window"
activate "$win"
window_origin "$win"
wait_for_state "rows=dir\|top\.txt "
on_fail() { echo "---- page"; grep -a "qvtest" "$log" | tail -12; }

# dir and dir/sub opened by their chevrons, dir/sub/deep.txt clicked, dir closed by its chevron.
choose_hidden_deep() {
  if [ "$(state_field open)" != 0 ]; then click_at toggle-dir; wait_for_state " open=0 "; fi
  click_at toggle-dir
  wait_for_state " open=[12] "
  if [[ "|$(state_field rows)|" != *"|deep.txt|"* ]]; then click_at toggle-sub; wait_for_state "rows=[^ ]*\|deep\.txt\|"; fi
  click_at row-deep
  wait_for_state "selected=deep.txt "
  click_at toggle-dir
  wait_for_state " open=0 .*selected=- sel=已选_1_个文件"
}

# Adds the way HOW says, once the page shows what was chosen; waits until it is staged.
add_by() {
  local staged
  staged=$(state_field save)
  case $1 in
    添加)
      click_at add
      wait_dialog_focused
      type_path_until "$2" "\"paths\":[\"$2\"]"
      activate "$win" ;;
    mkdir)
      xdotool key ctrl+shift+n
      wait_for_state "focus=qv-inline-rename "
      [ "$(state_field theme)" != dark ] || settled_screenshot add-target-new-folder-dark "$win" dark
      xdotool key Return
      wait_for_state "inline=0 " ;;
    paste)
      xdotool key ctrl+v ;;
  esac
  for _ in $(seq 600); do [ "$(state_field save)" != "$staged" ] && return 0; sleep 0.1; done
  fail "$1: nothing was staged"
}

faults=()
# HOW, what it adds, where it must land, the theme of the screenshot taken before (- for none).
cases=(
  "添加 $work/new.txt dir/sub/new.txt light"
  "mkdir - dir/sub/新建文件夹/ dark"
  "paste - dir/sub/clip.txt -"
)
for row in "${cases[@]}"; do
  read -r how path want shot <<<"$row"
  if [ "$shot" != - ] && [ "$(state_field theme)" != "$shot" ]; then
    click_at theme
    wait_for_state " theme=$shot "
  fi
  choose_hidden_deep
  [ "$shot" = - ] || settled_screenshot "add-target-hidden-row-$shot" "$win" "$shot"
  add_by "$how" "$path"
  save_opened
  saved=$(zip_names "$work/add.zip")
  [[ " $saved " == *" $want "* ]] || faults+=("$how with dir/sub/deep.txt chosen and dir collapsed: saved $saved, without $want")
  echo "$how: done"
done
# Nothing selected: the root.
click_at identity
wait_for_state "status=目标目录"
add_by 添加 "$work/root.txt"
save_opened
saved=$(zip_names "$work/add.zip")
[[ " $saved " == *" root.txt "* ]] || faults+=("添加 with nothing selected: saved $saved, without root.txt")
[ ${#faults[@]} -eq 0 ] || fail "$(printf '\n  %s' "${faults[@]}")"
kill "$quarvel_pid"
wait_ended
echo "add target window test passed"
