#!/usr/bin/env bash
# Runs the ask benchmark and prints both medians and their ratio.
set -euo pipefail
bin="${1:-$(dirname "$0")/../build/bench/bench_ask}"
"$bin" --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"]
        if b.get("aggregate_name") == "median"}
ask, plain = runs["BM_JUVDevice_ask/repeats:10/real_time"], runs["BM_plain_socket/repeats:10/real_time"]
print(f"median ask {ask/1000:.1f} us, plain socket {plain/1000:.1f} us, ratio {ask/plain:.2f}")
'
