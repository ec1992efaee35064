#!/usr/bin/env bash
# Runs the ask benchmark and prints both medians (wall time and this process's CPU time per
# exchange) and their ratios.
set -euo pipefail
bin="${1:-$(dirname "$0")/../build/bench/bench_ask}"
"$bin" --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
med = {b["run_name"].split("/")[0]: b for b in json.load(sys.stdin)["benchmarks"]
       if b.get("aggregate_name") == "median"}
ask, plain = med["BM_JUVDevice_ask"], med["BM_plain_socket"]
print("median round trip: ask %.1f us, plain socket %.1f us, ratio %.2f" %
      (ask["real_time"] / 1e3, plain["real_time"] / 1e3, ask["real_time"] / plain["real_time"]))
print("median client CPU: ask %.1f us, plain socket %.1f us, ratio %.2f" %
      (ask["cpu_time"] / 1e3, plain["cpu_time"] / 1e3, ask["cpu_time"] / plain["cpu_time"]))
'
