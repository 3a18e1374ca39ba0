#!/usr/bin/env bash
# The extraction limits of the settings folder given to qvbridge bound an edit, a conversion and
# the open-with copies: with a ratio limit of 2 each of them is refused with the limit's own error
# and leaves the archive as it was; with the default settings each one succeeds.
#   qvbridge_limits_test.sh QVBRIDGE
set -euo pipefail

qvbridge=$1
for tool in zip python3; do
  command -v "$tool" >/dev/null || { echo "qvbridge limits test skipped: $tool is missing"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config

python3 - "$qvbridge" "$work" <<'PY'
import hashlib, json, os, random, shutil, subprocess, sys, zipfile

qvbridge, work = sys.argv[1], sys.argv[2]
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

# (command, message after open, check of a successful answer)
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
    ("rename", lambda case: {"cmd": "rename", "index": 1, "name": "renamed.txt"}, renamed),
    ("convert", lambda case: {"cmd": "convert", "out": f"{case}/out.zip", "format": "zip"}, converted),
    ("reveal", lambda case: {"cmd": "reveal", "index": 0}, revealed),
    ("drag_out", lambda case: {"cmd": "drag_out", "indices": [0]}, dragged),
]

failures = []
for cmd, message, check in commands:
    for name in settings:
        case = f"{work}/{cmd}-{name}"
        os.makedirs(case)
        archive = f"{case}/a.zip"
        shutil.copyfile(pristine, archive)
        lines = [{"id": 1, "cmd": "open", "path": archive}, dict(id=2, **message(case))]
        run = subprocess.run([qvbridge, "--settings-dir", f"{work}/settings-{name}"],
                             input="".join(json.dumps(l) + "\n" for l in lines),
                             capture_output=True, text=True)
        label = f"{cmd} with the {name} settings"
        try:
            assert run.returncode == 0, f"qvbridge ended with {run.returncode}: {run.stderr}"
            done = {e["id"]: e for e in map(json.loads, run.stdout.splitlines()) if e["event"] == "done"}
            assert done[1]["ok"], done[1]
            assert [e["name"] for e in done[1]["result"]["entries"]] == ["big.txt", "small.txt"], done[1]
            answer = done[2]
            if name == "strict":
                assert not answer["ok"], answer
                assert answer["message"].startswith("安全拦截: 压缩比异常"), answer
                with open(archive, "rb") as f, open(pristine, "rb") as g:
                    assert hashlib.sha256(f.read()).digest() == hashlib.sha256(g.read()).digest(), "archive changed"
                assert not os.path.exists(f"{case}/out.zip"), "a refused conversion left its output"
            else:
                assert answer["ok"], answer
                check(answer["result"], case)
        except (AssertionError, KeyError) as e:
            failures.append(f"{label}: {e!r}\n{run.stdout}")
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
PY
echo "qvbridge limits test passed"
