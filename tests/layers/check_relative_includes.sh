#!/usr/bin/env bash
# Fails when a source of the product's folders includes a header by a path
# that climbs out of its folder ("../"): such an include would reach a
# folder that the including library does not link.
set -euo pipefail
root=$1
if grep -rnE '#[[:space:]]*include[[:space:]]*"\.\./' \
    "$root/module" "$root/host" "$root/platform" "$root/digest" "$root/server" "$root/tools"; then
  echo "relative includes above reach past the library's include path" >&2
  exit 1
fi
echo "no relative includes"
