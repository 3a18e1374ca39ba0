#!/usr/bin/env bash
# Dragging an entry out of the real window under Xvfb: a page script sends drag_out when the
# mouse button goes down, xdotool carries the drag to a small GTK drop target, which prints the
# URIs it receives. Also: Esc in the middle of a drag, and drag_out with no button held.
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
wait_for '"result":{"count":1,"dropped":false}'
win=$(main_window)
[ -n "$win" ] || fail "no window"
eval "$(xdotool getwindowgeometry --shell "$target" | sed 's/^/DST_/')"
eval "$(xdotool getwindowgeometry --shell "$win" | sed 's/^/WIN_/')"
sx=$((WIN_X + WIN_WIDTH / 2)) sy=$((WIN_Y + WIN_HEIGHT / 2))
tx=$((DST_X + DST_WIDTH / 2)) ty=$((DST_Y + DST_HEIGHT / 2))

# Press in the window, wait for the drag to start, carry it to the target and let go.
starts=$(count '-> drag_out id=')
xdotool mousemove "$sx" "$sy"; sleep 0.3
xdotool mousedown 1
wait_for '-> drag_out id=' $((starts + 1))
sleep 1
for step in $(seq 1 25); do
  xdotool mousemove $((sx + (tx - sx) * step / 25)) $((sy + (ty - sy) * step / 25)); sleep 0.05
done
sleep 0.5
xdotool mouseup 1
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
echo "drag-out test passed"
