#!/bin/sh
# Runs the program of unhandled_exception_child.cpp under Wine as ctest
# runs a test program, fifteen times for each thread that dies: every run
# must end with code 5 (the low byte of 0xC0000005, the access violation,
# which is all Wine hands a POSIX parent) and name the exception on
# standard error. Without the filter some runs end with 0, the debugger
# that Wine starts having ended the process first.
# Arguments: the wine-run script, the program.
run=$1
exe=$2
err=$(mktemp "${TMPDIR:-/tmp}/unhandled-exception.XXXXXX")
trap 'rm -f "$err"' EXIT
failed=0
for where in main thread; do
  i=0
  while [ $i -lt 15 ]; do
    i=$((i + 1))
    "$run" "$exe" "$where" >/dev/null 2>"$err"
    code=$?
    if [ $code -ne 5 ]; then
      echo "unhandled exception on the $where thread, run $i: exit code $code, not 5"
      failed=1
    elif ! grep -q "^unhandled exception 0xc0000005 at " "$err"; then
      echo "unhandled exception on the $where thread, run $i: no line on standard error:"
      cat "$err"
      failed=1
    fi
  done
done
exit $failed
