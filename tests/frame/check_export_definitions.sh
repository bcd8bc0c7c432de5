#!/bin/sh
# check_export_definitions.sh SOURCE_DIR EXPORT_LIST
# Fails when a function of the sources below SOURCE_DIR is defined as an
# export (a line beginning with ROAM_EXPORT) but is missing from the export
# list: the export map would hide it, and no host could find it.
dir="$1"
list="$2"
[ -d "$dir" ] || { echo "no source folder: $dir"; exit 1; }
[ -f "$list" ] || { echo "no export list: $list"; exit 1; }
names=$(grep -rhE --include='*.cc' --include='*.h' '^ROAM_EXPORT ' "$dir" | sed -E 's/^([^(]*[^A-Za-z0-9_(])?([A-Za-z_][A-Za-z0-9_]*)\(.*/\2/')
[ -n "$names" ] || { echo "no ROAM_EXPORT definitions below $dir"; exit 1; }
status=0
for name in $names; do
  grep -qxF "$name" "$list" || { echo "not in the export list: $name"; status=1; }
done
exit $status
