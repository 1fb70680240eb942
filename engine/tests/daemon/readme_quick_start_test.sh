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
awk '
  /^```/ && open { if (file != "") print "README_FILE"; open = 0; next }
  /^```[a-z]+ runnable$/ { open = 1; file = ""; next }
  /^```[a-z]+ file=[^ ]+$/ { open = 1; sub(/.*file=/, ""); file = $0; print "cat > " file " <<'"'"'README_FILE'"'"'"; next }
  open { print }
' "$readme" >"$work/quick-start.sh"
grep -q 'api/manifest' "$work/quick-start.sh" || fail "no runnable block in $readme"

"$daemon" run --api-enabled --api-port 7333 >"$work/daemon.log" 2>&1 &
for _ in $(seq 1 100); do
  curl -sf http://127.0.0.1:7333/livez >/dev/null && break
  sleep 0.1
done
curl -sf http://127.0.0.1:7333/livez >/dev/null || fail "the daemon did not answer: $(cat "$work/daemon.log")"

(cd "$HOME" && bash -e "$work/quick-start.sh") >"$work/out" 2>"$work/err" ||
  fail "the quick start failed:"$'\n'"$(cat "$work/out" "$work/err")"$'\n'"daemon: $(cat "$work/daemon.log")"
grep -q 'Hello from Brindle' "$work/out" || fail "the site was not served: $(cat "$work/out")"
# The counter's own line ("tick" and the date), not the manifest's pattern:
# in the README's answer, or, on a slow machine, a little later.
tick='tick [A-Z][a-z]{2} '
for _ in $(seq 1 30); do
  grep -qE "$tick" "$work/out" && break
  sleep 1
  curl -s 'http://127.0.0.1:7333/api/services/counter/logs?lines=20' >>"$work/out" || true
done
grep -qE "$tick" "$work/out" || fail "the counter's log shows no line: $(cat "$work/out")"
echo ok
