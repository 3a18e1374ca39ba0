# Creating a solid 7z at level 5 from the corpus, against 7zz a -mx5; then non-solid (one block per
# file on every core).
src=$(corpus)
out="$BENCH_DIR/7z-create"; rm -rf "$out"; mkdir -p "$out"
measure "quarvel create solid -mx5" "$QVTOOL" create "$out/q.7z" "$src" --level 5 --solid --threads "$(nproc)"
q=$LAST_SECONDS
measure "7zz a -mx5" 7zz a -mx5 -mmt"$(nproc)" "$out/p.7z" "$src"
ratio "$q" "$LAST_SECONDS"
# Default options (threads 0, every core) should match the explicit count.
measure "quarvel create solid -mx5, default threads" "$QVTOOL" create "$out/d.7z" "$src" --level 5 --solid
echo "   default vs --threads $(nproc):"; ratio "$LAST_SECONDS" "$q"
python3 -c "import os,sys; q,p=os.path.getsize(sys.argv[1]),os.path.getsize(sys.argv[2]); print('   size ratio %.3f (%d vs %d)' % (q/p, q, p))" "$out/q.7z" "$out/p.7z"
measure "quarvel create non-solid -mx5" "$QVTOOL" create "$out/n.7z" "$src" --level 5 --threads "$(nproc)"
