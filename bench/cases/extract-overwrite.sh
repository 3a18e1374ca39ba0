# A ZIP of 3,000 files of 100 bytes extracted with policy overwrite over an earlier extraction of
# it, against a fresh extraction, on the disk that holds the build folder (never a tmpfs, where a
# sync costs nothing): every replaced file must be on disk before it takes its name. unzip -o over
# its own earlier extraction is the peer (it rewrites the files in place, waiting for nothing).
# Twice: over files still in the page cache (extracted a moment before), and over files already
# on disk (synced first, as files extracted a while ago are). Best of three each, in turns.
# Target: overwrite at most 3 x fresh. Where that disk's file system has no journal whose commit
# covers a batch (each file is synced there), once more through a journaled ext4 made in a file on it.
# With each setting, the time of removing the files an overwrite replaces, alone: the part of an
# overwrite's cost that no way of syncing changes.
# Then the work per replaced file alone: 20,000 files on a tmpfs, where syncs cost nothing.
disk_dir=$(mktemp -d "$(dirname "$QVTOOL")/bench-overwrite.XXXXXX")
read -r device fstype < <(df --output=source,fstype "$disk_dir" | tail -n 1)
journal=""
one_sync=no  # whether one file's sync flushes a batch there
[ "$fstype" = xfs ] && one_sync=yes
if [ "$fstype" = ext4 ]; then
  task=$(cat "/sys/fs/ext4/$(basename "$(readlink -f "/sys/dev/block/$(mountpoint -d "$(df --output=target "$disk_dir" | tail -n 1)")")")/journal_task" 2>/dev/null || true)
  if [ "$task" = "<none>" ]; then journal=", no journal"; elif [ -n "$task" ]; then journal=", with a journal"; one_sync=yes; fi
fi
[ "$one_sync" = yes ] || journal="$journal: each file of a batch is synced"
echo "   on $device ($fstype$journal), in $disk_dir"

make_zip() {
  python3 - "$1" "$2" <<'PY'
import random, sys, zipfile
rng = random.Random(64)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(int(sys.argv[2])):
        z.writestr("d%02d/f%05d.txt" % (i // 1000, i), rng.randbytes(100))
PY
}

# overwrite_rounds DIR SYNCED: best-of-three figures of the four runs into DIR/q and DIR/u.
overwrite_rounds() {
  local out=$1 synced=$2
  fresh=""; over=""; fresh_wall=""; over_wall=""; peer_fresh=""; peer_over=""
  for round in 1 2 3; do
    rm -rf "$out/q" "$out/u"; sync -f "$out"
    measure "qvtool extract, fresh" env TMPDIR="$out/tmp" "$QVTOOL" extract "$out/small.zip" "$out/q"
    fresh=$(smaller "$fresh" "$LAST_CPU"); fresh_wall=$(smaller "$fresh_wall" "$LAST_SECONDS")
    [ "$synced" = yes ] && sync -f "$out/q"
    measure "qvtool extract --policy overwrite" env TMPDIR="$out/tmp" "$QVTOOL" extract "$out/small.zip" "$out/q" --policy overwrite
    over=$(smaller "$over" "$LAST_CPU"); over_wall=$(smaller "$over_wall" "$LAST_SECONDS")
    measure "unzip, fresh" unzip -q "$out/small.zip" -d "$out/u"
    peer_fresh=$(smaller "$peer_fresh" "$LAST_SECONDS")
    [ "$synced" = yes ] && sync -f "$out/u"
    measure "unzip -o over it" unzip -q -o "$out/small.zip" -d "$out/u"
    peer_over=$(smaller "$peer_over" "$LAST_SECONDS")
  done
  diff -r "$out/q" "$out/u" > /dev/null || echo "   (outputs differ)"
  [ -z "$(find "$out/q" -name '.*')" ] || echo "   (HIDDEN FILES LEFT in the destination)"
  # What any overwrite pays there before a sync: the replaced files' blocks are freed (at once,
  # with the disk told of each, on a file system mounted with discard and without a journal).
  [ "$synced" = yes ] && sync -f "$out/u"
  measure "rm -r of the files replaced, alone" rm -r "$out/u"
  removal=$LAST_SECONDS
}

# disk_rounds DIR: both settings in DIR, on the disk it lies on.
disk_rounds() {
  local out=$1
  mkdir -p "$out/tmp"
  make_zip "$out/small.zip" 3000
  for synced in no yes; do
    if [ "$synced" = no ]; then echo "   -- over files still in the page cache"; else echo "   -- over files already on disk"; fi
    overwrite_rounds "$out" "$synced"
    echo "   overwrite vs fresh, best of three, wall (target at most 3):"; ratio "$over_wall" "$fresh_wall"
    echo "   overwrite vs fresh, best of three, CPU:"; ratio "$over" "$fresh"
    echo "   unzip -o vs unzip fresh, best of three, wall:"; ratio "$peer_over" "$peer_fresh"
    echo "   overwrite vs unzip -o, wall:"; ratio "$over_wall" "$peer_over"
    echo "   removing the replaced files alone vs fresh, wall:"; ratio "$removal" "$fresh_wall"
  done
}
disk_rounds "$disk_dir"

# Where each file is synced there, the same disk once more through a journaled ext4 made in a file
# there, where one file's sync flushes a batch (root only: it is mounted in a mount namespace of
# its own).
if [ "$one_sync" = no ] && [ "$(id -u)" = 0 ] && command -v mkfs.ext4 >/dev/null && command -v unshare >/dev/null; then
  echo "   == a journaled ext4 in a file on $device"
  mkfs.ext4 -q -F -O has_journal "$disk_dir/ext4.img" 256M
  mkdir -p "$disk_dir/ext4"
  export -f disk_rounds overwrite_rounds make_zip measure smaller ratio
  unshare --mount --propagation private bash -c 'mount -o loop "$1/ext4.img" "$1/ext4" && disk_rounds "$1/ext4"' _ "$disk_dir" ||
    echo "   (no journaled ext4 could be mounted)"
fi
rm -rf "$disk_dir"

if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && [ -w /dev/shm ]; then
  echo "   -- the work per replaced file: 20,000 files on a tmpfs"
  shm_dir=$(mktemp -d /dev/shm/quarvel-bench-overwrite.XXXXXX)
  mkdir -p "$shm_dir/tmp"
  make_zip "$shm_dir/small.zip" 20000
  overwrite_rounds "$shm_dir" no
  echo "   overwrite vs fresh, best of three, CPU (target at most 2):"; ratio "$over" "$fresh"
  rm -rf "$shm_dir"
fi
