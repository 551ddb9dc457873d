#!/bin/sh
# Usage: leak_check.sh CLIENT LEAK_LIBRARY
# Runs the sanitizer build of the client with a library preloaded that leaks before main, on
# each kind of ending, and fails unless LeakSanitizer reports the leak and the run fails. The
# same runs without the library must end as the client always does, with no report.
set -u
client=$1 leak=$2
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
failed=0

# usage error (1), abort (2)
check() {
  want=$1; shift
  err=$(env -i HOME="$home" PATH=/usr/bin:/bin "$@" 2>&1 >/dev/null)
  got=$?
  if [ "$got" != "$want" ] || printf '%s' "$err" | grep -q LeakSanitizer; then
    echo "without a leak, $*: status $got (want $want)"; printf '%s\n' "$err"; failed=1
  fi
  # The sanitizer runtime must come first among the libraries; the preloaded one is let in
  # ahead of it on purpose. Status 23 shows that the check ended the process, not the client.
  err=$(env -i HOME="$home" PATH=/usr/bin:/bin LD_PRELOAD="$leak" \
        ASAN_OPTIONS=verify_asan_link_order=0:exitcode=23 "$@" 2>&1 >/dev/null)
  got=$?
  if [ "$got" != 23 ] || ! printf '%s' "$err" | grep -q 'ERROR: LeakSanitizer: detected memory leaks'; then
    echo "with a leak, $*: status $got (want 23) and no leak report"; printf '%s\n' "$err"
    failed=1
  fi
}
check 1 "$client"
check 2 "$client" commit -param '{'
exit $failed
