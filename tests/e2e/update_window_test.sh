#!/usr/bin/env bash
# Installing an update in the real window under Xvfb: the program built as 1.2.0, installed in a
# scratch folder with its tools, checks the loopback update server, downloads 1.3.0 and, on
# "重启并安装", hands over to its update helper; 1.3.0 comes up in its place, "更新成功" stands in
# apply.log, the tools are the new ones and no backup is left.
#   update_window_test.sh OLD_BUILD NEW_BUILD KEYS_DIR PORT FIXTURE_SERVER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
[ "${1:-}" = --inside ] || run_under_xvfb "update window test" "openbox xdotool xprop python3 zip openssl sha256sum" "$@"

old_build=$2 new_build=$3 keys=$4 port=$5 server=$6 work=$7
export TMPDIR=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
updates=$XDG_DATA_HOME/Quarvel/update
applylog=$updates/apply.log
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # The new version runs on its own once the helper is done: end it by its window's pid.
  for w in $(xdotool search --name '^Quarvel v' 2>/dev/null); do
    p=$(xdotool getwindowpid "$w" 2>/dev/null) && kill "$p" 2>/dev/null || true
  done
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$applylog" "$work/server.log" "$work"/quarvel-*/quarvel-bridge.log; do
    echo "---- $f"; cat "$f" 2>/dev/null || true
  done
  exit 1
}
# Waits (up to `seconds`) until the file holds a line with the text.
wait_for_line() {
  local file=$1 text=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line with: $text in $file"
}

# The installed 1.2.0 and its tools.
app=$work/app
mkdir -p "$app/tools"
cp "$old_build" "$app/quarvel"
echo "old tool" > "$app/tools/old.txt"

# The package of 1.3.0, its digest, the signed manifest and the server's routes.
mkdir -p "$work/pkg/Quarvel-1.3.0/tools"
# A release carries its program without debug sections (and under the size the updater accepts).
objcopy --strip-debug "$new_build" "$work/pkg/Quarvel-1.3.0/quarvel"
printf '#!/bin/sh\necho new tool\n' > "$work/pkg/Quarvel-1.3.0/tools/new-tool"
(cd "$work/pkg" && zip -qr "$work/Quarvel-V1.3.0.zip" .)
sha=$(sha256sum "$work/Quarvel-V1.3.0.zip" | cut -d' ' -f1)
size=$(stat -c %s "$work/Quarvel-V1.3.0.zip")
printf 'quarvel-update\n1.3.0\n%s\n' "$sha" > "$work/signed.txt"
signature=$(openssl pkeyutl -sign -inkey "$keys/release.pem" -rawin -in "$work/signed.txt" | base64 -w0)
python3 - "$work" "$port" "$sha" "$size" "$signature" <<'PY'
import json, sys
work, port, sha, size, signature = sys.argv[1:]
manifest = {"version": "1.3.0", "url": f"https://localhost:{port}/dl/Quarvel-V1.3.0.zip", "sha256": sha,
            "size": int(size), "notes": "窗口测试的新版本", "pubDate": "2026-12-01", "signature": signature}
routes = {"/p/quarvel/version": [{"body": "1.3.0"}],
          "/p/quarvel/update.json": [{"body": json.dumps(manifest)}],
          "/dl/Quarvel-V1.3.0.zip": [{"body_file": f"{work}/Quarvel-V1.3.0.zip"}]}
with open(f"{work}/routes.json", "w", encoding="utf-8") as out:
    json.dump(routes, out)
PY
python3 "$server" "$work/ready.json" "$work/routes.json" "$work/server.log" 240 \
  "good@$port=$keys/leaf.pem:$keys/leaf.key" & pids+=($!)
for _ in $(seq 100); do [ -f "$work/ready.json" ] && break; sleep 0.1; done
[ -f "$work/ready.json" ] || fail "the update server did not start (port $port taken?)"

# No automatic check: the user asks for one.
mkdir -p "$updates"
echo '{"autoCheck":false}' > "$updates/prefs.json"
# The user opens Help → 检查更新…, waits for the download and presses 重启并安装. Only 1.2.0 does.
cat > "$work/page-update.js" <<'JS'
if (document.documentElement.dataset.qvVersion === '1.2.0') {
  setTimeout(function () {
    document.querySelector('.qv-menu[data-menu="help"]').click();
    Array.prototype.forEach.call(document.querySelectorAll('.qv-ctx .qv-mi'), function (mi) {
      if (mi.querySelector('.qv-mi-label').textContent === '检查更新…') mi.click();
    });
    var timer = setInterval(function () {
      var action = document.getElementById('qv-upd-action');
      if (action && action.textContent === '重启并安装' && !action.disabled) {
        clearInterval(timer);
        action.click();
      }
    }, 200);
  }, 1000);
}
JS

start_wm
QV_TEST_PAGE_SCRIPT="$work/page-update.js" "$app/quarvel" >"$work/old.out" 2>&1 & old_pid=$!
pids+=("$old_pid")
find_window '^Quarvel v1\.2\.0$' >/dev/null || fail "1.2.0 has no window"

wait_for_line "$applylog" "start pid=$old_pid target=$app/quarvel" 90
wait_for_line "$applylog" "更新成功" 120
find_window '^Quarvel v1\.3\.0$' 120 >/dev/null || fail "1.3.0 has no window"
old_state=$(awk '{print $3}' "/proc/$old_pid/stat" 2>/dev/null || echo gone)
[ "$old_state" = Z ] || [ "$old_state" = gone ] || fail "1.2.0 is still running"

cmp -s "$work/pkg/Quarvel-1.3.0/quarvel" "$app/quarvel" || fail "the installed program is not 1.3.0"
[ -x "$app/quarvel" ] || fail "the installed program is not executable"
[ -x "$app/tools/new-tool" ] || fail "the new tools are not installed"
[ ! -e "$app/tools/old.txt" ] || fail "the old tools are still there"
for leftover in quarvel.bak tools.bak .quarvel.new .tools.new; do
  [ ! -e "$app/$leftover" ] || fail "$leftover is left behind"
done
[ ! -e "$updates/ok-1.3.0.json" ] || fail "the started marker is left behind"
grep -qF "GET /dl/Quarvel-V1.3.0.zip" "$work/server.log" || fail "the package was never fetched"
echo "update window test passed"
