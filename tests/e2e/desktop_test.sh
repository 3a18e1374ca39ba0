#!/usr/bin/env bash
# The real window's desktop services under Xvfb: file dialogs answered by typing into the GTK
# chooser, two dialogs at once, the clipboard's file list, opening a ZIP with the default program of
# the test's own XDG folders, and revealing a file with and without a file manager on the bus.
#   desktop_test.sh QUARVEL DESKTOP_HELPER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
if [ "${1:-}" != --inside ] && [ "${1:-}" != --bus ]; then
  run_under_xvfb "desktop test" "openbox xdotool dbus-run-session python3" "$@"
fi

mode=$1 quarvel=$2 helper=$3
window_env "$4"

# Writes the page script that sends the commands (JSON texts) one after another, then quits.
page_script() {
  python3 - "$work/page.js" "$@" <<'PY'
import sys
steps = "".join(".then(function () { return %s; }).catch(function () {})" % s for s in sys.argv[2:])
open(sys.argv[1], "w", encoding="utf-8").write(
    "(function go() { if (!(window.qv && qv.ipc)) return setTimeout(go, 50);\n"
    "  Promise.resolve()%s.then(function () { qv.ipc('quit'); }); })();\n" % steps)
PY
}
start_quarvel() {
  rm -f "$log"
  QV_TEST_PAGE_SCRIPT="$work/page.js" "$quarvel" >"$work/quarvel.out" 2>&1 & pids+=($!)
  quarvel_pid=$!
}
# Waits until exactly N dialogs show: one that was just answered may take a moment to go, and a
# key sent to it would be lost.
wait_dialogs() {
  for _ in $(seq 600); do [ "$(dialog_windows | wc -l)" -eq "$1" ] && return 0; sleep 0.1; done
  fail "expected $1 open dialogs"
}
escape() { activate "$1"; sleep 0.3; xdotool key Escape; }
# Escapes the first dialog until the log holds N cancelled answers: a key sent while a dialog is
# still taking the focus can be lost.
escape_until() {
  local want=$1
  for _ in 1 2 3 4 5; do
    escape "$(dialog_windows | head -1)"
    for _ in $(seq 30); do [ "$(count '"result":{"path":null}')" -ge "$want" ] && return 0; sleep 0.1; done
  done
  fail "no line with: \"result\":{\"path\":null} (wanted $want)"
}

if [ "$mode" = --bus ]; then
  # On a private session bus with a file manager: revealing a file asks it to show the file.
  "$helper" file-manager "$work/shown.log" >"$work/fm.out" & pids+=($!)
  wait_for ready 1 "$work/fm.out"
  page_script "qv.ipc('reveal_path', {path: $(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$work/包 一.zip")})"
  start_quarvel
  wait_ended
  grep -qF '"ok":true,"result":{"ok":true}' "$log" || fail "reveal_path did not succeed"
  want=$(python3 -c 'import pathlib,sys; print(pathlib.Path(sys.argv[1]).as_uri())' "$work/包 一.zip")
  grep -qxF "$want" "$work/shown.log" || fail "the file manager was not asked to show $want: $(cat "$work/shown.log")"
  [ -e "$work/opened.log" ] && fail "the folder was opened although a file manager answered"
  echo "file manager row passed"
  exit 0
fi

python3 - "$work" <<'PY'
import sys, zipfile
with zipfile.ZipFile(f"{sys.argv[1]}/包 一.zip", "w") as z:
    z.writestr("a.txt", "quarvel")
PY
zip_path="$work/包 一.zip"
printf 'x' > "$work/clip one.txt"; printf 'y' > "$work/剪贴 二.txt"
# A recorder registered as the default program of ZIP files and folders.
default_program_recorder application/zip inode/directory

start_wm
"$helper" clipboard "$work/clip one.txt" "$work/剪贴 二.txt" >"$work/clip.out" & pids+=($!)
wait_for ready 1 "$work/clip.out"

json_path() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }
# No session bus here: revealing falls back to opening the folder.
export DBUS_SESSION_BUS_ADDRESS=disabled:
page_script "qv.ipc('pick_open')" "qv.ipc('pick_open')" \
  "Promise.all([qv.ipc('pick_dir'), qv.ipc('pick_dir')])" "qv.ipc('clipboard_files')" \
  "qv.ipc('open_path', {path: $(json_path "$zip_path")})" "qv.ipc('reveal_path', {path: $(json_path "$zip_path")})"
start_quarvel

wait_for "-> pick_open" 1
wait_dialogs 1
# xdotool types CJK characters unreliably: the typed path is ASCII.
cp "$zip_path" "$work/typed pick.zip"
type_path_until "$work/typed pick.zip" "\"result\":{\"path\":\"$work/typed pick.zip\"}"
wait_for "-> pick_open" 2
wait_dialogs 1
escape_until 1
# Two dialogs at once: both answer.
wait_for "-> pick_dir" 2
wait_dialogs 2
escape_until 2
wait_dialogs 1
escape_until 3
wait_ended
grep -qF "\"result\":{\"paths\":[\"$work/clip one.txt\",\"$work/剪贴 二.txt\"]}" "$log" || fail "clipboard_files"
grep -qF '"result":{"opened":true}' "$log" || fail "open_path did not succeed"
grep -qF '"result":{"ok":true}' "$log" || fail "reveal_path did not succeed"
for _ in $(seq 100); do [ "$(wc -l < "$work/opened.log" 2>/dev/null || echo 0)" -ge 2 ] && break; sleep 0.1; done
grep -qxF "$zip_path" "$work/opened.log" || fail "the ZIP was not opened with its default program"
grep -qxF "$work" "$work/opened.log" || fail "the folder was not opened: $(cat "$work/opened.log")"
rm -f "$work/opened.log"
unset DBUS_SESSION_BUS_ADDRESS
kill "${pids[@]}" 2>/dev/null || true
pids=()

dbus-run-session -- bash "$0" --bus "$quarvel" "$helper" "$work" || exit 1
echo "desktop test passed"
