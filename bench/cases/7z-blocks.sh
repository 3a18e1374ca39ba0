# Non-solid 7z archives (7zz a -ms=off: one block per file): 20,000 small files, then 20,000 and
# 60,000 one-byte files, tested and extracted by Quarvel against 7zz t and 7zz x. The cost of a
# block must not grow with the blocks before it: the small-file archive within 3 x 7zz, and the
# 60,000-block archive about 3 x the 20,000-block one.
out="$BENCH_DIR/7z-blocks"
rm -rf "$out"; mkdir -p "$out"
python3 - "$out" <<'PY'
import os, random, sys
out = sys.argv[1]
rng = random.Random(42)
for tree, count, size in (("small", 20_000, None), ("one20k", 20_000, 1), ("one60k", 60_000, 1)):
    for i in range(count):
        d = os.path.join(out, tree, "d%03d" % (i // 500))
        os.makedirs(d, exist_ok=True)
        data = (b"line %d of a small file\n" % i) * rng.randint(1, 40) if size is None else b"%c" % (97 + i % 26)
        with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
            f.write(data)
PY

declare -A test_q extract_q
for tree in small one20k one60k; do
  echo "  $tree: $(find "$out/$tree" -type f | wc -l) files, one block each"
  (cd "$out/$tree" && 7zz a -ms=off "$out/$tree.7z" . >/dev/null)
  measure "qvtool test" "$QVTOOL" test "$out/$tree.7z"
  q=$LAST_SECONDS; test_q[$tree]=$q
  measure "7zz t" 7zz t "$out/$tree.7z"
  echo "   test time vs 7zz t:"; ratio "$q" "$LAST_SECONDS"
  measure "qvtool extract" "$QVTOOL" extract "$out/$tree.7z" "$out/q"
  q=$LAST_SECONDS; extract_q[$tree]=$q
  measure "7zz x" 7zz x -y -o"$out/p" "$out/$tree.7z"
  echo "   extract time vs 7zz x:"; ratio "$q" "$LAST_SECONDS"
  diff -r "$out/q" "$out/p" >/dev/null && echo "   trees identical" || echo "   TREES DIFFER"
  rm -rf "$out/q" "$out/p"
done
echo "  growth from 20,000 to 60,000 one-byte blocks (linear: about 3):"
echo "   test:"; ratio "${test_q[one60k]}" "${test_q[one20k]}"
echo "   extract:"; ratio "${extract_q[one60k]}" "${extract_q[one20k]}"
rm -rf "$out"
