#!/usr/bin/env bash
# Runs a test program for ctest, which counts a case as skipped whenever the skip line of the test framework shows in
# its output, whatever the exit code. Here that line is renamed, so that only the exit code decides: the program's main
# ends a skipped case with the skip code, and a failure after the skip, such as a sanitizer's report or a crash in a
# destructor at exit, with another.
set -o pipefail
# Line by line, without slowing down a program that logs much.
"$@" 2>&1 | stdbuf -oL sed 's/\[  SKIPPED \]/[   SKIP   ]/g'
