#!/usr/bin/env bash
# A helper process ends with the process that started it: bsdtar, extracting a whole CAB into its
# run's work folder in the destination, stops writing there when qvtool is killed, and when the bridge is killed while its
# command runs on a worker thread. bsdtar is held still (SIGSTOP) once it writes, its starter is
# killed, then bsdtar is let go: a bsdtar that outlived its starter would finish the file.
#   helpers_end_test.sh QVTOOL QVBRIDGE
set -euo pipefail

qvtool=$1
qvbridge=$2
for tool in gcab bsdtar python3; do
  command -v "$tool" >/dev/null || { echo "helpers end test skipped: $tool is missing"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config

python3 - "$qvtool" "$qvbridge" "$work" <<'PY'
import glob, json, os, signal, subprocess, sys, time

qvtool, qvbridge, work = sys.argv[1:4]
SIZE = 64 << 20
failures = []

# 64 MiB of zeros in a CAB: half a MiB on disk, long enough to write out.
with open(f"{work}/big.bin", "wb") as f:
    for _ in range(SIZE >> 20):
        f.write(bytes(1 << 20))
subprocess.run(["gcab", "-c", "-z", "big.cab", "big.bin"], cwd=work, check=True)
os.remove(f"{work}/big.bin")
cab = f"{work}/big.cab"


def wait_for(ready, what, limit=120):
    deadline = time.monotonic() + limit
    while True:
        found = ready()
        if found:
            return found
        if time.monotonic() > deadline:
            raise SystemExit(f"gave up waiting for {what}")
        time.sleep(0.001)


def descendants(pid):
    """Every process below `pid`, over all its threads' children."""
    found = []
    for children in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            for child in open(children).read().split():
                found.append(int(child))
                found += descendants(int(child))
        except OSError:
            pass
    return found


def bsdtar_below(pid):
    for child in descendants(pid):
        try:
            if os.path.basename(open(f"/proc/{child}/cmdline", "rb").read().split(b"\0")[0]) == b"bsdtar":
                return child
        except OSError:
            pass
    return None


def ended(pid):
    try:
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def check_helper_ends(name, starter, dest):
    """bsdtar, found below `starter` once it writes into `dest`, is stopped; the starter is killed."""
    def writing():
        written = glob.glob(f"{dest}/.quarvel-bsdtar-*/big.bin")
        return written and bsdtar_below(starter.pid) and (written[0], bsdtar_below(starter.pid))
    target, helper = wait_for(writing, f"{name}: bsdtar writing")
    os.kill(helper, signal.SIGSTOP)
    starter.kill()
    starter.wait()
    os.kill(helper, signal.SIGCONT)
    wait_for(lambda: ended(helper), f"{name}: bsdtar to end")
    size = os.path.getsize(target)
    if size >= SIZE:
        failures.append(f"{name}: bsdtar wrote the whole file after its starter was killed")
    print(f"{name}: {size} of {SIZE} bytes written", file=sys.stderr)


dest = f"{work}/from-qvtool"
check_helper_ends("qvtool", subprocess.Popen([qvtool, "extract", cab, dest]), dest)

dest = f"{work}/from-bridge"
bridge = subprocess.Popen([qvbridge, "--concurrent", "--settings-dir", f"{work}/settings"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
bridge.stdin.write(json.dumps({"id": 1, "cmd": "open", "path": cab}) + "\n")
bridge.stdin.flush()
opened = json.loads(bridge.stdout.readline())
while opened.get("event") != "done":
    opened = json.loads(bridge.stdout.readline())
if opened.get("ok") is not True:
    raise SystemExit(f"open failed: {opened}")
bridge.stdin.write(json.dumps({"id": 2, "cmd": "extract", "dest": dest, "indices": []}) + "\n")
bridge.stdin.flush()
check_helper_ends("bridge", bridge, dest)

sys.exit("\n".join(failures) if failures else 0)
PY
