# Shared harness of the real-window tests, sourced by each of them (bash, set -euo pipefail):
#
#   source "$(dirname "${BASH_SOURCE[0]}")/window_lib.sh"
#   [ "${1:-}" = --inside ] || run_under_xvfb "my test" "openbox xdotool xprop python3" "$@"
#   helper=$3                           # under Xvfb: --inside, the test's arguments, the scratch folder
#   window_env "$4"                     # sets $work, $log, pids; scratch TMPDIR and XDG folders
#   copy_quarvel "$2"                   # or quarvel=$2 when the settings file does not matter
#   start_wm
#   "$quarvel" ARCHIVE >"$work/quarvel.out" 2>&1 & pids+=($!); quarvel_pid=$!
#   wait_for "-> open id=" ; win=$(main_window) ; fail "why" ; screenshot NAME ; wait_ended
#
# A test may define on_fail to print more evidence after the bridge log. With QV_SHOT_DIR set
# (ctest sets it to the build folder's artefacts/window), a failure also saves a screenshot there.

# Outside Xvfb: checks the tools (exit 77 skips the test), makes the scratch folder and runs the
# test again under xvfb-run as `SCRIPT --inside ARGS... WORK`; the folder is removed afterwards.
# `xvfb_server_args`, when set, adds options of the X server (such as its key repeat).
#   run_under_xvfb LABEL "TOOL..." ARGS...
run_under_xvfb() {
  local label=$1 tools=$2 tool
  shift 2
  for tool in xvfb-run $tools; do
    command -v "$tool" >/dev/null || { echo "$label skipped: $tool is missing"; exit 77; }
  done
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  local status=0
  xvfb-run -a -s "-screen 0 1280x800x24 ${xvfb_server_args:-}" bash "$0" --inside "$@" "$work" || status=$?
  exit "$status"
}

# Under Xvfb: temporary files, settings and desktop data of every program started go to the
# scratch folder; $log is the bridge log quarvel writes there. Processes added to `pids` are
# killed when the test ends.
window_env() {
  work=$1
  export TMPDIR=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
  log=$work/quarvel-$(id -u)/quarvel-bridge.log
  pids=()
  trap window_cleanup EXIT
}
window_cleanup() { local p; for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }

# Runs quarvel from a copy in the scratch folder, so the settings file it keeps beside itself is
# written there: sets $quarvel.
copy_quarvel() {
  mkdir -p "$work/bin"
  cp "$1" "$work/bin/quarvel"
  quarvel=$work/bin/quarvel
}

# Registers a recorder as the desktop's default program for each MIME type given: every file or
# folder opened with it is a line of $work/opened.log. Needs $work/data and $work/config as the
# XDG folders (window_env sets them).
#   default_program_recorder MIME...
default_program_recorder() {
  local types
  types=$(printf '%s;' "$@")
  mkdir -p "$work/data/applications" "$work/config"
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s/opened.log"\n' "$work" > "$work/recorder.sh"
  chmod +x "$work/recorder.sh"
  cat > "$work/data/applications/qv-recorder.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Recorder
Exec=$work/recorder.sh %f
MimeType=$types
NoDisplay=true
DESKTOP
  { echo '[Default Applications]'; printf '%s=qv-recorder.desktop\n' "$@"; } > "$work/config/mimeapps.list"
}

# How many files the recorder has been given so far.
launched() { wc -l <"$work/opened.log"; }
# How many files the recorder was given after it had been given BEFORE: waits (up to 10 s) for
# WANT of them, as the desktop starts the program a moment after the command, and a second more
# for any beyond.
#   launches_since BEFORE WANT
launches_since() {
  for _ in $(seq 100); do [ $(($(launched) - $1)) -ge "$2" ] && break; sleep 0.1; done
  sleep 1
  echo $(($(launched) - $1))
}

fail() {
  echo "FAIL: $*"
  echo "---- bridge log"
  cat "$log" 2>/dev/null || true
  if [ -s "$work/openbox.log" ]; then echo "---- window manager"; cat "$work/openbox.log"; fi
  if declare -F on_fail >/dev/null; then on_fail || true; fi
  if [ -n "${QV_SHOT_DIR:-}" ]; then screenshot "failed-${0##*/}" || true; fi
  exit 1
}

# The names of the commands the page sent after the bridge log's first line holding FROM (and
# before the next one holding TO), one a line.
#   sent_between FROM TO
sent_between() {
  awk -v from="$1" -v to="$2" '
    index($0, from) { on = 1; next }
    index($0, to) { on = 0 }
    on && match($0, /-> [a-z_]+ id=/) { print substr($0, RSTART + 3, RLENGTH - 7) }' "$log"
}

# How many lines of the file (the bridge log unless given) contain the text.
count() {
  local n
  n=$(grep -cF -- "$1" "${2:-$log}" 2>/dev/null) || n=0
  echo "$n"
}

# Waits (up to a minute) until the file (the bridge log unless given) holds `count` lines
# containing the text.
#   wait_for TEXT [COUNT [FILE]]
wait_for() {
  local text=$1 want=${2:-1} file=${3:-$log}
  for _ in $(seq 600); do
    [ "$(count "$text" "$file")" -ge "$want" ] && return 0
    sleep 0.1
  done
  if [ "$file" = "$log" ]; then
    fail "no line with: $text (wanted $want)"
  fi
  fail "no line with: $text (wanted $want in $file)"
}

# Waits until the page's latest "qvtest state" line matches the extended regular expression
# PATTERN: earlier screens may have logged the same words.
#   wait_for_state PATTERN
wait_for_state() {
  for _ in $(seq 600); do
    grep -a "qvtest state" "$log" | tail -1 | grep -Eq -- "$1" && return 0
    sleep 0.1
  done
  fail "the latest state never matched: $1"
}

# Starts openbox and waits until it manages the screen and says it can activate windows. On a
# loaded machine openbox has been seen to fail to open the display at its start and end at once,
# the test then going on without a window manager: it is started again (five times at most), and
# the test fails, saying so, where none manages the screen within a minute.
start_wm() {
  local wm=0 starts=0
  for _ in $(seq 600); do
    if ((wm == 0)) || ! kill -0 "$wm" 2>/dev/null; then
      ((starts++ < 5)) || break
      openbox >>"$work/openbox.log" 2>&1 & wm=$!
      pids+=("$wm")
    fi
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' &&
      xprop -root _NET_SUPPORTED 2>/dev/null | grep -q '_NET_ACTIVE_WINDOW' && return 0
    sleep 0.1
  done
  fail "no window manager managed the screen (openbox started $((starts > 5 ? 5 : starts)) times)"
}

# Raises WINDOW and gives it the keyboard. On a loaded machine xdotool has been seen to find the
# window manager's list of abilities without activation and give up, so it asks again, and sets
# the focus directly as the last resort.
activate() {
  for _ in 1 2 3 4 5; do
    xdotool windowactivate --sync "$1" 2>/dev/null && return 0
    sleep 0.5
  done
  echo "window manager did not activate $1; focusing it directly" >&2
  xdotool windowfocus --sync "$1"
}

# The id of the first visible window whose title matches NAME_REGEX, waiting up to TIMEOUT seconds
# (default 60). xdotool's search gives up with BadWindow when a window it is looking at goes away
# meanwhile (a program starting or ending makes and drops windows), so it looks again.
find_window() {
  local deadline=$((SECONDS + ${2:-60})) id
  while ((SECONDS < deadline)); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) || true
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}

# The id of quarvel's main window, waiting until it shows.
main_window() { find_window '^Quarvel v1\.2\.0$'; }

# The visible windows of the process $quarvel_pid other than its main one: its file dialogs.
dialog_windows() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$quarvel_pid" 2>/dev/null); do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "Quarvel v1.2.0" ] || echo "$w"
  done
}

# Whether the process $quarvel_pid has ended: an ended child stays a zombie until waited for.
ended() {
  local s
  s=$(ps -o stat= -p "$quarvel_pid" 2>/dev/null) || return 0
  [[ $s == Z* ]]
}
# Waits (up to a minute) until $quarvel_pid has ended, failing with the message otherwise.
wait_ended() {
  for _ in $(seq 600); do ended && return 0; sleep 0.1; done
  fail "${1:-the window did not quit}"
}

# Saves the whole screen as NAME.png in $QV_SHOT_DIR (the scratch folder's shots/ unless set);
# prints the file's path. Needs ImageMagick's import.
screenshot() {
  local dir=${QV_SHOT_DIR:-$work/shots}
  command -v import >/dev/null || { echo "no screenshot: import is missing" >&2; return 1; }
  mkdir -p "$dir"
  import -window root "$dir/$1.png"
  echo "$dir/$1.png"
}

# Saves NAME.png of the screen (as screenshot does) once WINDOW has painted and settled: it shows
# more than a few flat colours (a window not painted yet is one), two captures of it in a row are
# alike, and with THEME (light or dark) its mean brightness is on that side of the middle. The
# screen lags behind the page on a loaded machine: polled for up to a minute.
#   settled_screenshot NAME WINDOW [THEME]
settled_screenshot() {
  local name=$1 window=$2 theme=${3:-} previous="" now colours brightness="" capture=$work/settling.miff
  for _ in $(seq 300); do
    if import -window "$window" "$capture" 2>/dev/null; then
      now=$(convert "$capture" rgb:- | md5sum)
      if [ "$now" = "$previous" ]; then
        colours=$(identify -format %k "$capture")
        brightness=$(convert "$capture" -colorspace Gray -format '%[fx:mean>0.5?1:0]' info:)
        if [ "$colours" -gt 64 ] && { [ -z "$theme" ] || [ "$brightness" = "$([ "$theme" = light ] && echo 1 || echo 0)" ]; }; then
          rm -f "$capture"
          screenshot "$name" >/dev/null
          return 0
        fi
      fi
      previous=$now
    fi
    sleep 0.2
  done
  fail "the window did not settle${theme:+ in the $theme theme} for the screenshot $name"
}

# The latest "qvtest state" line of the page (window_page_helpers.js: watch), and the value of
# NAME=value in it.
latest_state() { grep -a "qvtest state" "$log" | tail -1; }
state_field() { latest_state | sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

# Sets WIN_X and WIN_Y to WINDOW's position on the screen.
window_origin() { eval "$(xdotool getwindowgeometry --shell "$1" | sed 's/^/WIN_/')"; }
# Clicks (button 1 unless given) at the point the page last reported as "qvtest at NAME x,y",
# in the window whose origin window_origin set.
#   click_at NAME [BUTTON]
click_at() {
  local xy
  xy=$(grep -a "qvtest at $1 " "$log" | tail -1 | awk '{print $NF}')
  [[ $xy == *,* ]] || fail "the page shows no $1 to click (${xy:-never reported})"
  xdotool mousemove $((WIN_X + ${xy%,*})) $((WIN_Y + ${xy#*,}))
  sleep 0.05
  xdotool click "${2:-1}"
}

# The names in the ZIP archive, sorted, on one line.
zip_names() { python3 -c 'import sys, zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$1"; }
# Saves the opened archive with Ctrl+S and waits until it is saved: the page's state reports the
# text of the save button as save= (blanks as "_"), "保存" with nothing left to save.
save_opened() {
  local n
  n=$(count "-> apply_ops id=")
  xdotool key ctrl+s
  wait_for "-> apply_ops id=" $((n + 1))
  wait_for_state "save=保存 "
}

# Waits (up to a minute) until a file dialog of $quarvel_pid shows and has the keyboard: keys
# typed sooner go to the main window, where Enter presses the button that opened the dialog.
wait_dialog_focused() {
  local d
  for _ in $(seq 600); do
    d=$(dialog_windows | head -1)
    [ -n "$d" ] && [ "$(xdotool getactivewindow 2>/dev/null)" = "$d" ] && return 0
    sleep 0.1
  done
  fail "no file dialog took the focus"
}

# Answers the file dialog WINDOW with PATH, typed into its location field.
# Each key goes only while the dialog has the keyboard: the window manager may give it back to
# the main window meanwhile, where Enter would press the button that opened the dialog again.
type_path() {
  activate "$1"; sleep 0.3
  has_keys "$1" || return 0
  xdotool key --clearmodifiers ctrl+l; sleep 0.3
  # A retry finds the text of the last attempt there.
  has_keys "$1" || return 0
  xdotool key --clearmodifiers ctrl+a; sleep 0.1
  has_keys "$1" || return 0
  xdotool type --delay 15 "$2"; sleep 0.3
  has_keys "$1" || return 0
  xdotool key Return
}
has_keys() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
# Types the path into the first dialog until the log holds the answer: on a loaded machine the
# window manager can take the focus back while the keys are sent, and they are lost.
type_path_until() {
  local path=$1 want=$2
  for _ in 1 2 3 4 5; do
    [ "$(count "$want")" -ge 1 ] && return 0
    type_path "$(dialog_windows | head -1)" "$path"
    for _ in $(seq 50); do [ "$(count "$want")" -ge 1 ] && return 0; sleep 0.1; done
  done
  fail "no line with: $want (wanted 1)"
}
