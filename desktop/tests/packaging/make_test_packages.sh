#!/usr/bin/env bash
# The deb and the rpm made by CPack for the package tests, as `make packages`
# makes them, into OUT (emptied first):
#   make_test_packages.sh BUILD_DIR OUT
set -euo pipefail
build=$1
out=$2
rm -rf -- "$out"
mkdir -p -- "$out"
for generator in DEB RPM; do
  cpack --config "$build/desktop/packaging/CPack${generator}Config.cmake" -B "$out" >"$out/cpack-$generator.log" 2>&1 ||
    { cat "$out/cpack-$generator.log" >&2; exit 1; }
done
rm -rf -- "$out/_CPack_Packages"
ls -- "$out"/*.deb "$out"/*.rpm
