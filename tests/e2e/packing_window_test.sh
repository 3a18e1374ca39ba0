#!/usr/bin/env bash
# Extraction, the batch queue, saving staged edits, new archives and cancelling, in the real
# window under Xvfb. A page script (window_flows.js) works the page's own controls and reports
# what it saw into the bridge log; the archives are checked against unzip and 7zz.
#   packing_window_test.sh QUARVEL
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
[ "${1:-}" = --inside ] || run_under_xvfb "packing window test" "openbox xprop python3 unzip 7zz" "$@"

quarvel=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
pids=()
trap window_cleanup EXIT
log=/dev/null

# Its own fail and wait_for: to standard error, since wait_for also runs inside command
# substitutions, and each flow has a log of its own.
fail() {
  {
    echo "FAIL: $*"
    echo "---- bridge log"; grep -v '"progress"' "$log" 2>/dev/null | tail -80 || true
  } >&2
  exit 1
}
# Waits (up to two minutes) until the log holds a line containing the text; prints that line.
wait_for() {
  for _ in $(seq 1200); do
    if grep -qF -- "$1" "$log" 2>/dev/null; then grep -F -- "$1" "$log" | tail -1; return 0; fi
    if grep -qF -- "qvtest flow failed" "$log" 2>/dev/null; then fail "$(grep -F 'qvtest flow failed' "$log")"; fi
    sleep 0.1
  done
  fail "no line with: $1"
}

start_wm

# One run of the program per flow, each with its own scratch folders and log. `flow` is the JSON
# the page script reads; the rest are the program's arguments.
run_flow() {
  local name=$1 flow=$2
  shift 2
  local home=$work/run-$name
  mkdir -p "$home"
  { echo "window.__flow = $flow;"; cat "$here/window_flows.js"; } > "$home/flow.js"
  log=$home/quarvel-$(id -u)/quarvel-bridge.log
  TMPDIR=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config QV_TEST_PAGE_SCRIPT="$home/flow.js" \
    "$quarvel" "$@" >"$home/quarvel.out" 2>&1 &
  current=$!
  pids+=("$current")
}
end_flow() {
  wait_for "qvtest flow done" >/dev/null
  kill "$current" 2>/dev/null || true
  wait "$current" 2>/dev/null || true
}
json() { python3 -c 'import json, sys; print(json.dumps(dict(zip(sys.argv[1::2], sys.argv[2::2])), ensure_ascii=False))' "$@"; }

# Fixtures from a seeded generator: Chinese names, a large stored part for visible progress, a
# damaged entry, sources for new archives.
python3 - "$work" <<'PY'
import os, random, sys, zipfile
work = sys.argv[1]
rng = random.Random(20261214)
def blob(n): return rng.randbytes(n)
os.makedirs(f"{work}/a", exist_ok=True)
with zipfile.ZipFile(f"{work}/a/中文 名称.zip", "w") as z:
    z.writestr("文档/说明 一.txt", "第一份说明\n" * 50, zipfile.ZIP_DEFLATED)
    z.writestr("图片/照片 2024/猫.bin", blob(70000), zipfile.ZIP_DEFLATED)
    z.writestr("根目录文件.txt", "根\n")
    z.writestr("空目录/", "")
    for k in range(24):
        z.writestr(f"大文件/数据 {k:02}.bin", blob(8 << 20), zipfile.ZIP_STORED)
for k, names in ((1, ["一.txt", "二/三.txt"]), (2, ["四.txt", "五/六.txt"])):
    os.makedirs(f"{work}/batch", exist_ok=True)
    with zipfile.ZipFile(f"{work}/batch/包{k}.zip", "w") as z:
        for n in names: z.writestr(n, blob(3000 + k), zipfile.ZIP_DEFLATED)
with zipfile.ZipFile(f"{work}/batch/损坏.zip", "w") as z:
    z.writestr("好.txt", "fine\n", zipfile.ZIP_STORED)
    z.writestr("坏掉的.bin", b"X" * 4000, zipfile.ZIP_STORED)
data = bytearray(open(f"{work}/batch/损坏.zip", "rb").read())
at = data.index(b"X" * 4000)
data[at + 100:at + 110] = b"0123456789"
open(f"{work}/batch/损坏.zip", "wb").write(bytes(data))
os.makedirs(f"{work}/edit-src/docs", exist_ok=True)
open(f"{work}/edit-src/docs/old.txt", "w").write("old\n")
open(f"{work}/edit-src/docs/keep.txt", "w").write("keep\n")
open(f"{work}/edit-src/remove.txt", "w").write("remove\n")
open(f"{work}/edit-src/top.txt", "w").write("top\n")
open(f"{work}/新增 文件.txt", "w").write("added\n")
os.makedirs(f"{work}/src/子目录", exist_ok=True)
open(f"{work}/src/甲.txt", "w").write("甲\n" * 100)
open(f"{work}/src/随机.bin", "wb").write(blob(330000))
open(f"{work}/src/子目录/乙.txt", "w").write("乙\n")
PY
(cd "$work/edit-src" && zip -qr -z "$work/edit.zip" docs remove.txt top.txt <<<"原注释") >/dev/null
(cd "$work/edit-src" && 7zz a -bd "$work/edit.7z" docs remove.txt top.txt) >/dev/null

# 1. The dialog with a typed destination and the smart form; both trees match unzip.
zip1="$work/a/中文 名称.zip"
unzip -q "$zip1" -d "$work/ref1"
run_flow extract "$(json name extract dest "$work/输出 一")" "$zip1"
line=$(wait_for "qvtest extract dialog")
[[ $line == *"mono=1 "*"remaining=1 "* ]] || fail "progress seen: $line"
# The speed is sampled every 300 ms: a task that a fast machine ends sooner shows none.
shown_ms=$(sed -E 's/.* ms=([0-9]+).*/\1/' <<<"$line")
((shown_ms < 600)) || [[ $line == *"speed=1"* ]] || fail "no speed in a task shown for ${shown_ms} ms: $line"
[[ $line != *"pcts=0 "* ]] || fail "no percentage seen: $line"
diff -r "$work/ref1" "$work/输出 一" || fail "the dialog's extraction differs from unzip"
line=$(wait_for "qvtest extract smart status=解压完成 → ")
smart=${line##*解压完成 → }
[ "$smart" = "$work/a/中文 名称" ] || fail "smart destination $smart"
diff -r "$work/ref1" "$smart" || fail "the smart extraction differs from unzip"
end_flow extract

# 2. Two archives dropped on the home view, "批量解压"; then the test of a damaged one.
for k in 1 2; do unzip -q "$work/batch/包$k.zip" -d "$work/ref2-$k"; done
run_flow batch "$(python3 -c 'import json,sys; print(json.dumps({"name": "batch", "archives": sys.argv[1:3], "damaged": sys.argv[3]}, ensure_ascii=False))' \
  "$work/batch/包1.zip" "$work/batch/包2.zip" "$work/batch/损坏.zip")"
wait_for "qvtest batch status=批量解压完成：成功 2 个" >/dev/null
for k in 1 2; do diff -r "$work/ref2-$k" "$work/batch/包$k" || fail "batch archive $k differs from unzip"; done
line=$(wait_for "qvtest test title=测试完成：发现问题")
[[ $line == *"body=坏掉的.bin" ]] || fail "the damaged entry is not named: $line"
end_flow batch

# 3. Staged edits saved into a ZIP (with its comment) and into a 7z.
for ext in zip 7z; do
  comment=""; [ "$ext" = zip ] && comment="新的注释 ✓"
  run_flow "edit-$ext" "$(json name edit remove remove.txt folder docs rename old.txt renameTo 新名.txt newFolder 新目录 \
    add "$work/新增 文件.txt" addName "新增 文件.txt" comment "$comment")" "$work/edit.$ext"
  wait_for "qvtest edit saved status=已保存：$work/edit.$ext" >/dev/null
  end_flow "edit-$ext"
  7zz t "$work/edit.$ext" >/dev/null || fail "7zz t fails on the saved $ext"
  names=$(7zz l -slt "$work/edit.$ext" | sed -n 's/^Path = //p' | tail -n +2 | sed 's:/$::' | sort | tr '\n' '|')
  want="docs|docs/keep.txt|docs/新名.txt|top.txt|新增 文件.txt|新目录|"
  [ "$names" = "$want" ] || fail "$ext names after saving: $names"
done
[ "$(unzip -z "$work/edit.zip" | tail -n +2)" = "新的注释 ✓" ] || fail "comment after saving: $(unzip -z "$work/edit.zip")"

# 4. Files dropped on the home card, saved as a 7z with a password, then as a ZIP in 100K pieces.
sources=("$work/src/甲.txt" "$work/src/随机.bin" "$work/src/子目录")
flow=$(python3 -c 'import json,sys; print(json.dumps({"name": "create", "sources": sys.argv[4:], "format": sys.argv[1], "out": sys.argv[2], "password": sys.argv[3]}, ensure_ascii=False))' \
  7z "$work/新建.7z" "密码 pw1" "${sources[@]}")
run_flow create-7z "$flow"
wait_for "qvtest create opened status=已打开 新建.7z" >/dev/null
end_flow create-7z
7zz t -p"密码 pw1" "$work/新建.7z" >/dev/null || fail "7zz t fails on the new 7z"
7zz x -bd -p"密码 pw1" -o"$work/out4" "$work/新建.7z" >/dev/null
diff -r "$work/src" "$work/out4" || fail "the new 7z holds something else than its sources"
flow=$(python3 -c 'import json,sys; print(json.dumps({"name": "create", "sources": sys.argv[3:], "format": "zip", "out": sys.argv[1], "volume": sys.argv[2]}, ensure_ascii=False))' \
  "$work/分卷.zip" 100K "${sources[@]}")
run_flow create-zip "$flow"
wait_for "qvtest create opened status=已打开 分卷.zip.001" >/dev/null
end_flow create-zip
[ ! -e "$work/分卷.zip" ] && [ -e "$work/分卷.zip.004" ] || fail "pieces: $(ls "$work")"
cat "$work"/分卷.zip.0* > "$work/joined.zip"
unzip -tq "$work/joined.zip" >/dev/null || fail "the joined pieces fail unzip -t"

# 5. Cancelling a large extraction from the progress dialog; the next command runs.
run_flow cancel "$(json name cancel dest "$work/取消")" "$zip1"
wait_for "qvtest cancel status=已取消 toast=已取消解压" >/dev/null
wait_for "qvtest after cancel status=测试通过：全部条目完整" >/dev/null
end_flow cancel
echo "packing window test passed"
