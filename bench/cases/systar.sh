# Extracting an ISO made from the corpus (Rock Ridge and Joliet) through bsdtar, against bsdtar -xf
# itself: the whole archive in one direct run, then member by member from the extraction cache
# (Skip into a folder that is not empty).
src=$(corpus)
out="$BENCH_DIR/systar"; rm -rf "$out"; mkdir -p "$out/p" "$out/q" "$out/m"
xorriso -outdev "$out/c.iso" -joliet on -rockridge on -map "$src" / >/dev/null 2>&1
measure "bsdtar -xf" bsdtar -xf "$out/c.iso" -C "$out/p"
p=$LAST_SECONDS
measure "quarvel extract (direct run)" "$QVTOOL" extract "$out/c.iso" "$out/q"
ratio "$LAST_SECONDS" "$p"
touch "$out/m/already-here"
measure "quarvel extract --policy skip (by member)" "$QVTOOL" extract "$out/c.iso" "$out/m" --policy skip
ratio "$LAST_SECONDS" "$p"
measure "quarvel list" "$QVTOOL" list "$out/c.iso"
