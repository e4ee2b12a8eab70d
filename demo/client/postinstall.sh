#!/bin/sh
# The demo's install command: the updater starts it after it has replaced the
# files, with "--dir=INSTALLATION". It leaves a note in the installation.
for arg in "$@"; do
    case "$arg" in
    --dir=*) dir=${arg#--dir=} ;;
    esac
done
[ -n "${dir:-}" ] || exit 1
echo "post-install command ran" > "$dir/data/installed-by-command.txt"
