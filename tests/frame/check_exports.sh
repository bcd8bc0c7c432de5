#!/bin/sh
# check_exports.sh LIBRARY EXPORT_LIST
# Fails unless the library exports exactly the names of the export list (one
# a line, written by the build from zelto/appdataroam.h): every defined
# dynamic symbol of a .so, every name of a DLL's export table, must be
# listed, and every listed name must be exported.
lib="$1"
list="$2"
[ -f "$lib" ] || { echo "no library: $lib"; exit 1; }
[ -f "$list" ] || { echo "no export list: $list"; exit 1; }
allowed=$(grep -v '^[[:space:]]*$' "$list")
[ -n "$allowed" ] || { echo "empty export list: $list"; exit 1; }
case "$lib" in
  *.dll)
    symbols=$(${OBJDUMP:-i686-w64-mingw32-objdump} -p "$lib" |
      awk '/\[Ordinal\/Name Pointer\] Table/ { t = 1; next } t && NF == 0 { t = 0 } t { print $NF }') || exit 1 ;;
  *) symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}') || exit 1 ;;
esac
[ -n "$symbols" ] || { echo "no exported symbols"; exit 1; }
status=0
for sym in $symbols; do
  echo "$allowed" | grep -qxF "$sym" || { echo "unexpected export: $sym"; status=1; }
done
for sym in $allowed; do
  echo "$symbols" | grep -qxF "$sym" || { echo "missing export: $sym"; status=1; }
done
exit $status
