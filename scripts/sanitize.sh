#!/usr/bin/env bash
# Builds the `asan` preset (AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test
# under it. Fails when a test fails or when any process of the run (a test, or a program a test
# starts) writes a sanitizer report. Extra arguments go to ctest (e.g. -R test_juvdevice).
# Usage: scripts/sanitize.sh [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
root=$PWD
scripts/setup.sh asan

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
supp="$root/tools/sanitizers"
# Reports go to files (one per process) so that those of child processes are seen too.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:suppressions=$supp/ubsan.supp:print_stacktrace=1:halt_on_error=1"

cd build-asan
status=0
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j 2 --timeout 600 "$@" || status=$?

fail_on_sanitizer_reports "$reports" sanitizer
exit "$status"
