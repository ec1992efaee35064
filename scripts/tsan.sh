#!/usr/bin/env bash
# Builds the `tsan` preset for the tests of the threads that matter (device link, poller,
# discovery, the workers and the data log) and runs them under ThreadSanitizer. Fails on a test
# failure or on any report. Extra arguments go to ctest.
# Usage: scripts/tsan.sh [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
root=$PWD
tests=(test_juvdevice_link test_juvdevice_sim test_device_owner test_kpx_worker test_kpx_log test_juvdiscover
       test_sim_discovery test_factory_worker test_qnt_worker)

scripts/setup.sh tsan "${tests[@]}"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$root/tools/sanitizers/tsan.supp:second_deadlock_stack=1:history_size=4"

cd build-tsan
pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
status=0
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j 2 --timeout 900 -R "$pattern" "$@" || status=$?

fail_on_sanitizer_reports "$reports" ThreadSanitizer
exit "$status"
