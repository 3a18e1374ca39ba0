#!/usr/bin/env bash
# The real window under Xvfb with a large leftover of a dead run in its temporary root (100,000
# files in a preview's scratch folder): the window and its web view are made (the started marker
# is written) while the leftover is still being removed, and the removal still finishes.
#   start_purge_window_test.sh QUARVEL
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
[ "${1:-}" = --inside ] || run_under_xvfb "start purge window test" "python3" "$@"

window_env "$3"
quarvel=$2
root=$work/quarvel-$(id -u)
leftover=$root/quarvel-sandbox-Left01
marker=$XDG_DATA_HOME/Quarvel/update/ok-1.2.0.json
mkdir -m 700 "$root"
python3 - "$leftover" <<'PY'
import os, sys
folder = sys.argv[1]
os.mkdir(folder, 0o700)
for n in range(100_000):
    os.close(os.open(f"{folder}/{n:0200d}", os.O_CREAT | os.O_WRONLY, 0o600))
PY

"$quarvel" >"$work/quarvel.out" 2>&1 & pids+=($!)
for _ in $(seq 3000); do
  [ -e "$marker" ] && break
  sleep 0.02
done
[ -e "$marker" ] || fail "the window was never made"
[ -d "$leftover" ] || fail "the window was made only once the leftover had gone"
for _ in $(seq 1200); do
  [ -d "$leftover" ] || break
  sleep 0.1
done
[ ! -d "$leftover" ] || fail "the leftover stays two minutes after the start"
echo "start purge window test passed"
