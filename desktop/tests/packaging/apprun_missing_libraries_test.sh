#!/usr/bin/env bash
# The AppImage's AppRun on a system that lacks the application's libraries:
#   apprun_missing_libraries_test.sh APPRUN
# A root holding only the loader and the C library, with AppRun and two
# stand-in programs linked against stand-in libraries (GTK's, WebKitGTK's
# and others' names); each case puts some of those libraries into the root
# and runs AppRun there. Missing ones are named in one line (status 127),
# never the loader's error; past four libraries without a label only their
# number; with all present the program runs with the arguments. Runs in mount and PID namespaces of its own (chroot needs a
# /proc for AppRun to find itself).
set -euo pipefail
app_run=$1
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

libs=$work/libs
mkdir -p "$libs"
echo 'int brindle_stub(void) { return 0; }' >"$work/stub.c"
all_libs=(libgtk-3.so.0 libgdk-3.so.0 libwebkit2gtk-4.1.so.0 libbrindle-test-a.so.5 libbrindle-test-b.so.2
  libbrindle-test-c.so.1 libbrindle-test-d.so.1 libbrindle-test-e.so.1 libcurl.so.4 libarchive.so.13)
for soname in "${all_libs[@]}"; do
  cc -shared -fPIC -Wl,-soname,"$soname" -o "$libs/$soname" "$work/stub.c"
done
# The application needs GTK, WebKitGTK and one more; the daemon that one
# again (named once) and four others.
cat >"$work/program.c" <<'C'
#include <stdio.h>
int main(int argc, char **argv) {
  printf("ran");
  for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
  printf("\n");
  return 0;
}
C
cc -o "$work/brindle-desktop" "$work/program.c" -Wl,--no-as-needed \
  "$libs/libgtk-3.so.0" "$libs/libgdk-3.so.0" "$libs/libwebkit2gtk-4.1.so.0" "$libs/libbrindle-test-a.so.5"
cc -o "$work/brindle" "$work/program.c" -Wl,--no-as-needed "$libs/libbrindle-test-a.so.5" "$libs/libbrindle-test-b.so.2" \
  "$libs/libbrindle-test-c.so.1" "$libs/libbrindle-test-d.so.1" "$libs/libbrindle-test-e.so.1"

# root_with LIB...: a fresh root with the loader, the C library and LIBs.
root=$work/root
root_with() {
  rm -rf -- "$root"
  mkdir -p "$root/lib64" "$root/lib/x86_64-linux-gnu" "$root/proc" "$root/dev" "$root/app/usr/lib/brindle"
  cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
  cp -L /lib/x86_64-linux-gnu/libc.so.6 "$root/lib/x86_64-linux-gnu/"
  install -m 0755 "$app_run" "$root/app/AppRun"
  install -m 0755 "$work/brindle-desktop" "$work/brindle" "$root/app/usr/lib/brindle/"
  local lib
  for lib in "$@"; do cp "$libs/$lib" "$root/lib/x86_64-linux-gnu/"; done
}
# run_app_run: AppRun in the root with arguments "a b"; $status, $out, $err.
run_app_run() {
  local as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(--user --map-root-user)
  set +e
  unshare "${as_root[@]}" --mount --propagation private --pid --fork -- sh -c '
    mount -t proc proc "$1/proc" && exec chroot "$1" /app/AppRun a b' sh "$root" >"$work/out" 2>"$work/err"
  status=$?
  set -e
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

all_but() {
  local skip=" $* " lib
  for lib in "${all_libs[@]}"; do
    [[ $skip == *" $lib "* ]] || printf '%s ' "$lib"
  done
}

# Case: the libraries left out | the line expected.
lacks='Brindle cannot start: this system lacks'
install_hint='(install them with its package manager)'
while IFS='|' read -r left_out expected; do
  # shellcheck disable=SC2046
  root_with $(all_but $left_out)
  run_app_run
  [ "$status" -eq 127 ] || fail "without $left_out: status $status: $err"
  [ "$err" = "$lacks $expected $install_hint" ] || fail "without $left_out:"$'\n'"$err"
  [ -z "$out" ] || fail "without $left_out: the program ran: $out"
done <<'CASES'
libgtk-3.so.0 libgdk-3.so.0 libwebkit2gtk-4.1.so.0 libbrindle-test-a.so.5 libbrindle-test-b.so.2 libbrindle-test-c.so.1 libbrindle-test-d.so.1 libbrindle-test-e.so.1 libcurl.so.4 libarchive.so.13|GTK 3, WebKitGTK 4.1, libcurl, libarchive, libbrindle-test-a.so.5, libbrindle-test-b.so.2, libbrindle-test-c.so.1, libbrindle-test-d.so.1 and 1 more library
libwebkit2gtk-4.1.so.0|WebKitGTK 4.1
libgtk-3.so.0 libgdk-3.so.0|GTK 3
libbrindle-test-c.so.1 libbrindle-test-d.so.1 libbrindle-test-e.so.1|libbrindle-test-c.so.1, libbrindle-test-d.so.1, libbrindle-test-e.so.1
libcurl.so.4 libarchive.so.13|libcurl, libarchive
CASES

# Everything there: the program runs with the arguments, AppRun says nothing.
# shellcheck disable=SC2046
root_with $(all_but)
run_app_run
[ "$status" -eq 0 ] || fail "with every library: status $status: $err"
[ "$out" = "ran a b" ] || fail "with every library: $out"
[ -z "$err" ] || fail "with every library, standard error: $err"
echo ok
