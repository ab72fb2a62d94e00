#!/usr/bin/env bash
# Runs transport_bench beside a CPU load: one busy loop per core (or per
# $LOAD_LOOPS), started before the benchmark and stopped after it, so the
# transport's threads compete for every core as on a loaded machine.
#
#   bench/transport/run_under_load.sh [path/to/transport_bench] [bench options]
#   e.g. bench/transport/run_under_load.sh build/dev/bench/transport_bench --type 2 --loss 0 --runs 20
#
# Exits with the benchmark's status.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=build/dev/bench/transport_bench
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  bench=$1
  shift
fi
[ -x "$bench" ] || { echo "no $bench: build the dev preset first" >&2; exit 2; }

loops=${LOAD_LOOPS:-$(nproc)}
pids=()
stop_loops() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_loops EXIT
for ((i = 0; i < loops; i++)); do
  ( while :; do :; done ) &
  pids+=("$!")
done
echo "run_under_load: $loops busy loops beside $bench $*"
status=0
"$bench" "$@" || status=$?
exit "$status"
