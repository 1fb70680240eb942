#!/usr/bin/env bash
# The update package and scripts/make-update-root:
#   update_package_test.sh BUILD_DIR SOURCE_DIR
# 1. CPack makes brindle-desktop-1.0.1-linux-x86_64.tar.gz: the application
#    directory at the archive's top (the program, the daemon as `brindle`,
#    the relay, the desktop entry), nothing of bin/; the program has no
#    test hooks.
# 2. make-update-root unpacks a package into ROOT/versions/<v>, links
#    current, and writes a valid user desktop entry and the three hicolor
#    icons; a root with blanks and quotes in its path is quoted in Exec=.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. The real package.
cpack --config "$build/desktop/packaging/CPackUpdateConfig.cmake" -B "$work/cpack" >/dev/null
package=$work/cpack/brindle-desktop-1.0.1-linux-x86_64.tar.gz
[ -f "$package" ] || fail "no $package"
listing=$(tar -tzf "$package" | sed 's|^\./||' | grep -v '/$' | sort)
expected=$(printf '%s\n' brindle brindle-desktop brindle-fetch brindle-log-relay com.qdx.brindle.desktop)
for icon in 32x32 128x128 128x128@2x; do
  [ -f "$source/desktop/icons/$icon.png" ] && expected+=$'\n'"icons/$icon.png"
done
[ "$listing" = "$(sort <<<"$expected")" ] || fail "package holds: $listing"
grep -qx 'Exec=brindle-desktop' <(tar -xzOf "$package" com.qdx.brindle.desktop) || fail "packaged Exec="
# The test build's hook variables appear in no packaged program.
! tar -xzOf "$package" brindle-desktop | grep -qa BRINDLE_TEST_ || fail "the packaged program carries test hooks"

# 2. A package with the program and icons, as the real one will be.
app=$work/app
mkdir -p "$app/icons"
printf '#!/bin/sh\necho "Brindle 1.0.2"\n' > "$app/brindle-desktop"
chmod 0755 "$app/brindle-desktop"
sed 's|@BRINDLE_DESKTOP_EXEC@|brindle-desktop|' "$source/desktop/packaging/com.qdx.brindle.desktop.in" \
  > "$app/com.qdx.brindle.desktop"
convert -size 32x32 xc:'#2d6cdf' "$app/icons/32x32.png"
convert -size 128x128 xc:'#2d6cdf' "$app/icons/128x128.png"
convert -size 256x256 xc:'#2d6cdf' "$app/icons/128x128@2x.png"
made=$work/brindle-desktop-1.0.2-linux-x86_64.tar.gz
tar -czf "$made" -C "$app" .

for root in "$work/root" "$work/a \"quoted\" \$root"; do
  data=$work/data-$RANDOM
  XDG_DATA_HOME=$data "$source/scripts/make-update-root" "$made" "$root" >/dev/null
  [ "$(readlink "$root/current")" = "versions/1.0.2" ] || fail "current: $(readlink "$root/current")"
  [ "$("$root/current/brindle-desktop")" = "Brindle 1.0.2" ] || fail "the installed program"
  [ "$(stat -c %a "$root")" = 755 ] && [ "$(stat -c %a "$root/versions/1.0.2")" = 755 ] || fail "modes"
  entry=$data/applications/com.qdx.brindle.desktop
  desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
  for line in 'Type=Application' 'Name=Brindle' 'Icon=com.qdx.brindle' 'StartupWMClass=Brindle'; do
    grep -qxF "$line" "$entry" || fail "$line missing"
  done
  exec_line=$(grep '^Exec=' "$entry")
  case $root in
    *'"'*) [ "$exec_line" = 'Exec="'"$work"'/a \\"quoted\\" \\$root/current/brindle-desktop"' ] || fail "$exec_line" ;;
    *) [ "$exec_line" = "Exec=$root/current/brindle-desktop" ] || fail "$exec_line" ;;
  esac
  for size in 32x32 128x128 256x256; do
    [ -f "$data/icons/hicolor/$size/apps/com.qdx.brindle.png" ] || fail "icon $size"
  done
  [ "$(identify -format %w "$data/icons/hicolor/256x256/apps/com.qdx.brindle.png")" = 256 ] || fail "256 icon"
done
echo ok
