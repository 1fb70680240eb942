#!/usr/bin/env bash
# The checks that scripts/check-clean-root runs inside its root, one phase
# per call, beside the packages in /srv/brindle:
#   clean-root-checks.sh bare-appimage|deb-install|libraries|tooling|daemon|window|appimage MODE
# Each prints what it saw and "FAIL: ..." lines; the status is 0 when all held.
set -euo pipefail
here=/srv/brindle
deb=$here/brindle-desktop_1.0.1_amd64.deb
appimage=$here/Brindle-1.0.1-x86_64.AppImage
programs=(/usr/lib/brindle/brindle-desktop /usr/lib/brindle/brindle /usr/lib/brindle/brindle-log-relay)
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The AppImage on a root without GTK and WebKitGTK: AppRun's one line, never
# the loader's error, through FUSE and extracted.
bare_appimage() {
  local mode status err line
  for mode in fuse extract; do
    status=0
    if [ "$mode" = fuse ]; then
      "$appimage" >/tmp/appimage.out 2>/tmp/appimage.err || status=$?
    else
      APPIMAGE_EXTRACT_AND_RUN=1 "$appimage" >/tmp/appimage.out 2>/tmp/appimage.err || status=$?
    fi
    err=$(cat /tmp/appimage.err)
    echo "AppImage ($mode), status $status, standard error:"
    echo "$err"
    [ "$status" -eq 127 ] || fail "AppImage ($mode) on the bare root: status $status, not 127"
    line=$(grep '^Brindle cannot start: this system lacks ' /tmp/appimage.err || true)
    [ -n "$line" ] || fail "AppImage ($mode): no line naming what is missing"
    [[ $line == *"GTK 3"* && $line == *"WebKitGTK 4.1"* ]] || fail "AppImage ($mode): GTK 3 and WebKitGTK 4.1 not named: $line"
    ! grep -q 'error while loading shared libraries' /tmp/appimage.err || fail "AppImage ($mode): a loader error"
    # Mounted, AppRun's line is all; extracted, the runtime says so first.
    if [ "$mode" = fuse ]; then
      [ "$err" = "$line" ] || fail "AppImage (fuse): more than the one line"
    else
      [ "$(wc -l </tmp/appimage.err)" -eq 2 ] || fail "AppImage (extract): more than the runtime's line and AppRun's"
    fi
  done
}

deb_install() {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb"
}

# Every library the programs link resolves, and the ones the engine loads
# at first use (libcurl, libarchive) are installed with what they link.
libraries() {
  local program soname path missing
  for program in "${programs[@]}"; do
    missing=$(ldd "$program" | grep 'not found' || true)
    [ -z "$missing" ] || fail "$program: $missing"
  done
  for soname in libcurl.so.4 libarchive.so.13 libayatana-appindicator3.so.1; do
    path=$(ldconfig -p | awk -v name="$soname" '$1 == name && /x86-64/ {print $NF; exit}')
    if [ -z "$path" ]; then
      fail "$soname is not installed"
      continue
    fi
    echo "$soname: $path"
    missing=$(ldd "$path" | grep 'not found' || true)
    [ -z "$missing" ] || fail "$path: $missing"
  done
}

# The check's own tools, after the package: they cannot hide a library the
# package should have pulled.
tooling() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    xvfb xauth x11-utils dbus-daemon curl python3
}

# The packaged daemon: /livez, then a static service whose archive is
# served from loopback (the first download and the first unpacking load
# libcurl and libarchive).
daemon() {
  HOME=$(mktemp -d)
  export HOME
  mkdir -p /tmp/demo/site
  echo '<h1>clean root</h1>' >/tmp/demo/site/index.html
  tar -czf /tmp/demo/site.tar.gz -C /tmp/demo/site .
  (cd /tmp/demo && exec python3 -m http.server 8000 --bind 127.0.0.1 >/tmp/http.log 2>&1) &
  /usr/lib/brindle/brindle run --api-enabled --api-port 7333 >/tmp/daemon.log 2>&1 &
  local daemon_pid=$! i
  for i in $(seq 300); do
    curl -fsS -o /dev/null http://127.0.0.1:7333/livez 2>/dev/null && break
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.2
  done
  if curl -fsS http://127.0.0.1:7333/livez; then
    echo
    cat >/tmp/demo/manifest.json <<'JSON'
{"version": "1", "services": {"site": {"label": "Site", "type": "static",
 "source": "http://127.0.0.1:8000/site.tar.gz", "port": 8080,
 "health_check": {"method": "http", "endpoint": "/"}}}}
JSON
    curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' --data @/tmp/demo/manifest.json \
      http://127.0.0.1:7333/api/manifest || fail "the manifest was refused"
    local site=""
    for i in $(seq 300); do
      site=$(curl -fsS http://127.0.0.1:8080/ 2>/dev/null || true)
      [ -z "$site" ] || break
      sleep 0.2
    done
    echo "the site: $site"
    [ "$site" = '<h1>clean root</h1>' ] || fail "the static service did not serve its unpacked archive"
    curl -fsS http://127.0.0.1:7333/api/services || true
    echo
  else
    fail "the packaged daemon did not answer /livez"
  fi
  kill -TERM "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  echo "daemon log:"
  cat /tmp/daemon.log
}

# window COMMAND...: COMMAND under Xvfb with a session bus until a viewable
# window named "Brindle" shows (two minutes at most).
window() {
  HOME=$(mktemp -d)
  XDG_RUNTIME_DIR=$(mktemp -d)
  export HOME XDG_RUNTIME_DIR
  # What an X server without a GPU needs, as the desktop tests set it.
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
  export LIBGL_ALWAYS_SOFTWARE=1
  : >/tmp/display
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>/tmp/display >/tmp/xvfb.log 2>&1 &
  local i
  for i in $(seq 200); do [ -s /tmp/display ] && break; sleep 0.1; done
  [ -s /tmp/display ] || { cat /tmp/xvfb.log; fail "Xvfb did not start"; return; }
  export DISPLAY=":$(tr -d '[:space:]' </tmp/display)"
  dbus-run-session -- "$@" >/tmp/app.log 2>&1 &
  local app=$! shown="" id
  for i in $(seq 600); do
    for id in $(xwininfo -root -tree 2>/dev/null | awk '/"Brindle"/ {print $1}'); do
      if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then shown=$id; break; fi
    done
    [ -z "$shown" ] || break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.2
  done
  if [ -n "$shown" ]; then
    echo "window $shown:"
    xwininfo -id "$shown" | grep -E 'Width|Height|Map State'
  else
    fail "no Brindle window showed: $*"
  fi
  kill -TERM "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  echo "$* log:"
  cat /tmp/app.log
}

# The AppImage with the system's libraries now present: through FUSE,
# without it (the extract-and-run fallback) and extracting when asked.
appimage() {
  local mode=$1
  case "$mode" in
    fuse) window "$appimage" ;;
    no-fuse)
      # A /dev/fuse that cannot mount (in this mount namespace only).
      mount --bind /dev/null /dev/fuse
      window "$appimage"
      grep -q 'FUSE is unavailable' /tmp/app.log || fail "the runtime did not fall back to extracting" ;;
    extract)
      export APPIMAGE_EXTRACT_AND_RUN=1
      window "$appimage"
      grep -q 'APPIMAGE_EXTRACT_AND_RUN=1: extracting' /tmp/app.log || fail "the runtime did not extract" ;;
  esac
  if [ "$mode" = fuse ]; then
    ! grep -q 'extracting into' /tmp/app.log || fail "extracted although FUSE was usable"
  fi
}

case "$1" in
  bare-appimage) bare_appimage ;;
  deb-install) deb_install ;;
  libraries) libraries ;;
  tooling) tooling ;;
  daemon) daemon ;;
  window) window brindle-desktop ;;
  appimage) appimage "$2" ;;
  *) echo "clean-root-checks.sh: unknown phase $1" >&2; exit 2 ;;
esac
exit "$failed"
