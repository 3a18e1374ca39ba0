# Creating and extracting .tar.gz and .tar.zst of the corpus: Quarvel against GNU tar driving the
# same compressor (tar -czf / -xzf, tar --zstd).
src=$(corpus)
out="$BENCH_DIR/tar"
rm -rf "$out"; mkdir -p "$out"
cat $(find "$src" -type f) > /dev/null 2>&1 || true
parent=$(dirname "$src"); name=$(basename "$src")

for kind in gz zst; do
  if [ "$kind" = gz ]; then flag=-z; else flag=--zstd; fi
  echo "  .tar.$kind"
  measure "qvtool create" "$QVTOOL" create "$out/q.tar.$kind" "$src"
  q=$LAST_SECONDS
  measure "tar $flag -cf" tar $flag -cf "$out/t.tar.$kind" -C "$parent" "$name"
  t=$LAST_SECONDS
  printf '   sizes: quarvel %d, tar %d bytes\n' "$(stat -c %s "$out/q.tar.$kind")" "$(stat -c %s "$out/t.tar.$kind")"
  echo "   create time vs tar:"; ratio "$q" "$t"
  if [ "$kind" = zst ]; then
    # The row above uses the default (threads 0, every core); it should match the explicit count.
    measure "qvtool create --threads $(nproc)" "$QVTOOL" create "$out/n.tar.$kind" "$src" --threads "$(nproc)"
    echo "   default vs --threads $(nproc):"; ratio "$q" "$LAST_SECONDS"
  fi

  rm -rf "$out/xq" "$out/xt"; mkdir -p "$out/xq" "$out/xt"
  measure "qvtool extract" "$QVTOOL" extract "$out/t.tar.$kind" "$out/xq"
  q=$LAST_SECONDS
  measure "tar $flag -xf" tar $flag -xf "$out/t.tar.$kind" -C "$out/xt"
  t=$LAST_SECONDS
  diff -r "$out/xq" "$out/xt" > /dev/null || echo "   (extracted trees differ)"
  echo "   extract time vs tar:"; ratio "$q" "$t"
  rm -rf "$out/xq" "$out/xt"
done
rm -rf "$out"
