#!/usr/bin/env bash
# Builds the `tsan` preset for the tests of the threads that matter (device link, poller,
# discovery, the workers and the data log) and runs them under ThreadSanitizer, checks that the
# Qt-only reproductions of Qt's hidden hand-overs stay clean with the project's model and
# suppressions, then takes the window itself (kpx_app on the TSan-built simulator) through the
# fault suite's short form (KPX_TSAN_WINDOW=0 leaves the window out).
# Fails on a test failure, on the window's exit status or on any report; the suite's timing
# goals are not judged here (TSan slows everything down). Extra arguments go to ctest.
# Usage: scripts/tsan.sh [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
root=$PWD
tests=(test_juvdevice_link test_juvdevice_sim test_device_owner test_kpx_worker test_kpx_log test_juvdiscover
       test_sim_discovery test_factory_worker test_qnt_worker)

window_targets=()
[ "${KPX_TSAN_WINDOW:-1}" = 1 ] && window_targets=(kpx_app kpx-sim)
scripts/setup.sh tsan "${tests[@]}" qt_internal_races "${window_targets[@]}"

reports=$(mktemp -d)
trap 'rm -rf "$reports" "${suite_log:-}" "${suite_dir:-}"' EXIT
export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$root/tools/sanitizers/tsan.supp:second_deadlock_stack=1:history_size=4"

cd build-tsan
pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
status=0
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j 2 --timeout 900 -R "$pattern" "$@" || status=$?
cd "$root"

# Qt's hand-overs that TSan cannot see, each in Qt alone: clean with the model the programs use
# (src/core/program/qt_handover_tsan.h) and the suppressions, as the window must be. The pool
# mode is left to a manual run: now and then Qt's pool threads race on the pool's own list.
for mode in queued functor tzset; do
  KPX_TSAN_HANDOVER=1 build-tsan/tools/sanitizers/qt_internal_races "$mode" || status=1
done

# The window under TSan through a silent driver, a dropped link and an endless reply (about a
# minute). Only the exit status on SIGTERM counts from its table: TSan exits 66 on a report.
if [ "${KPX_TSAN_WINDOW:-1}" = 1 ]; then
  suite_log=$(mktemp)
  suite_dir=$(mktemp -d)
  python3 tests/e2e/fault_suite.py --short --build build-tsan --keep "$suite_dir" >"$suite_log" 2>&1 || true
  cat "$suite_log"
  grep -Eq '^SIGTERM .* exit 0$' "$suite_log" || { echo "kpx_app under TSan: no orderly end on SIGTERM" >&2; status=1; }
fi

fail_on_sanitizer_reports "$reports" ThreadSanitizer
exit "$status"
