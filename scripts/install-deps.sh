#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the main job need,
# only those that are missing (apt-get update runs once, and only then).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libjson-c-dev           # the module's JSON
  libcurl4-openssl-dev    # the host HTTP library
  libsqlite3-dev          # the cloud store's storage
  libpq-dev               # the cloud store's PostgreSQL engine (libpq)
  postgresql-15           # throw-away clusters of the PostgreSQL tests
  libsodium-dev           # store keys and password hashes of the server
  libboost-dev            # the server's HTTP layer (Boost.Beast on Asio, headers only)
  libcli11-dev            # the command lines of rfsd and roam (CLI11, headers only)
  help2man                # rfsd's manual page, from its --help
  libcpp-httplib-dev      # the HTTP client and test servers of the tests
  libssl-dev              # needed by the cpp-httplib headers
  libcli11-dev            # roam's command line (headers only)
  help2man                # roam's man page, made from its --help
  libgtest-dev libgmock-dev
  chromium chromium-driver python3-selenium   # the web page's test in a real, headless browser
  ${ROAM_EXTRA_PACKAGES:-}
)

missing=()
for p in "${packages[@]}"; do
  [ -n "$p" ] || continue
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
