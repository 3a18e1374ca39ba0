#!/bin/sh
# Removes everything install.sh added to the file managers' menus, and its marker folder.
set -eu
. "$(dirname "$0")/common.sh"
rm -f "$nautilus_extract" "$nautilus_extract_old" "$nautilus_open" "$kde_menu" "$nemo_extract" "$nemo_open"
if [ -d "$packages" ]; then
  for marker in "$packages"/Quarvel.Archiver_*; do
    [ -e "$marker" ] || [ -L "$marker" ] || continue
    rm -rf "$marker"
  done
  rmdir "$packages" 2>/dev/null || true
  rmdir "$(dirname "$packages")" 2>/dev/null || true
fi
