#!/usr/bin/env bash
# Starts the simulator in its own process and polls it with the status poller.
# Usage: bench/poller_cpu.sh [SECONDS] [--owner]
#   --owner: the poller runs as a device owner's poll, as in the window.
set -euo pipefail
build="$(dirname "$0")/../build"
. "$(dirname "$0")/../scripts/common.sh"
start_sim "$build"
"$build/bench/bench_poller" "$address" "${1:-30}" "${@:2}"
