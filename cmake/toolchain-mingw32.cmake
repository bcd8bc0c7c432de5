# Cross build of the Windows target: 32-bit (i686) mingw-w64 with the posix
# thread model (the win32 one has no std::thread), the C and C++ run-times
# linked statically (otherwise a missing run-time DLL shows only as an exit
# code under Wine), and wine as the emulator through which ctest runs the
# test programs.
#
# ROAM_WIN_DEPS names the prefix that scripts/build-windows-deps.sh filled
# (json-c); the default is deps/prefix in the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_roam_triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_roam_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_roam_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_roam_triple}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--exclude-libs,ALL")
# A DLL exports its own symbols, never those of the static run-time.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--exclude-libs,ALL")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--exclude-libs,ALL")

if(NOT ROAM_WIN_DEPS)
  set(ROAM_WIN_DEPS ${CMAKE_BINARY_DIR}/deps/prefix)
endif()
set(ROAM_WIN_DEPS ${ROAM_WIN_DEPS} CACHE PATH "Prefix of the cross-built dependencies")

set(CMAKE_FIND_ROOT_PATH /usr/${_roam_triple} ${ROAM_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the cross-built packages.
set(ENV{PKG_CONFIG_LIBDIR} ${ROAM_WIN_DEPS}/lib/pkgconfig)
set(CMAKE_PREFIX_PATH ${ROAM_WIN_DEPS})

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
