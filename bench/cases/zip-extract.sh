# Extracting a ZIP of the corpus made by zip -6: Quarvel against unzip, in the same run.
src=$(corpus)
out="$BENCH_DIR/zip-extract"
rm -rf "$out"; mkdir -p "$out"
(cd "$(dirname "$src")" && zip -q -6 -r "$out/a.zip" "$(basename "$src")")
cat "$out/a.zip" > /dev/null

measure "qvtool extract" "$QVTOOL" extract "$out/a.zip" "$out/q"
q=$LAST_SECONDS
measure "unzip" unzip -q "$out/a.zip" -d "$out/u"
u=$LAST_SECONDS
diff -r "$out/q" "$out/u" > /dev/null || echo "   (outputs differ)"
echo "   time vs unzip (target at most 0.50):"; ratio "$q" "$u"
rm -rf "$out"
