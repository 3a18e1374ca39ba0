# Shared by the benchmark cases: the corpus and the measuring helpers.

# A ~120 MB tree of real files (headers, scripts, programs), made once and kept in BENCH_DIR.
corpus() {
  local dir="$BENCH_DIR/corpus"
  if [ ! -f "$dir/.done" ]; then
    rm -rf "$dir"; mkdir -p "$dir/include" "$dir/bin"
    cp -r /usr/include/. "$dir/include/" 2>/dev/null || true
    # Programs up to ~25 MB.
    local total=0
    for f in /usr/bin/*; do
      [ -f "$f" ] && [ ! -L "$f" ] || continue
      local s; s=$(stat -c %s "$f")
      ((total + s > 25000000)) && break
      cp "$f" "$dir/bin/" && total=$((total + s))
    done
    # Links (some dangle once copied) are not part of the corpus.
    find "$dir" -type l -delete
    touch "$dir/.done"
  fi
  echo "$dir"
}

# A file of N MiB of mixed content (compressible text and random bytes).
big_file() {
  local mib=$1 path="$BENCH_DIR/big-$1.bin"
  if [ ! -f "$path" ]; then
    python3 - "$path" "$mib" <<'PY'
import random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(mib)
text = b"".join(b"line %d of the quarvel benchmark file\n" % i for i in range(20000))[: 1 << 19]
with open(path, "wb") as f:
    for _ in range(mib):
        f.write(rng.randbytes(1 << 19))
        f.write(text)
PY
  fi
  echo "$path"
}

# measure LABEL CMD...: runs CMD once, prints seconds, CPU seconds (user and system, CMD and its
# children) and peak memory, and sets LAST_SECONDS, LAST_CPU and LAST_KB.
measure() {
  local label=$1; shift
  local out user system; out=$(mktemp)
  /usr/bin/time -f "%e %U %S %M" -o "$out" "$@" >/dev/null 2>&1 || echo "   ($label exited non-zero)"
  read -r LAST_SECONDS user system LAST_KB < <(tail -n 1 "$out")
  rm -f "$out"
  LAST_CPU=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) + float(sys.argv[2])))" "$user" "$system")
  printf '   %-40s %8.2f s %8.2f s CPU %8d KiB\n' "$label" "$LAST_SECONDS" "$LAST_CPU" "$LAST_KB"
}

# smaller A B: the smaller of two times; an empty A counts as none.
smaller() {
  python3 -c "import sys; a,b=sys.argv[1],float(sys.argv[2]); print(b if not a else min(float(a),b))" "$1" "$2"
}

# ratio A B: prints A/B.
ratio() {
  python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('   ratio %.2f' % (a/b if b else float('nan')))" "$1" "$2"
}
