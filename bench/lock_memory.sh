#!/usr/bin/env bash
# The main window's resident memory across lock changes, against the simulator (offscreen):
# RSS after 10 and after N changes of the lock button's state.
# Usage: bench/lock_memory.sh [CHANGES] [BUILD_DIR]
set -euo pipefail
changes="${1:-1000}"
build="${2:-$(dirname "$0")/../build}"
. "$(dirname "$0")/../scripts/common.sh"
start_sim "$build"
QT_QPA_PLATFORM=offscreen "$build/bench/bench_lock_memory" "$address" "$changes" 2>/dev/null
