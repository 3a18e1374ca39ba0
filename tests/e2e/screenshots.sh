#!/usr/bin/env bash
# Screenshots of the real window under Xvfb, in the light and in the dark theme, for looking at
# the page by eye (not part of the test run; needs ImageMagick's `import`).
#   tests/e2e/screenshots.sh QUARVEL OUT_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
if [ "${1:-}" != --inside ]; then
  command -v import >/dev/null || { echo "screenshots need ImageMagick (import)"; exit 1; }
  mkdir -p "$2"
  run_under_xvfb "screenshots" "openbox xdotool xprop python3" "$1" "$(cd "$2" && pwd)"
fi
out=$3
window_env "$4"
copy_quarvel "$2"
start_wm
shoot() {
  local name=$1 script=$2
  shift 2
  echo "$script" > "$work/page.js"
  QV_TEST_PAGE_SCRIPT="$work/page.js" "$quarvel" "$@" >/dev/null 2>&1 & local pid=$!
  main_window >/dev/null
  sleep 4  # let the page finish painting after the window appears (software rendering is slow)
  QV_SHOT_DIR=$out screenshot "$name" >/dev/null
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}
python3 - "$work" <<'PY'
import sys, zipfile
with zipfile.ZipFile(f"{sys.argv[1]}/季度 报告.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for name in ("文档/说明.txt", "文档/数据/表格.csv", "图片/封面.png", "src/main.rs", "README.md", "音乐.mp3"):
        z.writestr(name, (name + "\n") * 200)
PY
# Each run stores its theme, so the next one starts from it: set the wanted one every time.
theme() { echo "(function go() { if (!(window.qv && qv.booted)) return setTimeout(go, 50); localStorage.setItem('qv_theme', '$1'); qv.booted(); })();"; }
shoot home-light "$(theme light)"
shoot home-dark "$(theme dark)"
shoot browse-light "$(theme light)" "$work/季度 报告.zip"
shoot browse-dark "$(theme dark)" "$work/季度 报告.zip"
echo "wrote home and browse, light and dark, to $out"
