#!/usr/bin/env bash
# The user's extraction limits bound the copies handed out (open-with and drag-out) but not the
# edits and conversions of the user's own archive: with a ratio limit of 2 the copies are refused
# with the limit's own error while a rename and a conversion succeed. Instead an edit or a
# conversion is refused up front, archive untouched, when the temporary folder has less room than
# the entries to stage, and fails cleanly (archive untouched, nothing left behind) when the disk
# fills anyway. The room cases run on small tmpfs mounts and are skipped where mounting is refused.
#   qvbridge_limits_test.sh QVBRIDGE
set -euo pipefail

qvbridge=$1
for tool in zip python3; do
  command -v "$tool" >/dev/null || { echo "qvbridge limits test skipped: $tool is missing"; exit 77; }
done
work=$(mktemp -d)
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export TMPDIR=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config

# Two small file systems: one too small to stage the entries, one that holds the staging but not
# the new archive beside the old one.
small_mounts=1
for name in tiny half; do
  mkdir -p "$work/$name"
  size=$([ "$name" = tiny ] && echo 2m || echo 5m)
  if mount -t tmpfs -o "size=$size,mode=0777" tmpfs "$work/$name" 2>/dev/null; then
    mounts+=("$work/$name")
  else
    small_mounts=0
  fi
done
[ "$small_mounts" = 1 ] || echo "qvbridge limits test: the room cases are skipped, tmpfs cannot be mounted here"

python3 - "$qvbridge" "$work" "$small_mounts" <<'PY'
import hashlib, json, os, random, shutil, subprocess, sys, zipfile

qvbridge, work, small_mounts = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
rng = random.Random(20261215)
src = f"{work}/src"
os.makedirs(src)
# Two letters at random deflate about sevenfold, and the packed size passes the 64 KiB below
# which no ratio is judged.
big = "".join(rng.choice("ab") for _ in range(1_000_000)).encode()
with open(f"{src}/big.txt", "wb") as f:
    f.write(big)
with open(f"{src}/small.txt", "w") as f:
    f.write("small\n")
pristine = f"{work}/pristine.zip"
subprocess.run(["zip", "-q", pristine, "big.txt", "small.txt"], cwd=src, check=True)
with zipfile.ZipFile(pristine) as z:
    info = z.getinfo("big.txt")
    assert info.compress_size >= 65537 and info.file_size // info.compress_size > 2, info

settings = {"strict": {"safety": {"max_ratio": 2}}, "default": None}
for name, doc in settings.items():
    os.makedirs(f"{work}/settings-{name}")
    if doc is not None:
        with open(f"{work}/settings-{name}/quarvel.json", "w") as f:
            json.dump(doc, f)

def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).digest()

def run_bridge(archive, message, settings_dir, tmpdir):
    lines = [{"id": 1, "cmd": "open", "path": archive}, dict(id=2, **message)]
    env = dict(os.environ, TMPDIR=tmpdir)
    run = subprocess.run([qvbridge, "--settings-dir", settings_dir],
                         input="".join(json.dumps(l) + "\n" for l in lines),
                         capture_output=True, text=True, env=env)
    assert run.returncode == 0, f"qvbridge ended with {run.returncode}: {run.stderr}"
    done = {e["id"]: e for e in map(json.loads, run.stdout.splitlines()) if e["event"] == "done"}
    assert done[1]["ok"], done[1]
    return done[2], run.stdout

# Everything of ours under a temporary folder or beside an archive once the bridge has ended.
def leftovers(*folders):
    found = []
    for folder in folders:
        for root, dirs, files in os.walk(folder):
            found += [os.path.join(root, n) for n in dirs + files
                      if n.startswith(("quarvel-edit-", "quarvel-convert-")) or ".qvrewrite" in n]
    return found

# (command, message after open, check of a successful answer, bound by the user's limits)
def renamed(result, case):
    assert {e["name"] for e in result["entries"]} == {"big.txt", "renamed.txt"}, result
def converted(result, case):
    with zipfile.ZipFile(result["out"]) as z:
        assert z.read("big.txt") == big
def revealed(result, case):
    assert open(result["path"], "rb").read() == big
def dragged(result, case):
    assert result["count"] == 1, result

commands = [
    ("rename", lambda case: {"cmd": "rename", "index": 1, "name": "renamed.txt"}, renamed, False),
    ("convert", lambda case: {"cmd": "convert", "out": f"{case}/out.zip", "format": "zip"}, converted, False),
    ("reveal", lambda case: {"cmd": "reveal", "index": 0}, revealed, True),
    ("drag_out", lambda case: {"cmd": "drag_out", "indices": [0]}, dragged, True),
]

failures = []
for cmd, message, check, bounded in commands:
    for name in settings:
        case = f"{work}/{cmd}-{name}"
        os.makedirs(case)
        archive = f"{case}/a.zip"
        shutil.copyfile(pristine, archive)
        label = f"{cmd} with the {name} settings"
        try:
            answer, out = run_bridge(archive, message(case), f"{work}/settings-{name}", work)
            if name == "strict" and bounded:
                assert not answer["ok"], answer
                assert answer["message"].startswith("安全拦截: 压缩比异常"), answer
                assert digest(archive) == digest(pristine), "archive changed"
            else:
                assert answer["ok"], answer
                check(answer["result"], case)
        except (AssertionError, KeyError) as e:
            failures.append(f"{label}: {e!r}")

if small_mounts:
    # tiny (2 MiB) cannot stage 3 MiB of zeros, though their archive is a few KiB on the work disk.
    # half (5 MiB) holds the archive of 2 MiB of random bytes and room to stage them, but not the
    # new archive written beside the old one: the disk fills while the new archive is made.
    zeros = f"{work}/zeros"
    os.makedirs(zeros)
    with open(f"{zeros}/zero.bin", "wb") as f:
        f.write(bytes(3 << 20))
    with open(f"{zeros}/note.txt", "w") as f:
        f.write("note\n")
    subprocess.run(["zip", "-q", f"{work}/zeros.zip", "zero.bin", "note.txt"], cwd=zeros, check=True)
    noise = f"{work}/noise"
    os.makedirs(noise)
    with open(f"{noise}/noise.bin", "wb") as f:
        f.write(rng.randbytes(2 << 20))
    with open(f"{noise}/note.txt", "w") as f:
        f.write("note\n")
    subprocess.run(["zip", "-q", "-0", f"{work}/noise.zip", "noise.bin", "note.txt"], cwd=noise, check=True)

    # (label, source archive, folder of the archive, temporary folder, expected in the message)
    room_cases = [
        ("no room to stage", f"{work}/zeros.zip", f"{work}/room-zeros", f"{work}/tiny", "空间不足"),
        ("disk fills", f"{work}/noise.zip", f"{work}/half/room-noise", f"{work}/half",
         "No space left on device (os error 28)"),
    ]
    for label, source, folder, tmpdir, expected in room_cases:
        for cmd, message in [("rename", lambda: {"cmd": "rename", "index": 1, "name": "renamed.txt"}),
                             ("convert", lambda: {"cmd": "convert", "out": f"{folder}/out.zip", "format": "zip"})]:
            os.makedirs(folder, exist_ok=True)
            archive = f"{folder}/a.zip"
            shutil.copyfile(source, archive)
            try:
                answer, out = run_bridge(archive, message(), f"{work}/settings-default", tmpdir)
                assert not answer["ok"], answer
                assert expected in answer["message"], answer
                assert digest(archive) == digest(source), "archive changed"
                assert not os.path.exists(f"{folder}/out.zip"), "a failed conversion left its output"
                assert leftovers(tmpdir, folder) == [], leftovers(tmpdir, folder)
            except (AssertionError, KeyError) as e:
                failures.append(f"{cmd}, {label}: {e!r}")
            shutil.rmtree(folder)

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
PY
echo "qvbridge limits test passed"
