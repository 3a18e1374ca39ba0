# Salvaging a damaged 1 GB tar (one header broken in the middle, the last member cut short):
# the peak memory must stay flat whatever the input size. GNU tar listing the same file is the
# reference.
out="$BENCH_DIR/tar-repair"; rm -rf "$out"; mkdir -p "$out"
python3 - "$out/damaged.tar" <<'PY'
import io, random, sys, tarfile
rng = random.Random(20)
chunk = rng.randbytes(1 << 20)
path = sys.argv[1]
with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as t:
    for i in range(64):
        data = bytes([i]) * 16 + chunk * 16
        info = tarfile.TarInfo(f"data/part-{i:02d}.bin")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
size = 0
with open(path, "r+b") as f:
    f.seek(0, 2); size = f.tell()
    # The 33rd member's header: one name byte changed, so its checksum no longer holds.
    f.seek(32 * (512 + 16 * (1 << 20) + 512) + 3)
    f.write(b"#")
    f.truncate(size - 10240 - (8 << 20))
PY
ls -l "$out/damaged.tar" | awk '{printf "   input %d bytes\n", $5}'
measure "quarvel repair (1 GB tar)" "$QVTOOL" repair "$out/damaged.tar"
q_kb=$LAST_KB
measure "GNU tar -tf (reference)" tar -tf "$out/damaged.tar"
ls -l "$out"/damaged.rebuilt.tar 2>/dev/null | awk '{printf "   rebuilt %d bytes\n", $5}'
echo "   quarvel peak memory: $q_kb KiB"
rm -rf "$out"
