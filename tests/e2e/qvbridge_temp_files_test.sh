#!/usr/bin/env bash
# The large temporary files of the bridge through qvbridge: the image a compressed tarball is
# decoded into is bounded by the user's limits, stops at a cancel, keeps the process's memory
# bounded and goes at quit; the joined copy of a volume set and the folder of a failed drag go at
# quit too. The tarballs are a few KB of bzip2 streams of zeros, made here.
#   qvbridge_temp_files_test.sh QVBRIDGE
set -euo pipefail

qvbridge=$1
command -v python3 >/dev/null || { echo "qvbridge temp files test skipped: python3 is missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work/tmp XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$TMPDIR"

python3 - "$qvbridge" "$work" <<'PY'
import bz2, glob, io, json, os, resource, shutil, subprocess, sys, tarfile, time, zipfile

qvbridge, work = sys.argv[1], sys.argv[2]
root = f"{os.environ['TMPDIR']}/quarvel-{os.geteuid()}"
GIB = 1 << 30
failures = []


def check(ok, what):
    """Records a failed expectation; every scenario runs, then the run fails with all of them."""
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


CHUNK = 256 << 20
ZEROS = bz2.compress(bytes(CHUNK))


def zeros_tarball(path, size):
    """A .tar.bz2 of one member of `size` zero bytes: bzip2 streams of zeros one after another."""
    info = tarfile.TarInfo("zeros")
    info.size = size
    assert size % CHUNK == 0
    with open(path, "wb") as f:
        f.write(bz2.compress(info.tobuf(format=tarfile.GNU_FORMAT)))
        for _ in range(size // CHUNK):
            f.write(ZEROS)
        f.write(bz2.compress(bytes(1024)))


def settings_dir(name, safety):
    folder = f"{work}/settings-{name}"
    os.makedirs(folder, exist_ok=True)
    if safety:
        with open(f"{folder}/quarvel.json", "w") as f:
            json.dump({"safety": safety}, f)
    return folder


def nothing_left(scenario):
    """Checks that no temporary file or open-with folder is left, then clears them for the next."""
    found = sorted(glob.glob(f"{root}/quarvel-*.tmp") + glob.glob(f"{root}/quarvel-open/*"))
    check(found == [], f"{scenario}: left behind {found}")
    for path in found:
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def run(lines, settings, concurrent=False):
    """Runs qvbridge over the messages; gives the done events by id and the child's peak RSS (KiB)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    args = [qvbridge, "--timeout", "600", "--settings-dir", settings] + (["--concurrent"] if concurrent else [])
    done = subprocess.run(args, input="".join(json.dumps(m) + "\n" for m in lines), capture_output=True,
                          text=True, timeout=600)
    events = [json.loads(line) for line in done.stdout.splitlines()]
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    answered = {e["id"]: e for e in events if e["event"] == "done"}
    return {i: answered.get(i, {}) for i in range(1, 4)}, (peak if peak > before else None), done


# Memory and quit: a 1 GiB image opens with the process well below its size, and quit removes it.
# (First, as the peak is taken over every child so far.)
mid = f"{work}/mid.tar.bz2"
zeros_tarball(mid, GIB)
done, peak_kib, proc = run([{"id": 1, "cmd": "open", "path": mid}, {"id": 2, "cmd": "quit"}],
                           settings_dir("default", None))
check(done[1].get("ok") is True and done[1]["result"]["entries"][0]["size"] == GIB, done)
if not os.environ.get("QV_SANITIZED"):
    check(peak_kib is not None and peak_kib < 640 * 1024, f"memory: peak RSS {peak_kib} KiB")
nothing_left("memory and quit")

big = f"{work}/big.tar.bz2"
zeros_tarball(big, 4 * GIB)
check(os.path.getsize(big) < 4096, os.path.getsize(big))

# Limits: a total of 1 GiB refuses the 4 GiB image as a security block, with nothing left.
done, _, proc = run([{"id": 1, "cmd": "open", "path": big}], settings_dir("small", {"max_total_gb": 1}))
check(done[1].get("code") == 4 and done[1].get("message") == "安全拦截: 总解压量超限，已中止", done[1])
nothing_left("limits")

# Cancel: the open stops once its image has started on disk, and the image goes with it.
child = subprocess.Popen([qvbridge, "--concurrent", "--timeout", "600", "--settings-dir", settings_dir("default", None)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
child.stdin.write(json.dumps({"id": 1, "cmd": "open", "path": big}) + "\n")
child.stdin.flush()
deadline = time.monotonic() + 300
while not glob.glob(f"{root}/quarvel-tape-*.tmp") and child.poll() is None and time.monotonic() < deadline:
    time.sleep(0.05)
child.stdin.write(json.dumps({"id": 2, "cmd": "cancel"}) + "\n")
child.stdin.close()
# The image stops growing at the cancel: it never gets near the member's 4 GiB.
largest = 0
while child.poll() is None:
    for image in glob.glob(f"{root}/quarvel-tape-*.tmp"):
        try:
            largest = max(largest, os.stat(image).st_size)
        except FileNotFoundError:
            pass
    time.sleep(0.05)
out = child.stdout.read()
done = {e["id"]: e for e in map(json.loads, out.splitlines()) if e["event"] == "done"}
check(done.get(1, {}).get("code") == 3, done)
check(largest < 2 * GIB, f"cancel: the image grew to {largest} bytes")
nothing_left("cancel")

# The joined copy of a volume set goes at quit.
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr("a.txt", "volume " * 5000)
data = buf.getvalue()
half = len(data) // 2
for n, piece in ((1, data[:half]), (2, data[half:])):
    with open(f"{work}/set.zip.{n:03}", "wb") as f:
        f.write(piece)
done, _, proc = run([{"id": 1, "cmd": "open", "path": f"{work}/set.zip.001"}, {"id": 2, "cmd": "quit"}],
                    settings_dir("default", None))
check(done[1].get("ok") is True, done)
nothing_left("joined copy")

# A drag that fails half way leaves its folder to quit: the second entry's CRC is wrong.
with zipfile.ZipFile(f"{work}/drag.zip", "w") as z:
    z.writestr("good.txt", "good " * 100)
    z.writestr("bad.txt", "bad " * 100)
raw = bytearray(open(f"{work}/drag.zip", "rb").read())
at = raw.index(b"PK\x01\x02", raw.index(b"PK\x01\x02") + 4)
raw[at + 16] ^= 0xFF
open(f"{work}/drag.zip", "wb").write(raw)
done, _, proc = run([{"id": 1, "cmd": "open", "path": f"{work}/drag.zip"},
                     {"id": 2, "cmd": "drag_out", "indices": [0, 1]}, {"id": 3, "cmd": "quit"}],
                    settings_dir("default", None))
check(done[1].get("ok") is True and done[2].get("ok") is False, done)
nothing_left("failed drag")
sys.exit(f"{len(failures)} expectation(s) failed" if failures else 0)
PY
