#!/bin/sh
# Fails when the shared module exports anything but its C entry points:
# every defined dynamic symbol (every name of a DLL's export table) must be
# one of the names below.
lib="$1"
[ -f "$lib" ] || { echo "no library: $lib"; exit 1; }
allowed="Startup Run Update Exit Cleanup OnCallAPI OnResult
StoreStartAppDataRoamSystem StoreStopAppDataRoamSystem IsAppDataRoamStatusOK
PreLogoutAppDataRoam StoreReadFile StoreWriteFile StoreDeleteFile GetStoreKey
AddAppDataRoamStatusChangeCallback RemoveAppDataRoamStatusChangeCallback
AddStoreKeyChangeCallback RemoveStoreKeyChangeCallback CancelAllReadRequest GetAppDataRoamIndex
IsAppDataRoamStatusOK____ RoamStoreReadFile____ RoamStoreWriteFile____ GetStoreKey____"
case "$lib" in
  *.dll)
    symbols=$(${OBJDUMP:-i686-w64-mingw32-objdump} -p "$lib" |
      awk '/\[Ordinal\/Name Pointer\] Table/ { t = 1; next } t && NF == 0 { t = 0 } t { print $NF }') || exit 1 ;;
  *) symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}') || exit 1 ;;
esac
[ -n "$symbols" ] || { echo "no exported symbols"; exit 1; }
status=0
for sym in $symbols; do
  case " $(echo $allowed) " in
    *" $sym "*) ;;
    *) echo "unexpected export: $sym"; status=1 ;;
  esac
done
for sym in Startup Run Update Exit Cleanup OnCallAPI OnResult; do
  echo "$symbols" | grep -qx "$sym" || { echo "missing entry point: $sym"; status=1; }
done
exit $status
