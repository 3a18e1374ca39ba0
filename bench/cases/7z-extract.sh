# Extracting a solid 7zz -mx5 archive of the corpus, against 7zz x; then a selection of entries
# spread over the solid blocks, against 7zz x with the same file list.
src=$(corpus)
out="$BENCH_DIR/7z-extract"; rm -rf "$out"; mkdir -p "$out"
(cd "$src" && 7zz a -mx5 "$out/a.7z" . >/dev/null)
measure "quarvel extract solid -mx5" "$QVTOOL" extract "$out/a.7z" "$out/q"
q=$LAST_SECONDS
measure "7zz x" 7zz x -y -o"$out/p" "$out/a.7z"
ratio "$q" "$LAST_SECONDS"
diff -r "$out/q" "$out/p" >/dev/null && echo "   trees identical" || echo "   TREES DIFFER"
rm -rf "$out/q" "$out/p"

# Every 7th file entry: indices for qvtool, names for 7zz.
"$QVTOOL" list "$out/a.7z" | awk -F'\t' '$2 ~ /^f/ && NR % 7 == 0' > "$out/pick.tsv"
indices=$(cut -f1 "$out/pick.tsv" | paste -sd,)
cut -f8- "$out/pick.tsv" > "$out/names.txt"
echo "   selection: $(wc -l < "$out/pick.tsv") entries"
measure "quarvel extract selection" "$QVTOOL" extract "$out/a.7z" "$out/qs" --entries "$indices"
q=$LAST_SECONDS
measure "7zz x selection" 7zz x -y -o"$out/ps" "$out/a.7z" -i@"$out/names.txt"
ratio "$q" "$LAST_SECONDS"
diff -r "$out/qs" "$out/ps" >/dev/null && echo "   trees identical" || echo "   TREES DIFFER"
rm -rf "$out/qs" "$out/ps"
