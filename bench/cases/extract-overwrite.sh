# A ZIP of 20,000 files of 100 bytes extracted with policy overwrite over an earlier extraction of
# it, against a fresh extraction, with the destination and the temporary folder on a tmpfs (where
# a sync costs nothing, so the work done per replaced file shows); unzip -o over its own earlier
# extraction as the peer. Best of three each, in turns. Target: overwrite at most 2 x fresh.
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && [ -w /dev/shm ]; then
  out=$(mktemp -d /dev/shm/quarvel-bench-overwrite.XXXXXX)
else
  out="$BENCH_DIR/extract-overwrite"; rm -rf "$out"; mkdir -p "$out"
  echo "   (no writable tmpfs at /dev/shm: measured in $out)"
fi
mkdir -p "$out/tmp"
python3 - "$out/small.zip" <<'PY'
import random, sys, zipfile
rng = random.Random(64)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(20_000):
        z.writestr("d%02d/f%05d.txt" % (i // 1000, i), rng.randbytes(100))
PY

fresh=""; over=""; fresh_wall=""; over_wall=""; peer_fresh=""; peer_over=""
for round in 1 2 3; do
  rm -rf "$out/q" "$out/u"
  measure "qvtool extract, fresh" env TMPDIR="$out/tmp" "$QVTOOL" extract "$out/small.zip" "$out/q"
  fresh=$(smaller "$fresh" "$LAST_CPU"); fresh_wall=$(smaller "$fresh_wall" "$LAST_SECONDS")
  measure "qvtool extract --policy overwrite" env TMPDIR="$out/tmp" "$QVTOOL" extract "$out/small.zip" "$out/q" --policy overwrite
  over=$(smaller "$over" "$LAST_CPU"); over_wall=$(smaller "$over_wall" "$LAST_SECONDS")
  measure "unzip, fresh" unzip -q "$out/small.zip" -d "$out/u"
  peer_fresh=$(smaller "$peer_fresh" "$LAST_CPU")
  measure "unzip -o over it" unzip -q -o "$out/small.zip" -d "$out/u"
  peer_over=$(smaller "$peer_over" "$LAST_CPU")
done
diff -r "$out/q" "$out/u" > /dev/null || echo "   (outputs differ)"
[ -z "$(find "$out/q" -name '.*')" ] || echo "   (HIDDEN FILES LEFT in the destination)"
echo "   overwrite vs fresh, best of three, wall (target at most 2):"; ratio "$over_wall" "$fresh_wall"
echo "   overwrite vs fresh, best of three, CPU:"; ratio "$over" "$fresh"
echo "   unzip -o vs unzip fresh, best of three, CPU:"; ratio "$peer_over" "$peer_fresh"
echo "   overwrite vs unzip -o, CPU:"; ratio "$over" "$peer_over"
rm -rf "$out"
