# Converting a corpus ZIP into tar.gz, against 7zz extracting it and tar packing the tree; then
# salvaging the same ZIP cut before its central directory, against `zip -FF`.
src=$(corpus)
out="$BENCH_DIR/repair"; rm -rf "$out"; mkdir -p "$out/tree"
(cd "$src" && zip -q -r "$out/in.zip" .)
measure "quarvel convert zip -> tar.gz" "$QVTOOL" convert "$out/in.zip" "$out/q.tar.gz" --format tar.gz
q=$LAST_SECONDS
measure "7zz x + tar -czf" sh -c "7zz x -bd -y -o'$out/tree' '$out/in.zip' >/dev/null && tar -czf '$out/p.tar.gz' -C '$out/tree' ."
ratio "$q" "$LAST_SECONDS"
python3 -c "
import sys, zipfile
start = zipfile.ZipFile(sys.argv[1]).start_dir
data = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(data[:start])" "$out/in.zip" "$out/cut.zip"
cp "$out/cut.zip" "$out/cut2.zip"
measure "quarvel repair (no central directory)" "$QVTOOL" repair "$out/cut.zip"
q=$LAST_SECONDS
measure "zip -FF" sh -c "yes | zip -FF '$out/cut2.zip' --out '$out/fixed.zip' >/dev/null 2>&1"
ratio "$q" "$LAST_SECONDS"
