#!/usr/bin/env bash
# The product's programs carry no door for the tests: no hook server, no
# BRINDLE_TEST_ variable, no test update key. (The development server's
# origin is text of the engine's, admitted only when a run asks for it;
# the API's tests hold that it is not admitted otherwise.)
#   product_programs_test.sh TEST_KEY_FILE TEST_PROGRAM PROGRAM...
# TEST_PROGRAM (brindle-desktop-test) must show every mark, so that a check
# that finds nothing anywhere cannot pass.
set -euo pipefail
test_key=$(tr -d '\n' < "$1")
test_program=$2
shift 2

text_of() { strings -a "$1"; nm -C "$1" 2>/dev/null || true; }

# name, then the fixed string it is found by in the program's strings and
# symbols.
marks=(
  "hook server|install_test_hooks_from_environment"
  "hook socket|control.sock"
  "answer file|dialog-answers"
  "test variable|BRINDLE_TEST_"
  "test update key|$test_key"
)
# The test program is linked with the hooks and the test key: every mark.
text=$(text_of "$test_program")
for mark in "${marks[@]}"; do
  if [[ $text != *"${mark#*|}"* ]]; then
    echo "FAIL: $(basename "$test_program") shows no ${mark%%|*}: the check finds nothing" >&2
    exit 1
  fi
done

status=0
for program in "$@"; do
  text=$(text_of "$program")
  for mark in "${marks[@]}"; do
    if [[ $text == *"${mark#*|}"* ]]; then
      echo "FAIL: $(basename "$program") carries a ${mark%%|*}: $(grep -F -m1 -- "${mark#*|}" <<<"$text")" >&2
      status=1
    fi
  done
done
exit "$status"
