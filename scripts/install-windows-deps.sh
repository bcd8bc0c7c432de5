#!/usr/bin/env bash
# Installs what the Windows target needs: the 32-bit mingw-w64 compilers
# (posix thread model), wine with its 32-bit half (which needs the i386
# architecture; adding it also upgrades some amd64 packages to matching
# versions), GoogleTest's sources (built with the cross compiler) and the
# source-package lines from which scripts/build-windows-deps.sh fetches
# json-c's sources. Only what is missing; apt-get update runs only then.
set -euo pipefail

packages=(g++-mingw-w64-i686-posix mingw-w64-tools wine wine32:i386 googletest dpkg-dev)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
need_update=0

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  need_update=1
fi

# deb-src lines for the Debian suites the machine uses, so that
# `apt-get source json-c` finds the package.
src_list=/etc/apt/sources.list.d/roam-debian-src.sources
if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  $SUDO tee "$src_list" >/dev/null <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then need_update=1; fi

if [ $need_update -eq 1 ]; then $SUDO apt-get update -qq; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
