#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan; build-fuzz/) and runs each one for
# SECONDS (default 60) on a copy of its seed corpus from fuzz/corpus/, then prints one table:
# executions, executions per second, libFuzzer's coverage figures (cov: edges, ft: features),
# corpus size and the outcome. A crash, hang, leak or sanitizer report leaves its input under
# build-fuzz/fuzz-artifacts/ and makes the exit status 1.
#
# With --merge it runs nothing new: for each target it merges what earlier runs learnt
# (build-fuzz/fuzz-corpus/TARGET/) into the kept seeds (fuzz/corpus/TARGET/) with libFuzzer's
# -merge=1, which adds only the inputs that reach code edges the seeds do not (-use_counters=0:
# a new hit count alone does not count, which keeps the seeds few), each cut to
# KPX_FUZZ_MERGE_MAX_LEN bytes (default 4096). Commit what it adds.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#        scripts/fuzz.sh --merge [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
usage="usage: scripts/fuzz.sh [SECONDS] [TARGET...] | --merge [TARGET...]"
case "${1:-}" in
  -h|--help) sed -n '2,14s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --version) sed -n 's/^project(kpx_suite VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt; exit 0 ;;
esac
merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
  seconds=0
else
  seconds="${1:-60}"
  [ $# -gt 0 ] && shift
fi
case "$seconds" in ''|*[!0-9]*) echo "$usage" >&2; exit 2 ;; esac

# clang and its libFuzzer runtime: installed here when missing (the normal build needs neither).
need=()
command -v clang++ >/dev/null || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
apt_install "${need[@]}"

export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
nice -n 10 cmake --preset fuzz >/dev/null
nice -n 10 cmake --build --preset fuzz

build=build-fuzz
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ "$merge" -eq 1 ]; then
  max_len="${KPX_FUZZ_MERGE_MAX_LEN:-4096}"
  mkdir -p "$build/fuzz-logs"
  printf '%-20s %8s %8s\n' target before after
  for t in "${targets[@]}"; do
    exe="$build/fuzz/$t"
    [ -x "$exe" ] || { echo "no fuzz target $t" >&2; exit 2; }
    learnt="$build/fuzz-corpus/$t"
    kept="fuzz/corpus/$t"
    before=$(find "$kept" -type f | wc -l)
    if [ -d "$learnt" ]; then
      nice -n 10 "$exe" -merge=1 -use_counters=0 -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 "$kept" "$learnt" \
        >"$build/fuzz-logs/$t-merge.log" 2>&1 || { echo "merge of $t failed: see $build/fuzz-logs/$t-merge.log" >&2; exit 1; }
    fi
    printf '%-20s %8s %8s\n' "$t" "$before" "$(find "$kept" -type f | wc -l)"
  done
  exit 0
fi
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
rows=()
status=0
for t in "${targets[@]}"; do
  exe="$build/fuzz/$t"
  [ -x "$exe" ] || { echo "no fuzz target $t" >&2; exit 2; }
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  log="$build/fuzz-logs/$t.log"
  echo "== $t: ${seconds} s"
  set +e
  nice -n 10 "$exe" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/fuzz-artifacts/$t-" "$work" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  eps=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\).*/\1/p' <<<"$last")
  if [ "$rc" -eq 0 ]; then
    outcome=ok
  else
    status=1
    outcome=$(grep -oE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer): [a-z-]+|runtime error|timeout|out-of-memory' "$log" | head -1 || true)
    outcome="${outcome:-exit $rc} (see $log)"
  fi
  rows+=("$(printf '%-20s %12s %10s %7s %7s %12s  %s' "$t" "${runs:-?}" "${eps:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$outcome")")
done

echo
printf '%-20s %12s %10s %7s %7s %12s  %s\n' target runs exec/s cov ft corpus outcome
for r in "${rows[@]}"; do echo "$r"; done
exit "$status"
