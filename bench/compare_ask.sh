#!/usr/bin/env bash
# Compares the device link's ask with a plain socket client against the simulated driver,
# interleaved pair by pair (median of the per-pair ratios, wall time and client CPU per
# exchange), then times exchanges with a peer that splits its replies with Nagle on.
# Usage: bench/compare_ask.sh [bench_ask binary] [pairs] [exchanges per batch] [split-peer exchanges]
set -euo pipefail
bin="${1:-$(dirname "$0")/../build/bench/bench_ask}"
shift || true
exec "$bin" "$@"
