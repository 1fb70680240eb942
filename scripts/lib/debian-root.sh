# Sourced by scripts/check-fresh-root and scripts/check-clean-root: a minimal
# Debian bookworm root (debootstrap --variant=minbase, from the Debian
# registry this machine's apt already uses), entered with pivot_root in
# mount and PID namespaces of its own, and the phase times and first failure
# that both print.
#
# The sourcing script sets, before calling these:
#   root_tool   its name, for messages
#   work        its work folder: the root is $work/root, the logs $work/logs
#   pin         an array, the command prefix that pins the root's phases to
#               cores (taskset), or empty
#   root_binds  an array of HOST:ROOT folders bound into the root
#   root_cwd    the folder the root's commands start in
#   root_env    an array of NAME=VALUE set for the root's commands

# The Debian registry this machine's apt already uses, as the root's sources.
root_mirror="$(apt-get indextargets --format '$(REPO_URI)' 'Origin: Debian' 'Label: Debian' 2>/dev/null | head -n1)"
root_security="$(apt-get indextargets --format '$(REPO_URI)' 'Label: Debian-Security' 2>/dev/null | head -n1)"
root_mirror="${root_mirror:-http://deb.debian.org/debian/}"
root_security="${root_security:-http://deb.debian.org/debian-security/}"

root="$work/root"
logs="$work/logs"
declare -p pin >/dev/null 2>&1 || pin=()
declare -p root_binds >/dev/null 2>&1 || root_binds=()
declare -p root_env >/dev/null 2>&1 || root_env=()
root_cwd="${root_cwd:-/root}"

started_at=$SECONDS
phase_start=$SECONDS
declare -a phase_lines=()
# phase_done NAME STATUS: the phase begun at $phase_start ends.
phase_done() {
  local name="$1" status="$2"
  phase_lines+=("$(printf '%-16s %5d s  %s' "$name" $((SECONDS - phase_start)) "$status")")
  phase_start=$SECONDS
}
report() {
  echo
  echo "$root_tool: phases (cpus: ${cpus:-all $(nproc)})"
  local line
  for line in "${phase_lines[@]}"; do echo "  $line"; done
  echo "  total            $((SECONDS - started_at)) s"
}
first_failure() {
  local log="$1" line
  line="$(grep -n -m1 -E '\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|\(Failed\)|\(Timeout\)|FAILED|FAIL:|error:|Error [0-9]+|^E: |npm ERR!|CMake Error|No such file|not found' "$log" | cut -d: -f1 || true)"
  echo "$root_tool: first failure ($log):"
  if [ -n "$line" ]; then
    sed -n "$((line > 20 ? line - 20 : 1)),$((line + 30))p" "$log"
  else
    tail -n 50 "$log"
  fi
}
# fail NAME LOG: the phase NAME failed; the times, LOG's first failure, exit 1.
fail() {
  local name="$1" log="$2"
  phase_done "$name" "FAILED"
  report
  first_failure "$log"
  exit 1
}

# root_make HOSTNAME: $root made afresh from the debootstrap result (made
# once, kept as $work/bookworm-minbase.tar), with what every installed
# system has and a debootstrap root lacks. Its own phase, "debootstrap".
root_make() {
  local hostname="$1" pristine="$work/bookworm-minbase.tar"
  mkdir -p "$work"
  if [ -d "$root" ]; then
    # A root left by an earlier run: nothing may still be mounted below it.
    if grep -q " $root/" /proc/self/mounts; then
      echo "$root_tool: $root still has mounts; unmount them first" >&2
      exit 1
    fi
    rm -rf --one-file-system "$root"
  fi
  rm -rf "$logs"
  mkdir -p "$root" "$logs"

  phase_start=$SECONDS
  if [ ! -s "$pristine" ]; then
    if ! debootstrap --variant=minbase bookworm "$root" "$root_mirror" >"$logs/debootstrap.log" 2>&1; then
      fail debootstrap "$logs/debootstrap.log"
    fi
    tar -C "$root" -cf "$pristine.part" . && mv "$pristine.part" "$pristine"
  else
    tar -C "$root" -xf "$pristine"
  fi
  phase_done debootstrap ok

  cat >"$root/etc/apt/sources.list" <<EOF
deb $root_mirror bookworm main
deb $root_mirror bookworm-updates main
deb $root_security bookworm-security main
EOF
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  echo "$hostname" >"$root/etc/hostname"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  # How this machine reaches the registries (a proxy's own certificate
  # authority, say) is the machine's, not the project's: its local
  # authorities go into the root, where the ca-certificates package adds
  # them to the system's list once it is installed there.
  if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
}

# in_root NET COMMAND: runs COMMAND (a shell line) in the root as its PID 1's
# child; NET is "host" or "own" (a network namespace with loopback only).
# chroot alone would refuse the user namespaces that WebKit's sandbox and
# the desktop tests make: the root becomes / with pivot_root, with /proc,
# /sys, /dev, /dev/shm, /run and /tmp as a real machine has them.
in_root() {
  local net="$1" command="$2"
  local flags=(--mount --propagation private --pid --fork --kill-child)
  [ "$net" = own ] && flags+=(--net)
  "${pin[@]}" unshare "${flags[@]}" -- /bin/bash -c '
    set -e
    root="$1" command="$2" cwd="$3" binds="$4"
    shift 4
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --make-rslave "$root/sys"
    mount --rbind /dev "$root/dev"
    mount --make-rslave "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    for _ in $(seq "$binds"); do
      mkdir -p "$root${1#*:}"
      mount --bind "${1%%:*}" "$root${1#*:}"
      shift
    done
    # ip from this machine, before the root is entered: a bare root has none.
    ip link set lo up 2>/dev/null || true
    cd "$root"
    mkdir -p .host
    pivot_root . .host
    umount -l /.host
    rmdir /.host
    cd "$cwd"
    export HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
    for setting in "$@"; do export "$setting"; done
    exec /bin/bash -c "$command"
  ' "$root_tool" "$root" "$command" "$root_cwd" "${#root_binds[@]}" "${root_binds[@]}" "${root_env[@]}" &
  # In the background and waited for, so that a signal to the script ends
  # the root's processes too: unshare ignores SIGTERM while it waits, so it
  # gets SIGKILL, and --kill-child takes the rest with it.
  inner=$!
  local status=0
  wait "$inner" || status=$?
  inner=""
  return "$status"
}
inner=""
trap '[ -z "$inner" ] || kill -KILL "$inner" 2>/dev/null' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
