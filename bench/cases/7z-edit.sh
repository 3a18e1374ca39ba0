# Deleting one small entry from a non-solid 7z of one 300 MB file and 100 small ones, through the
# command bridge (open, delete, which rewrites the archive), against `7zz d` on a copy of the same
# archive. The large file is what the rewrite spends its time on: it is compressed by every core.
out="$BENCH_DIR/7z-edit"; rm -rf "$out"; mkdir -p "$out/in"
cp "$(big_file 300)" "$out/in/large.bin"
for i in $(seq 1 100); do printf 'small file %d\n' "$i" > "$out/in/small-$i.txt"; done
(cd "$out/in" && 7zz a -bd -ms=off -mx5 "$out/source.7z" . >/dev/null)
cp "$out/source.7z" "$out/q.7z"; cp "$out/source.7z" "$out/p.7z"
index=$(python3 - "$out/q.7z" <<'PY'
import subprocess, sys
listing = subprocess.run(["7zz", "l", "-slt", sys.argv[1]], capture_output=True, text=True, check=True).stdout
paths = [l[7:] for l in listing.splitlines() if l.startswith("Path = ")][1:]
print(paths.index("small-50.txt"))
PY
)
mkdir -p "$out/settings"
printf '%s\n' "{\"id\":1,\"cmd\":\"open\",\"path\":\"$out/q.7z\"}" "{\"id\":2,\"cmd\":\"delete\",\"indices\":[$index]}" \
  > "$out/messages"
measure "quarvel delete one entry (non-solid)" sh -c "'$QVBRIDGE' --settings-dir '$out/settings' --timeout 3600 < '$out/messages'"
q=$LAST_SECONDS
measure "7zz d" 7zz d "$out/p.7z" small-50.txt
ratio "$q" "$LAST_SECONDS"
7zz t "$out/q.7z" >/dev/null && echo "   the edited archive passes 7zz t" || echo "   the edited archive FAILS 7zz t"
