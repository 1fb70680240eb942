#!/usr/bin/env bash
# The README's quick start as a user types it, so that it cannot rot: its
# fenced blocks marked "runnable" run in order in one shell, and those marked
# file=NAME are written where they stand, against this build's engine daemon
# on 127.0.0.1:7333 with a fresh home. Run in network and PID namespaces of
# its own (every address it uses is loopback).
#   readme_quick_start_test.sh README BRINDLED
set -euo pipefail
readme=$1
daemon=$2
work=$(mktemp -d)
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf -- "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Loopback only: no proxy of the machine's in the way.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
export HOME=$work/home
export XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache XDG_CONFIG_HOME=$HOME/.config
mkdir -p "$HOME"

# The blocks as one script: shell lines as they are, files as here-documents.
# Each runnable block first notes its README line and sends its output to a
# file of its own, so that a failure names the block and shows what it printed.
awk -v work="$work" '
  /^```/ && open { if (file != "") print "README_FILE"; open = 0; next }
  /^```[a-z]+ runnable$/ {
    open = 1; file = ""
    printf "echo %d >\"%s/block\"; exec >\"%s/block-%d.out\" 2>&1\n", NR + 1, work, work, NR + 1
    next
  }
  /^```[a-z]+ file=[^ ]+$/ { open = 1; sub(/.*file=/, ""); file = $0; print "cat > " file " <<'"'"'README_FILE'"'"'"; next }
  open { print }
' "$readme" >"$work/quick-start.sh"
grep -q 'api/manifest' "$work/quick-start.sh" || fail "no runnable block in $readme"

# Limits that only end a hang: a busy machine takes many times an idle one's.
wait_limit=120

"$daemon" run --api-enabled --api-port 7333 >"$work/daemon.log" 2>&1 &
deadline=$((SECONDS + wait_limit))
until curl -sf http://127.0.0.1:7333/livez >/dev/null; do
  [ $SECONDS -lt $deadline ] || fail "the daemon did not answer in ${wait_limit} s: $(cat "$work/daemon.log")"
  sleep 0.1
done

# The failing command as bash saw it, beside the block's own output.
if ! (cd "$HOME" && bash -e -o errtrace -c 'trap '"'"'echo "failed ($?): $BASH_COMMAND" >&3'"'"' ERR; . "$1"' \
        quick-start "$work/quick-start.sh") 3>"$work/failed"; then
  line=$(cat "$work/block" 2>/dev/null || echo 0)
  fail "the quick start failed in the README's block at line $line ($(sed -n "${line}p" "$readme")):"$'\n'"$(cat "$work/failed" "$work/block-$line.out" 2>/dev/null)"$'\n'"daemon: $(cat "$work/daemon.log")"
fi
# In the README's order (a block's file is named by its line).
ls "$work"/block-*.out | sort -V | xargs cat >"$work/out"
grep -q 'Hello from Brindle' "$work/out" || fail "the site was not served: $(cat "$work/out")"
# The counter's own line ("tick" and the date), not the manifest's pattern:
# in the README's answer, or, on a slow machine, a little later.
tick='tick [A-Z][a-z]{2} '
deadline=$((SECONDS + wait_limit))
while [ $SECONDS -lt $deadline ]; do
  grep -qE "$tick" "$work/out" && break
  sleep 1
  curl -s 'http://127.0.0.1:7333/api/services/counter/logs?lines=20' >>"$work/out" || true
done
grep -qE "$tick" "$work/out" || fail "the counter's log shows no line: $(cat "$work/out")"
echo ok
