#!/usr/bin/env bash
# Runs the end-to-end tests many times in a row beside a CPU load: one busy
# loop per core of the CPU set it runs on (taskset it to try a small machine),
# each loop ending by itself after LIMIT seconds and killed when the run ends.
#
#   tests/e2e/run_under_load.sh [BUILD_DIR] [REPEATS] [LIMIT_SECONDS]
#   taskset -c 0,1 tests/e2e/run_under_load.sh build/asan 50 3600
set -euo pipefail

build=${1:-build/asan}
repeats=${2:-50}
limit=${3:-3600}

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

for _ in $(seq "$(nproc)"); do
    timeout "$limit" bash -c 'while :; do :; done' &
    pids+=($!)
done

ctest --test-dir "$build" -R e2e --repeat until-fail:"$repeats" --output-on-failure
