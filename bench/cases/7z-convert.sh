# A solid 7z of 24 files (about 38 MB, text and random bytes, made by a seeded generator) converted
# to ZIP by Quarvel, against the same done by the peers: `7zz x`, then `zip -r` of what it wrote.
# The conversion decodes each solid block once, not once per entry: it should take at most 1.5 x
# the peers. The same files in a non-solid 7z are converted too, for comparison.
out="$BENCH_DIR/7z-convert"
rm -rf "$out"; mkdir -p "$out/src"
python3 - "$out/src" <<'PY'
import os, random, sys
out = sys.argv[1]
rng = random.Random(65)
text = b"".join(b"line %d of a file in a solid block\n" % i for i in range(40000))
for i in range(24):
    with open(os.path.join(out, "f%02d.bin" % i), "wb") as f:
        for _ in range(4):
            f.write(rng.randbytes(200_000))
            f.write(text[: 200_000])
PY
echo "  $(find "$out/src" -type f | wc -l) files, $(du -sm "$out/src" | cut -f1) MB"
(cd "$out/src" && 7zz a -bd -ms=on -mx=5 "$out/solid.7z" . >/dev/null && 7zz a -bd -ms=off -mx=5 "$out/blocks.7z" . >/dev/null)

measure "quarvel convert solid 7z to zip" "$QVTOOL" convert "$out/solid.7z" "$out/q.zip" --format zip
q=$LAST_SECONDS
measure "7zz x, then zip -r" sh -c "7zz x -bd -y -o'$out/x' '$out/solid.7z' >/dev/null && cd '$out/x' && zip -qr '$out/p.zip' ."
peers=$LAST_SECONDS
echo "   quarvel vs the peers (target at most 1.5):"; ratio "$q" "$peers"
measure "quarvel convert non-solid 7z to zip" "$QVTOOL" convert "$out/blocks.7z" "$out/b.zip" --format zip
# Quarvel's own solid 7z lists each folder entry between the files of its block.
for f in "$out"/src/*; do mkdir -p "$out/tree/${f##*/}.d" && cp "$f" "$out/tree/${f##*/}.d/"; done
"$QVTOOL" create "$out/own.7z" "$out/tree" --solid >/dev/null
measure "quarvel convert its own solid 7z (a folder per file) to zip" "$QVTOOL" convert "$out/own.7z" "$out/o.zip" --format zip
echo "   against the peers' 7zz x and zip -r above (target at most 1.5):"; ratio "$LAST_SECONDS" "$peers"
unzip -tq "$out/q.zip" >/dev/null && echo "   the converted archive passes unzip -t" || echo "   the converted archive FAILS unzip -t"
rm -rf "$out"
