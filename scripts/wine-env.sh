# Sourced by the Windows stage: a headless wine of its own in the Windows
# build folder. Sets WINEPREFIX (a fresh prefix made on first use), turns
# wine's debug output off, keeps wine from offering its .NET and HTML
# add-ons, selects the null graphics driver (no display needed) and starts
# one persistent wineserver for the whole stage; wine_env_stop ends it.
#   . scripts/wine-env.sh BUILD_DIR
wine_build_dir=$1
export WINEPREFIX=$wine_build_dir/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32
unset DISPLAY

wine_env_start() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
  if ! grep -qs '"Graphics"="null"' "$WINEPREFIX/user.reg"; then
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    wineserver -w
  fi
  # One server for every test program of the stage; a first, throw-away
  # program that creates a window starts the prefix's services and its
  # desktop process before any test does (started by a test, they would
  # hold ctest's output pipe open). Nothing of theirs may keep a pipe of
  # the caller: all their output goes nowhere.
  wineserver -p </dev/null >/dev/null 2>&1
  local warmup=$wine_build_dir/bin/wine_warmup.exe
  if [ -f "$warmup" ]; then
    wine "$warmup" </dev/null >/dev/null 2>&1 || true
  else
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  fi
}

wine_env_stop() {
  wineserver -k 2>/dev/null || true
}
