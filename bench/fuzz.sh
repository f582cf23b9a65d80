#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 60), starting from the committed seeds in fuzz/corpus/<target>/. Prints the
# executions and findings of each target; exits 1 when any target found a
# fault (its reproducer is kept under build/fuzz/findings/). With QL_FUZZ_RUNS
# set, a target also stops after that many executions.
#   bash bench/fuzz.sh [SECONDS] [TARGET...]
#   QL_FUZZ_RUNS=10000000 bash bench/fuzz.sh 3600     # ten million each
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(records_fuzz settings_fuzz envelope_fuzz paths_fuzz download_url_fuzz signing_fuzz
                             block_index_fuzz content_range_fuzz)

CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQL_BUILD_FUZZ=ON -DQL_BUILD_WINDOW=OFF -DQL_BUILD_TESTS=OFF -DQL_BUILD_BENCH=OFF \
  -DQL_SANITIZE=address,undefined >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}"

mkdir -p build/fuzz/findings
run_limit=()
[ -n "${QL_FUZZ_RUNS:-}" ] && run_limit=(-runs="$QL_FUZZ_RUNS")
status=0
printf '%-20s %12s %10s %8s\n' target executions exec/s findings
for target in "${targets[@]}"; do
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  [ -d "fuzz/corpus/$target" ] && cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
  log=build/fuzz/$target.log
  set +e
  ASAN_OPTIONS=detect_leaks=1 ./build/fuzz/fuzz/"$target" "$work" -max_total_time="$seconds" "${run_limit[@]}" \
    -artifact_prefix=build/fuzz/findings/"$target"- -print_final_stats=1 -max_len=4096 >"$log" 2>&1
  rc=$?
  set -e
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo 0)
  rate=$(grep -Eo 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo 0)
  findings=0
  if [ "$rc" -ne 0 ]; then
    findings=1
    status=1
    echo "---- $target failed; reproducer under build/fuzz/findings/, log $log"
    grep -E 'ERROR|SUMMARY|abort|==' "$log" | head -20
  fi
  printf '%-20s %12s %10s %8s\n' "$target" "$runs" "$rate" "$findings"
done
exit $status
