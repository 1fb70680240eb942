#!/usr/bin/env bash
# The deb and the rpm (made by make_test_packages.sh into PACKAGES), each
# unpacked, never installed:
#   linux_packages_test.sh BUILD_DIR SOURCE_DIR PACKAGES
# 1. Both hold the same regular files and links, and nothing else, besides
#    each one's documents; no maintainer script or scriptlet; dependencies
#    as the tools computed them and the two libraries mapped at run time; a
#    valid desktop entry; the package kind; stripped programs without the
#    test build's hooks, each hardened as hardening-check wants it; both
#    programs answer --version and have manual pages; lintian (pedantic,
#    hardening tags included) and rpmlint find nothing to say but that the
#    local rpm is unsigned.
# 2. The packaged daemon refuses the user interface's development origin,
#    which the build's brindled admits (this script runs in a network
#    namespace of its own).
# 3. A missing file of the application directory is named before CPack runs.
set -euo pipefail
build=$1
source=$2
packages=$3
work=$(mktemp -d)
daemons=()
cleanup() {
  local pid
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf -- "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$(ls "$packages"/brindle-desktop_1.0.1_*.deb)
rpm=$(ls "$packages"/brindle-desktop-1.0.1-*.rpm)
expected='/usr/bin/brindle-desktop -> ../lib/brindle/brindle-desktop
/usr/lib/brindle/brindle
/usr/lib/brindle/brindle-desktop
/usr/lib/brindle/brindle-fetch
/usr/lib/brindle/brindle-log-relay
/usr/lib/brindle/icons/128x128.png
/usr/lib/brindle/icons/128x128@2x.png
/usr/lib/brindle/icons/32x32.png
/usr/lib/brindle/package-kind
/usr/share/applications/com.qdx.brindle.desktop
/usr/share/icons/hicolor/128x128/apps/com.qdx.brindle.png
/usr/share/icons/hicolor/256x256/apps/com.qdx.brindle.png
/usr/share/icons/hicolor/32x32/apps/com.qdx.brindle.png
/usr/share/man/man1/brindle-desktop.1.gz
/usr/share/man/man1/brindle.1.gz'
with_documents() { sort <<<"$expected"$'\n'"$1"; }

# 1. Regular files and links, directories left out.
deb_files=$(dpkg-deb -c "$deb" | awk '$1 ~ /^[-l]/ { $1=$2=$3=$4=$5=""; sub(/^ +/, ""); sub(/^\./, ""); print }' | sort)
[ "$deb_files" = "$(with_documents '/usr/share/doc/brindle-desktop/changelog.gz
/usr/share/doc/brindle-desktop/copyright')" ] || fail "the deb holds:"$'\n'"$deb_files"
rpm_files=$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES} %{FILELINKTOS}\n]' "$rpm" |
  awk '$1 ~ /^-/ { print $2 } $1 ~ /^l/ { print $2 " -> " $3 }' | sort)
[ "$rpm_files" = "$(with_documents /usr/share/doc/brindle-desktop/LICENSE)" ] || fail "the rpm holds:"$'\n'"$rpm_files"

# The distributions' own checkers (rpmlint with the settings of
# desktop/packaging/rpmlint.toml). The rpm of a local build is unsigned.
lintian_report=$(lintian --pedantic --display-info --tag-display-limit 0 "$deb" 2>&1) || true
# The relay's info tag hardening-no-fortify-functions: see hardening-check below.
! grep -E '^[EW]: |hardening-' <<<"$lintian_report" |
  grep -vF 'hardening-no-fortify-functions [usr/lib/brindle/brindle-log-relay]' || fail "lintian:"$'\n'"$lintian_report"
rpmlint_report=$(rpmlint -c "$source/desktop/packaging/rpmlint.toml" "$rpm" 2>&1) || true
! grep -E '^[^ ]+: [EW]: ' <<<"$rpmlint_report" | grep -vE ': E: no-signature$' ||
  fail "rpmlint:"$'\n'"$rpmlint_report"

# No maintainer scripts: the control archive holds the control file and
# the checksums alone; the rpm has no scriptlet.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[ "$control" = "control md5sums " ] || fail "the deb's control archive: $control"
[ -z "$(rpm -qp --scripts "$rpm")" ] || fail "the rpm's scriptlets: $(rpm -qp --scripts "$rpm")"

# Dependencies as dpkg-shlibdeps and rpm's automatic requires found them,
# and the libraries mapped at run time, which the tools cannot see.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1; do
  [[ ", $depends," == *", $library "* ]] || fail "Depends lacks $library: $depends"
done
for dependency in 'libcurl4 (>= 7.88)' 'libarchive13 (>= 3.6)'; do
  [[ ", $depends," == *", $dependency,"* ]] || fail "Depends lacks $dependency: $depends"
done
requires=$(rpm -qp --requires "$rpm")
for library in 'libgtk-3.so.0()(64bit)' 'libwebkit2gtk-4.1.so.0()(64bit)' 'libayatana-appindicator3.so.1()(64bit)' \
    'libcurl.so.4()(64bit)' 'libarchive.so.13()(64bit)'; do
  grep -qxF "$library" <<<"$requires" || fail "the rpm does not require $library"
done

mkdir -p "$work/deb" "$work/rpm"
dpkg-deb -x "$deb" "$work/deb"
(cd "$work/rpm" && rpm2cpio "$rpm" | cpio -idm --quiet)
for kind in deb rpm; do
  root=$work/$kind
  desktop-file-validate "$root/usr/share/applications/com.qdx.brindle.desktop" || fail "$kind: desktop-file-validate"
  grep -qx 'Exec=brindle-desktop' "$root/usr/share/applications/com.qdx.brindle.desktop" || fail "$kind: Exec="
  [ "$(cat "$root/usr/lib/brindle/package-kind")" = "$kind" ] || fail "$kind: package-kind"
  [ "$(identify -format %w "$root/usr/share/icons/hicolor/256x256/apps/com.qdx.brindle.png")" = 256 ] ||
    fail "$kind: the 256x256 icon"
  for program in brindle-desktop brindle brindle-log-relay brindle-fetch; do
    ! readelf -S --wide "$root/usr/lib/brindle/$program" | grep -q '\.symtab' || fail "$kind: $program is not stripped"
    # Mapped at the first download and unpacking, never linked: an idle
    # engine does without them.
    for library in libcurl libarchive; do
      ! readelf -d "$root/usr/lib/brindle/$program" | grep -q "$library\\.so" || fail "$kind: $program links $library"
    done
    # The distribution's hardening: fortify, stack protector, PIE, RELRO
    # with immediate binding (no branch protection: bookworm's C library
    # start files have none to give a program).
    # The relay's C library calls all take buffers sized at run time: there
    # is nothing to fortify, which hardening-check cannot tell from no fortify.
    nofortify=()
    [ "$program" = brindle-log-relay ] && nofortify=(--nofortify)
    report=$(hardening-check --nocfprotection "${nofortify[@]}" "$root/usr/lib/brindle/$program" 2>&1) ||
      fail "$kind: hardening-check:"$'\n'"$report"
  done
  for program in brindle-desktop brindle; do
    [ "$("$root/usr/lib/brindle/$program" --version)" = "$program 1.0.1" ] || fail "$kind: $program --version"
  done
  zcat "$root/usr/share/man/man1/brindle.1.gz" >"$work/brindle.1"
  grep -qF 'api\-port' "$work/brindle.1" || fail "$kind: brindle(1) lacks run's options"
  zcat "$root/usr/share/man/man1/brindle-desktop.1.gz" >"$work/brindle-desktop.1"
  for section in OPTIONS ENVIRONMENT FILES; do
    grep -qx "\.SH $section" "$work/brindle-desktop.1" || fail "$kind: brindle-desktop(1) lacks $section"
  done
  # The test build's hook variables and update host appear in no packaged program.
  ! grep -qa BRINDLE_TEST_ "$root/usr/lib/brindle/brindle-desktop" || fail "$kind: the program carries test hooks"
done

# 2. The default origins: the packaged daemon and the build's.
# origin_answer DAEMON ORIGIN: "<status> <Access-Control-Allow-Origin>" of /livez.
start_daemon() {
  local program=$1 name=$2
  mkdir -p "$work/$name-data"
  # There before the first look below: the background job's redirection may
  # come later, and sed on a missing file ended the whole test (set -e).
  : >"$work/$name.out"
  HOME=$work/$name-home "$program" run --api-enabled --api-port 0 --data-dir "$work/$name-data" \
    >"$work/$name.out" 2>"$work/$name.err" &
  daemons+=($!)
  # Only to end a hang: a busy machine takes many times an idle one's start.
  local deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ]; do
    port=$(sed -n 's/.*listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.out" | head -n 1)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  fail "$name did not listen in 120 s: $(cat "$work/$name.out" "$work/$name.err")"
}
origin_answer() {
  local port=$1 origin=$2
  curl -s -o "$work/body" -D "$work/headers" -H "Origin: $origin" "http://127.0.0.1:$port/livez" >/dev/null
  local status allow
  status=$(awk 'NR == 1 { print $2 }' "$work/headers")
  allow=$(tr -d '\r' <"$work/headers" | awk -F': ' 'tolower($1) == "access-control-allow-origin" { print $2 }')
  echo "$status ${allow:--} $(cat "$work/body")"
}
start_daemon "$work/deb/usr/lib/brindle/brindle" packaged
packaged_port=$port
start_daemon "$build/daemon/brindled" ordinary
ordinary_port=$port
refused='403 - {"error":"Origin not allowed"}'
# The admitted origins follow the port the API bound, and neither program
# admits the development server unless asked.
for origin in http://localhost:4000 http://localhost:7333; do
  answer=$(origin_answer "$packaged_port" "$origin")
  [ "$answer" = "$refused" ] || fail "the packaged daemon answered $origin with: $answer"
  answer=$(origin_answer "$ordinary_port" "$origin")
  [ "$answer" = "$refused" ] || fail "brindled answered $origin with: $answer"
done
for origin in brindle://localhost "http://localhost:$packaged_port" "http://127.0.0.1:$packaged_port" "http://[::1]:$packaged_port"; do
  answer=$(origin_answer "$packaged_port" "$origin")
  [[ $answer == "200 $origin "* ]] || fail "the packaged daemon answered $origin with: $answer"
done

# 3. The check that make packages runs first.
touch "$work/present"
if output=$(cmake "-DFILES=$work/present;$work/no-relay;$work/no-icon.png" \
    -P "$source/desktop/packaging/check_app_files.cmake" 2>&1); then
  fail "the check passed without the relay and the icon"
fi
for missing in "$work/no-relay" "$work/no-icon.png"; do
  grep -qF "  $missing" <<<"$output" || fail "the check does not name $missing: $output"
done
! grep -qF "$work/present" <<<"$output" || fail "the check names a present file: $output"
echo ok
