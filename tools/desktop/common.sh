# Shared by install.sh and uninstall.sh: where the menu files of each file manager live.
data=${XDG_DATA_HOME:-}
case $data in /*) ;; *) data=$HOME/.local/share ;; esac
# The extraction item opens Quarvel's extraction dialog, and says so.
extract_name="用 Quarvel 解压…"
nautilus_extract="$data/nautilus/scripts/$extract_name"
# The name earlier versions gave the same script; removed by both scripts.
nautilus_extract_old="$data/nautilus/scripts/智能解压 (Quarvel)"
nautilus_open="$data/nautilus/scripts/用 Quarvel 打开"
kde_menu="$data/kio/servicemenus/quarvel.desktop"
nemo_extract="$data/nemo/actions/quarvel-extract.nemo_action"
nemo_open="$data/nemo/actions/quarvel-open.nemo_action"
packages="$data/quarvel/packages"
