#!/usr/bin/env bash
# The packages for the package tests, as `make packages` makes them, into
# OUT (emptied first):
#   make_test_packages.sh BUILD_DIR OUT RUNTIME APPRUN TEST_PROGRAM
# the deb and the rpm (CPack), the AppImage, and the tests' AppImage:
# assembled the same way around TEST_PROGRAM (the test build's
# brindle-desktop-test, with its hooks, under the name brindle-desktop).
set -euo pipefail
build=$1
out=$2
runtime=$3
app_run=$4
test_program=$5
source=$(cd "$(dirname "$0")/../../.." && pwd)
rm -rf -- "$out"
mkdir -p -- "$out"
# The rpm's run with the home whose macros file keeps rpmbuild's additions
# out, as `make packages` runs it.
for generator in DEB RPM; do
  home=$HOME
  [ "$generator" = RPM ] && home=$build/desktop/packaging/rpm-home
  HOME=$home cpack --config "$build/desktop/packaging/CPack${generator}Config.cmake" -B "$out" \
    >"$out/cpack-$generator.log" 2>&1 || { cat "$out/cpack-$generator.log" >&2; exit 1; }
done
rm -rf -- "$out/_CPack_Packages"
make_appimage=$source/desktop/packaging/make_appimage.sh
"$make_appimage" "$build" "$runtime" "$app_run" "$out/Brindle-1.0.1-x86_64.AppImage"
"$make_appimage" "$build" "$runtime" "$app_run" "$out/Brindle-test.AppImage" "$test_program"
ls -- "$out"
