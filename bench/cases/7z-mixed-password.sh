# A 7z of a plain block and an encrypted solid block of 200 MiB whose smallest file comes last,
# extracted whole with the right password against 7zz x. The password is checked on that block
# before anything is written; the extraction then writes from the same decode, so the block is
# decoded once, as 7zz does. The archive is kept in BENCH_DIR between runs.
out="$BENCH_DIR/7z-mixed-password"
if [ ! -f "$out/mixed.7z" ]; then
  rm -rf "$out"; mkdir -p "$out/in"
  cp "$(big_file 200)" "$out/in/big.bin"
  printf 'tail\n' > "$out/in/small.txt"
  printf 'plain\n' > "$out/in/plain.txt"
  # 7zz encrypts a whole call; in the solid block, .bin files come before .txt files.
  (cd "$out/in" && 7zz a -bd -bso0 ../mixed.7z plain.txt && 7zz a -bd -bso0 -pright ../mixed.7z big.bin small.txt)
  rm -rf "$out/in"
fi
rm -rf "$out/q" "$out/p"
measure "qvtool extract, right password" "$QVTOOL" extract "$out/mixed.7z" "$out/q" -p right
q=$LAST_SECONDS
measure "7zz x" 7zz x -y -pright -o"$out/p" "$out/mixed.7z"
ratio "$q" "$LAST_SECONDS"
diff -r "$out/q" "$out/p" >/dev/null && echo "   trees identical" || echo "   TREES DIFFER"
rm -rf "$out/q" "$out/p"
