# The work per replaced file alone, where syncs cost nothing: a ZIP of 20,000 files of 100 bytes in
# one folder extracted with policy overwrite over an earlier extraction of it, beside a fresh
# extraction, destination and temporary folder on a tmpfs. Eight paired rounds on one core
# (taskset, where there is one), a fresh run and an overwrite in turn; the medians.
# Target: overwrite at most 2 x fresh (CPU).
# BENCH_QVTOOL_BEFORE="LABEL=PATH ..." times other builds of qvtool (an earlier commit's) in the
# same rounds, each beside this one, so that a change is measured in one sitting.
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" != tmpfs ] || [ ! -w /dev/shm ]; then
  echo "   (no writable tmpfs at /dev/shm: not measured)"
  return 0
fi
shm_dir=$(mktemp -d /dev/shm/quarvel-bench-overwrite-one.XXXXXX)
python3 - "$shm_dir/one.zip" <<'PY'
import random, sys, zipfile
rng = random.Random(90)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(20000):
        z.writestr("d/f%05d.txt" % i, rng.randbytes(100))
PY
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$(($(nproc) - 1))")

builds=("this=$QVTOOL")
for other in ${BENCH_QVTOOL_BEFORE:-}; do builds+=("$other"); done
declare -A fresh_runs over_runs
for round in 1 2 3 4 5 6 7 8; do
  for build in "${builds[@]}"; do
    label=${build%%=*} program=${build#*=}
    out="$shm_dir/$label"
    rm -rf "$out"; mkdir -p "$out/tmp"
    measure "$label: extract, fresh" env TMPDIR="$out/tmp" "${pin[@]}" "$program" extract "$shm_dir/one.zip" "$out/o"
    fresh_runs[$label]+="$LAST_CPU "
    measure "$label: extract --policy overwrite" env TMPDIR="$out/tmp" "${pin[@]}" "$program" extract "$shm_dir/one.zip" "$out/o" --policy overwrite
    over_runs[$label]+="$LAST_CPU "
    [ -z "$(find "$out/o" -name '.*')" ] || echo "   (HIDDEN FILES LEFT in the destination)"
  done
done
median() { python3 -c "import statistics, sys; print('%.3f' % statistics.median(map(float, sys.argv[1:])))" "$@"; }
this_over=$(median ${over_runs[this]})
for build in "${builds[@]}"; do
  label=${build%%=*}
  fresh=$(median ${fresh_runs[$label]}) over=$(median ${over_runs[$label]})
  echo "   $label: median CPU of 8, fresh $fresh s, overwrite $over s; overwrite vs fresh (target at most 2):"
  ratio "$over" "$fresh"
  if [ "$label" != this ]; then echo "   this build's overwrite vs $label's:"; ratio "$this_over" "$over"; fi
done
rm -rf "$shm_dir"
