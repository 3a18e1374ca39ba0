#!/bin/sh
# Adds Quarvel to the file managers' menus for the current user: Nautilus scripts, a KDE service
# menu and Nemo actions, each offering extraction through Quarvel's dialog and opening the files in
# Quarvel; then leaves the marker folder the program looks for. QUARVEL_PROGRAM names the program,
# QUARVEL_VERSION its version. "--self-sign" is accepted for the developer build and changes nothing
# here.
set -eu
for arg in "$@"; do
  case $arg in
    --self-sign) ;;
    *) echo "install.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done
program=${QUARVEL_PROGRAM:-}
case $program in
  /*) ;;
  *) echo "install.sh: QUARVEL_PROGRAM must be an absolute path" >&2; exit 2 ;;
esac
case $program in
  *%*|*'
'*) echo "install.sh: the program path cannot be written into a menu entry" >&2; exit 1 ;;
esac
version=$(printf '%s' "${QUARVEL_VERSION:-0}" | tr -c 'A-Za-z0-9.-' '_')
. "$(dirname "$0")/common.sh"

# The path as one argument of a desktop entry's Exec: quoted, with " ` $ \ escaped, and then
# every backslash doubled for the key file's string value.
exec_arg() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')"
}
# The path as one word of a shell script.
shell_word() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

types="application/zip;application/x-7z-compressed;application/x-tar;application/gzip;application/x-compressed-tar;application/x-bzip;application/x-bzip2;application/x-xz;application/zstd;application/vnd.ms-cab-compressed;application/x-cd-image;application/vnd.rar;application/x-bzip-compressed-tar;application/x-xz-compressed-tar;application/x-zstd-compressed-tar;"
extensions="zip;7z;tar;gz;tgz;bz2;xz;zst;cab;iso;rar;"
exec_program=$(exec_arg "$program")
word_program=$(shell_word "$program")

nautilus_script() {  # file, extra argument ("" or --extract)
  mkdir -p "$(dirname "$1")"
  {
    printf '#!/bin/sh\n'
    printf '# Quarvel: hands the selected files to the program, each as one absolute path.\n'
    printf '# Nautilus runs this in the shown folder with the chosen names as arguments; its\n'
    printf '# newline-separated list in the environment cannot carry names holding line breaks.\n'
    printf 'program=%s\n' "$word_program"
    printf 'for name do\n'
    printf '  case $name in /*) ;; *) name=$PWD/$name ;; esac\n'
    printf '  set -- "$@" "$name"\n'
    printf '  shift\n'
    printf 'done\n'
    if [ -n "$2" ]; then
      printf 'exec "$program" %s "$@"\n' "$2"
    else
      printf 'exec "$program" "$@"\n'
    fi
  } > "$1.tmp"
  chmod 755 "$1.tmp"
  mv -f "$1.tmp" "$1"
}

rm -f "$nautilus_extract_old"
nautilus_script "$nautilus_extract" --extract
nautilus_script "$nautilus_open" ""

mkdir -p "$(dirname "$kde_menu")"
cat > "$kde_menu.tmp" <<EOT
[Desktop Entry]
Type=Service
MimeType=$types
Actions=quarvelExtract;quarvelOpen;
X-KDE-Priority=TopLevel

[Desktop Action quarvelExtract]
Name=$extract_name
Exec=$exec_program --extract %F

[Desktop Action quarvelOpen]
Name=用 Quarvel 打开
Exec=$exec_program %F
EOT
chmod 755 "$kde_menu.tmp"
mv -f "$kde_menu.tmp" "$kde_menu"

nemo_action() {  # file, name, extra argument
  mkdir -p "$(dirname "$1")"
  {
    printf '[Nemo Action]\n'
    printf 'Name=%s\n' "$2"
    if [ -n "$3" ]; then
      printf 'Exec=%s %s %%F\n' "$exec_program" "$3"
    else
      printf 'Exec=%s %%F\n' "$exec_program"
    fi
    printf 'Selection=notnone\n'
    printf 'Extensions=%s\n' "$extensions"
  } > "$1.tmp"
  mv -f "$1.tmp" "$1"
}
nemo_action "$nemo_extract" "$extract_name" --extract
nemo_action "$nemo_open" "用 Quarvel 打开" ""

mkdir -p "$packages/Quarvel.Archiver_$version"
