# Creating a solid 7z at level 5 from the corpus, against 7zz a -mx5; then non-solid (one block per
# file on every core).
src=$(corpus)
out="$BENCH_DIR/7z-create"; rm -rf "$out"; mkdir -p "$out"
measure "quarvel create solid -mx5" "$QVTOOL" create "$out/q.7z" "$src" --level 5 --solid --threads "$(nproc)"
q=$LAST_SECONDS
measure "7zz a -mx5" 7zz a -mx5 -mmt"$(nproc)" "$out/p.7z" "$src"
ratio "$q" "$LAST_SECONDS"
# Default options (threads 0, every core) should match the explicit count. The two run in turns,
# best of three each, so that load from elsewhere falls on both alike.
best_default=""; best_explicit=$q
for round in 1 2 3; do
  measure "quarvel create solid -mx5, default threads" "$QVTOOL" create "$out/d.7z" "$src" --level 5 --solid
  best_default=$(smaller "$best_default" "$LAST_SECONDS"); rm -f "$out/d.7z"
  ((round == 3)) && break
  rm -f "$out/e.7z"
  measure "quarvel create solid -mx5 --threads $(nproc)" "$QVTOOL" create "$out/e.7z" "$src" --level 5 --solid --threads "$(nproc)"
  best_explicit=$(smaller "$best_explicit" "$LAST_SECONDS")
done
echo "   default vs --threads $(nproc), best of three each (target within 10%):"; ratio "$best_default" "$best_explicit"
python3 -c "import os,sys; q,p=os.path.getsize(sys.argv[1]),os.path.getsize(sys.argv[2]); print('   size ratio %.3f (%d vs %d)' % (q/p, q, p))" "$out/q.7z" "$out/p.7z"
measure "quarvel create non-solid -mx5" "$QVTOOL" create "$out/n.7z" "$src" --level 5 --threads "$(nproc)"
