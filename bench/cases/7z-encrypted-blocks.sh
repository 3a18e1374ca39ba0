# An encrypted non-solid 7z of 2,000 small files with hidden names (one block per file), created by
# Quarvel beside the same create without a password and against 7zz a -ppw -mhe=on -ms=off; then
# one entry of it renamed through the command bridge (open, rename, which rewrites the archive)
# against `7zz rn` on a copy of the same archive. The password is stretched into a key once per
# archive written, not once per block: the encrypted create should take at most 1.5 x the plain one.
out="$BENCH_DIR/7z-encrypted-blocks"
rm -rf "$out"; mkdir -p "$out"
python3 - "$out/src" <<'PY'
import os, random, sys
out = sys.argv[1]
rng = random.Random(60)
for i in range(2_000):
    d = os.path.join(out, "d%02d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d.txt" % i), "wb") as f:
        f.write((b"line %d of a small file\n" % i) * rng.randint(1, 40))
PY
echo "  $(find "$out/src" -type f | wc -l) files, one block each"

# The two creates run in turns, best of three each, so that load from elsewhere falls on both alike.
plain=""; plain_cpu=""; q=""; q_cpu=""
for round in 1 2 3; do
  rm -f "$out/plain.7z" "$out/q.7z"
  measure "quarvel create non-solid, no password" "$QVTOOL" create "$out/plain.7z" "$out/src"
  plain=$(smaller "$plain" "$LAST_SECONDS"); plain_cpu=$(smaller "$plain_cpu" "$LAST_CPU")
  measure "quarvel create non-solid -p, hidden names" "$QVTOOL" create "$out/q.7z" "$out/src" -p pw --encrypt-header
  q=$(smaller "$q" "$LAST_SECONDS"); q_cpu=$(smaller "$q_cpu" "$LAST_CPU")
done
measure "7zz a -ppw -mhe=on -ms=off" 7zz a -ppw -mhe=on -ms=off "$out/p.7z" "$out/src"
echo "   encrypted vs no password, best of three, wall (target at most 1.5):"; ratio "$q" "$plain"
echo "   encrypted vs no password, best of three, CPU:"; ratio "$q_cpu" "$plain_cpu"
echo "   encrypted vs 7zz, wall:"; ratio "$q" "$LAST_SECONDS"
7zz t -ppw "$out/q.7z" >/dev/null && echo "   the archive passes 7zz t" || echo "   the archive FAILS 7zz t"
7zz l -pwrong "$out/q.7z" >/dev/null 2>&1 && echo "   NAMES LISTED with a wrong password" || echo "   names hidden from a wrong password"

# The rename: the same entry in copies of the archive Quarvel made.
cp "$out/q.7z" "$out/r.7z"; cp "$out/q.7z" "$out/rp.7z"
index=$(python3 - "$out/r.7z" <<'PY'
import subprocess, sys
listing = subprocess.run(["7zz", "l", "-slt", "-ppw", sys.argv[1]], capture_output=True, text=True, check=True).stdout
paths = [l[7:] for l in listing.splitlines() if l.startswith("Path = ")][1:]
print(paths.index("src/d10/f1000.txt"))
PY
)
mkdir -p "$out/settings"
printf '%s\n' "{\"id\":1,\"cmd\":\"open\",\"path\":\"$out/r.7z\",\"password\":\"pw\"}" \
  "{\"id\":2,\"cmd\":\"rename\",\"index\":$index,\"name\":\"renamed.txt\"}" > "$out/messages"
measure "quarvel rename one entry (encrypted)" sh -c "'$QVBRIDGE' --settings-dir '$out/settings' --timeout 3600 < '$out/messages'"
q=$LAST_SECONDS
measure "7zz rn -ppw" 7zz rn -ppw "$out/rp.7z" src/d10/f1000.txt src/d10/renamed.txt
ratio "$q" "$LAST_SECONDS"
7zz t -ppw "$out/r.7z" >/dev/null && echo "   the edited archive passes 7zz t" || echo "   the edited archive FAILS 7zz t"
7zz l -slt -ppw "$out/r.7z" | grep -qx "Path = src/d10/renamed.txt" && echo "   the entry is renamed" \
  || echo "   THE ENTRY IS NOT RENAMED"
7zz l -pwrong "$out/r.7z" >/dev/null 2>&1 && echo "   NAMES LISTED with a wrong password" || echo "   names still hidden"
rm -rf "$out"
