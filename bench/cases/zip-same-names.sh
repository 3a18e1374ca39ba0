# A ZIP of 70,000 entries that share one name, extracted with policy overwrite and rename, against
# the same archive with 70,000 distinct names as the yardstick (each same-name run should take
# about as long as it).
out="$BENCH_DIR/zip-same-names"
rm -rf "$out"; mkdir -p "$out"
python3 -W ignore - "$out" <<'PY'
import sys, zipfile
out = sys.argv[1]
for archive, name_of in (("same.zip", lambda i: "same.txt"), ("distinct.zip", lambda i: f"f{i}.txt")):
    with zipfile.ZipFile(f"{out}/{archive}", "w", zipfile.ZIP_STORED) as z:
        for i in range(70_000):
            z.writestr(name_of(i), b"%d\n" % i)
PY

measure "qvtool extract, distinct names" "$QVTOOL" extract "$out/distinct.zip" "$out/d"
d=$LAST_SECONDS
measure "qvtool extract, same name, overwrite" "$QVTOOL" extract "$out/same.zip" "$out/o" --policy overwrite
o=$LAST_SECONDS
[ "$(cat "$out/o/same.txt")" = 69999 ] || echo "   (overwrite did not keep the last entry)"
measure "qvtool extract, same name, rename" "$QVTOOL" extract "$out/same.zip" "$out/r" --policy rename
r=$LAST_SECONDS
[ "$(cat "$out/r/same (9999).txt")" = 9999 ] || echo "   (rename did not number the copies from 1)"
[ "$(find "$out/r" -type f | wc -l)" = 70000 ] || echo "   (rename did not write every entry)"
echo "   overwrite vs distinct names (target about 1):"; ratio "$o" "$d"
echo "   rename vs distinct names (target about 1):"; ratio "$r" "$d"
rm -rf "$out"
