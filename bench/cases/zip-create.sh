# Creating a ZIP of the corpus at the default level: Quarvel against zip -6 -r and 7zz a -tzip -mx5.
src=$(corpus)
out="$BENCH_DIR/zip-create"
rm -rf "$out"; mkdir -p "$out"
# Warm the page cache so the first tool does not pay for the disk alone.
cat $(find "$src" -type f) > /dev/null 2>&1 || true

measure "qvtool create (level 6)" "$QVTOOL" create "$out/q.zip" "$src"
q=$LAST_SECONDS
measure "zip -6 -r" sh -c "cd '$(dirname "$src")' && zip -q -6 -r '$out/z.zip' '$(basename "$src")'"
z=$LAST_SECONDS
measure "7zz a -tzip -mx5" 7zz a -bd -tzip -mx5 "$out/s.zip" "$src"
s=$LAST_SECONDS

qs=$(stat -c %s "$out/q.zip"); zs=$(stat -c %s "$out/z.zip"); ss=$(stat -c %s "$out/s.zip")
printf '   sizes: quarvel %d, zip %d, 7zz %d bytes\n' "$qs" "$zs" "$ss"
echo "   time vs the faster peer:"; ratio "$q" "$(python3 -c "print(min($z, $s))")"
echo "   size vs zip:"; ratio "$qs" "$zs"
rm -rf "$out"
