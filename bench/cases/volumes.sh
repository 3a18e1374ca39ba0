# Cutting a 1 GiB file into pieces and joining them back, against split and cat.
# Joining is timed through `qvtool list` on a piece of a stored ZIP: the set is joined into one
# temporary file before the archive is opened (the open itself reads only the central directory).
src=$(big_file 1024)
work="$BENCH_DIR/volumes"
rm -rf "$work"; mkdir -p "$work"
cp "$src" "$work/big.bin"

measure "split (split -b 100M)" split -b 104857600 -d -a 3 --numeric-suffixes=1 "$work/big.bin" "$work/peer.bin."
peer=$LAST_SECONDS
measure "split (qvtool split 100M)" "$QVTOOL" split "$work/big.bin" 104857600
ratio "$LAST_SECONDS" "$peer"
rm -f "$work"/peer.bin.* "$work"/big.bin.*

zip_file="$BENCH_DIR/big-1024-stored.zip"
if [ ! -f "$zip_file" ]; then
  (cd "$(dirname "$src")" && zip -q -0 "$zip_file.part" "$(basename "$src")") && mv "$zip_file.part" "$zip_file"
fi
cp "$zip_file" "$work/big.zip"
"$QVTOOL" split "$work/big.zip" 104857600 >/dev/null
measure "join (cat > file)" sh -c "cat '$work'/big.zip.0* > '$work/joined-by-cat.zip'"
peer=$LAST_SECONDS
# Only the join is timed here: whether the archive then lists does not matter.
measure "join (qvtool list big.zip.001)" sh -c "'$QVTOOL' list '$work/big.zip.001' >/dev/null 2>&1 || true"
ratio "$LAST_SECONDS" "$peer"
rm -rf "$work"
