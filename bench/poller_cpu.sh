#!/usr/bin/env bash
# Starts the simulator in its own process and polls it with the status poller.
# Usage: bench/poller_cpu.sh [SECONDS]
set -euo pipefail
build="$(dirname "$0")/../build"
log=$(mktemp)
"$build/sim/kpx-sim" --port 0 >"$log" &
sim=$!
trap 'kill $sim; rm -f "$log"' EXIT
for _ in $(seq 100); do grep -q listening "$log" && break; sleep 0.05; done
address=$(sed -n 's/.*listening on \([0-9.]*:[0-9]*\).*/\1/p' "$log")
"$build/bench/bench_poller" "$address" "${1:-30}"
