#!/usr/bin/env bash
# make_appimage.sh BUILD_DIR RUNTIME APPRUN OUT [PROGRAM]
# The AppImage OUT: the runtime (stripped, "AI" and 2 at byte 8) with the
# squashfs image of the AppDir appended:
#   AppRun, com.qdx.brindle.desktop, com.qdx.brindle.png (256 x 256),
#   usr/lib/brindle/: the application directory (install component
#   brindle_app, stripped) and package-kind "appimage".
# PROGRAM: another brindle-desktop in its place (the tests' image).
set -euo pipefail
build=$1
runtime=$2
app_run=$3
out=$4
program=${5:-}
work=$(mktemp -d "$(dirname -- "$out")/.appimage-XXXXXX")
trap 'rm -rf -- "$work"' EXIT

appdir=$work/AppDir
cmake --install "$build" --component brindle_app --prefix "$appdir/usr/lib/brindle" --strip >/dev/null
if [ -n "$program" ]; then
  install -m 0755 -- "$program" "$appdir/usr/lib/brindle/brindle-desktop"
fi
printf 'appimage\n' >"$appdir/usr/lib/brindle/package-kind"
install -m 0755 -- "$app_run" "$appdir/AppRun"
strip -- "$appdir/AppRun"
install -m 0644 -- "$build/desktop/packaging/com.qdx.brindle.desktop" "$appdir/com.qdx.brindle.desktop"
install -m 0644 -- "$appdir/usr/lib/brindle/icons/128x128@2x.png" "$appdir/com.qdx.brindle.png"

mksquashfs "$appdir" "$work/image.squashfs" -comp gzip -root-owned -noappend -quiet >/dev/null
cp -- "$runtime" "$work/runtime"
strip -- "$work/runtime"
printf 'AI\002' | dd of="$work/runtime" bs=1 seek=8 conv=notrunc status=none
cat -- "$work/runtime" "$work/image.squashfs" >"$work/image"
chmod 0755 "$work/image"
mv -f -- "$work/image" "$out"
