#!/usr/bin/env bash
# The AppImage runtime:
#   appimage_test.sh PACKAGES RUNTIME extract|fuse
# extract: the real image's header, listing and extraction; the texts of a
#   file without an image, a corrupt image and an unknown option; links
#   that leave the tree refused; extract-and-run over a small image of its
#   own (environment, status, SIGTERM, the directory removed).
# fuse: the default mode over the small image: mounted for the child (also
#   after an exec), status and SIGTERM passed on, the mount and its
#   directory gone afterwards. Exits 77 (a skip) where /dev/fuse is not usable.
set -euo pipefail
packages=$1
runtime=$2
mode=$3
image=$packages/Brindle-1.0.1-x86_64.AppImage
work=$(mktemp -d)
# A failed case may leave the probe's child running, which would hold the
# test's output open until ctest's limit: ended with the rest.
trap 'pkill -f -- "$work/" || true; rm -rf -- "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# small_image NAME APPDIR: the build's runtime, marked and stripped like the
# real one, with APPDIR's squashfs image appended.
small_image() {
  local name=$1 appdir=$2
  cp -- "$runtime" "$work/$name"
  strip -- "$work/$name"
  printf 'AI\002' | dd of="$work/$name" bs=1 seek=8 conv=notrunc status=none
  mksquashfs "$appdir" "$work/$name.squashfs" -comp gzip -root-owned -noappend -quiet >/dev/null
  cat -- "$work/$name.squashfs" >>"$work/$name"
  chmod 0755 "$work/$name"
}

# The probe image: AppRun reports what it sees, then execs `second`, which
# waits for a signal or ends with status 3.
mkdir -p "$work/probe/sub"
cat >"$work/probe/AppRun" <<'PROBE'
#!/bin/sh
{ echo "APPDIR=$APPDIR"; echo "APPIMAGE=$APPIMAGE"; echo "ARGS=$*"; } >"$PROBE_OUT"
exec sh "$APPDIR/sub/second" "$@"
PROBE
cat >"$work/probe/sub/second" <<'PROBE'
#!/bin/sh
grep -F " $APPDIR " /proc/self/mountinfo >>"$PROBE_OUT.mounts" || true
# The trap before the line the test waits for: a SIGTERM after it is caught.
[ "${1:-}" = wait ] && trap 'echo "got TERM" >>"$PROBE_OUT"; exit 0' TERM
echo "second $$" >>"$PROBE_OUT"
if [ "${1:-}" = wait ]; then
  while :; do sleep 0.1; done
fi
exit 3
PROBE
chmod 0755 "$work/probe/AppRun"
small_image probe.AppImage "$work/probe"
probe=$work/probe.AppImage
export PROBE_OUT=$work/probe.out

# run_probe [ENV...]: the probe image with arguments "a b", its status in $status.
run_probe() {
  rm -f -- "$PROBE_OUT" "$PROBE_OUT.mounts"
  set +e
  env "$@" "$probe" a b 2>"$work/probe.err"
  status=$?
  set -e
}
# Until the probe's second stage has started; the limit only ends a hang (a
# busy machine takes many times an idle one's second).
wait_for_second_stage() {
  local deadline=$((SECONDS + 120))
  until grep -q '^second' "$PROBE_OUT" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "the probe's second stage did not start in 120 s: $(cat "$work/probe.err")"
    sleep 0.1
  done
}
# terminate_probe [ENV...]: started with "wait", SIGTERM once it runs.
terminate_probe() {
  rm -f -- "$PROBE_OUT" "$PROBE_OUT.mounts"
  env "$@" "$probe" wait 2>"$work/probe.err" &
  local pid=$!
  wait_for_second_stage
  kill -TERM "$pid"
  set +e
  wait "$pid"
  status=$?
  set -e
}
appdir_of_probe() { sed -n 's/^APPDIR=//p' "$PROBE_OUT"; }
# terminate_held_probe [ENV...]: as terminate_probe, with the runtime's
# setting of its signal handlers held back a second (strace delays the
# calls), so the SIGTERM comes between its start of the child and them.
terminate_held_probe() {
  rm -f -- "$PROBE_OUT" "$PROBE_OUT.mounts"
  env "$@" strace -o /dev/null -e trace=rt_sigaction -e inject=rt_sigaction:delay_enter=1000000 \
    "$probe" wait 2>"$work/probe.err" &
  local tracer=$!
  wait_for_second_stage
  kill -TERM "$(pgrep -P "$tracer")"
  set +e
  wait "$tracer"
  status=$?
  set -e
}

if [ "$mode" = fuse ]; then
  if ! { [ -c /dev/fuse ] && [ -r /dev/fuse ] && [ -w /dev/fuse ] && exec 3<>/dev/fuse; } 2>/dev/null; then
    echo "/dev/fuse is not usable here: skipped"
    exit 77
  fi
  exec 3>&-
  run_probe
  [ "$status" -eq 3 ] || fail "status $status: $(cat "$work/probe.err")"
  appdir=$(appdir_of_probe)
  [[ $appdir == "$XDG_RUNTIME_DIR"/brindle-appimage-* ]] || fail "APPDIR=$appdir"
  grep -qx "APPIMAGE=$probe" "$PROBE_OUT" || fail "APPIMAGE: $(cat "$PROBE_OUT")"
  grep -qx "ARGS=a b" "$PROBE_OUT" || fail "arguments: $(cat "$PROBE_OUT")"
  # Seen after AppRun's exec: mounted through FUSE, read-only.
  mount_line=$(cat "$PROBE_OUT.mounts")
  [[ $mount_line == *" - fuse"* && $mount_line == *" ro,"* ]] || fail "the child's mount: $mount_line"
  ! grep -qF " $appdir " /proc/self/mountinfo || fail "still mounted: $appdir"
  [ ! -e "$appdir" ] || fail "$appdir is left"
  [ -z "$(cat "$work/probe.err")" ] || fail "standard error: $(cat "$work/probe.err")"
  terminate_probe
  [ "$status" -eq 0 ] || fail "status after SIGTERM: $status"
  grep -qx "got TERM" "$PROBE_OUT" || fail "SIGTERM did not reach the child"
  appdir=$(appdir_of_probe)
  ! grep -qF " $appdir " /proc/self/mountinfo || fail "still mounted after SIGTERM: $appdir"
  [ ! -e "$appdir" ] || fail "$appdir is left after SIGTERM"
  echo ok
  exit 0
fi

# Bytes 8 to 10.
[ "$(od -An -c -j 8 -N 3 "$image" | tr -d ' ')" = 'AI002' ] || fail "header: $(od -An -c -j 8 -N 3 "$image")"
offset=$("$image" --appimage-offset)
[[ $offset =~ ^[0-9]+$ ]] || fail "--appimage-offset: $offset"

# The image's tree, as unsquashfs lists it and as --appimage-extract makes it.
listing=$(unsquashfs -o "$offset" -l "$image" | grep '^squashfs-root' | sort)
expected=$(printf '%s\n' squashfs-root squashfs-root/AppRun squashfs-root/com.qdx.brindle.desktop \
  squashfs-root/com.qdx.brindle.png squashfs-root/usr squashfs-root/usr/lib squashfs-root/usr/lib/brindle \
  squashfs-root/usr/lib/brindle/brindle squashfs-root/usr/lib/brindle/brindle-desktop \
  squashfs-root/usr/lib/brindle/brindle-fetch squashfs-root/usr/lib/brindle/brindle-log-relay \
  squashfs-root/usr/lib/brindle/icons \
  squashfs-root/usr/lib/brindle/icons/128x128.png squashfs-root/usr/lib/brindle/icons/128x128@2x.png \
  squashfs-root/usr/lib/brindle/icons/32x32.png squashfs-root/usr/lib/brindle/package-kind | sort)
[ "$listing" = "$expected" ] || fail "the image lists:"$'\n'"$listing"
! grep -qi gst <<<"$listing" || fail "a media framework file"
mkdir "$work/extract"
(cd "$work/extract" && "$image" --appimage-extract) || fail "--appimage-extract"
[ "$(cd "$work/extract" && find squashfs-root | sort)" = "$expected" ] || fail "extracted: $(cd "$work/extract" && find squashfs-root)"
tree=$work/extract/squashfs-root
[ "$(cat "$tree/usr/lib/brindle/package-kind")" = appimage ] || fail "package-kind"
[ -x "$tree/AppRun" ] && [ -x "$tree/usr/lib/brindle/brindle" ] || fail "modes of the programs"
desktop-file-validate "$tree/com.qdx.brindle.desktop" || fail "desktop-file-validate"
[ "$(identify -format %w "$tree/com.qdx.brindle.png")" = 256 ] || fail "the icon"

# Bad input: no image, a corrupt one, an unknown option.
head -c "$offset" "$image" >"$work/runtime-only"
printf 'hsqs but not an image' >"$work/corrupt"
head -c "$offset" "$image" >"$work/corrupt-image" && cat "$work/corrupt" >>"$work/corrupt-image"
for file in runtime-only corrupt-image; do
  chmod 0755 "$work/$file"
  set +e
  err=$("$work/$file" 2>&1 >/dev/null)
  status=$?
  set -e
  [ "$status" -eq 127 ] || fail "$file: status $status"
  [ "$err" = "brindle AppImage: no squashfs image at offset $offset" ] || fail "$file: $err"
done
set +e
err=$("$image" --appimage-nope 2>&1 >/dev/null)
status=$?
set -e
[ "$status" -eq 2 ] || fail "--appimage-nope: status $status"
grep -q -- '--appimage-extract' <<<"$err" && grep -q -- '--appimage-offset' <<<"$err" || fail "option list: $err"

# Links: inside the tree kept, leaving it refused (nothing written outside).
while IFS='|' read -r target kept; do
  rm -rf -- "$work/links" "$work/links-out"
  mkdir -p "$work/links/sub" "$work/links-out"
  echo data >"$work/links/sub/file"
  ln -s "$target" "$work/links/sub/link"
  small_image links.AppImage "$work/links"
  set +e
  err=$(cd "$work/links-out" && "$work/links.AppImage" --appimage-extract 2>&1)
  status=$?
  set -e
  if [ "$kept" = yes ]; then
    [ "$status" -eq 0 ] && [ "$(readlink "$work/links-out/squashfs-root/sub/link")" = "$target" ] ||
      fail "link to $target: status $status: $err"
  else
    [ "$status" -eq 1 ] || fail "link to $target: status $status"
    [ "$err" = "brindle AppImage: refusing to extract sub/link: a link that leaves the tree" ] ||
      fail "link to $target: $err"
  fi
done <<'LINKS'
file|yes
../sub/file|yes
./file|yes
..|yes
../..|no
../../outside|no
/etc/passwd|no
a/../../../x|no
LINKS

# Extract-and-run: asked for, one line on standard error, the status and
# SIGTERM passed on, the directory removed.
run_probe APPIMAGE_EXTRACT_AND_RUN=1
[ "$status" -eq 3 ] || fail "extract-and-run: status $status: $(cat "$work/probe.err")"
appdir=$(appdir_of_probe)
[[ $appdir == "$XDG_RUNTIME_DIR"/brindle-appimage-* ]] || fail "APPDIR=$appdir"
grep -qx "APPIMAGE=$probe" "$PROBE_OUT" && grep -qx "ARGS=a b" "$PROBE_OUT" || fail "environment: $(cat "$PROBE_OUT")"
[ "$(cat "$work/probe.err")" = "brindle AppImage: APPIMAGE_EXTRACT_AND_RUN=1: extracting into $appdir and running from there" ] ||
  fail "standard error: $(cat "$work/probe.err")"
[ ! -s "$PROBE_OUT.mounts" ] || fail "mounted: $(cat "$PROBE_OUT.mounts")"
[ ! -e "$appdir" ] || fail "$appdir is left"
terminate_probe APPIMAGE_EXTRACT_AND_RUN=1
[ "$status" -eq 0 ] && grep -qx "got TERM" "$PROBE_OUT" || fail "SIGTERM: status $status"
[ ! -e "$(appdir_of_probe)" ] || fail "left after SIGTERM"
# A SIGTERM as the child starts, before the runtime passes signals on: it
# used to end the runtime, leaving the child running and its tree behind.
terminate_held_probe APPIMAGE_EXTRACT_AND_RUN=1
[ "$status" -eq 0 ] && grep -qx "got TERM" "$PROBE_OUT" || fail "SIGTERM before the handlers: status $status"
[ ! -e "$(appdir_of_probe)" ] || fail "left after SIGTERM before the handlers"
# Without XDG_RUNTIME_DIR: below the temporary directory.
run_probe -u XDG_RUNTIME_DIR APPIMAGE_EXTRACT_AND_RUN=1 TMPDIR="$work"
[[ $(appdir_of_probe) == "$work"/brindle-appimage-* ]] || fail "without XDG_RUNTIME_DIR: $(appdir_of_probe)"
echo ok
