#!/usr/bin/env bash
# The game window's benchmark: the same 720p60 stream of the local testbed
# (the moving test pattern, H.264, an IDR every 2 s) played through
# play_window (decoded, handed to the game window and shown by the main
# thread, as the session driver does) and through play_decode_only (the
# same video path without a window: the reference), on two cores
# (taskset), first with nothing else of ours on them, then beside a busy
# loop on each. For each load it prints the frames the window showed
# against those its client decoded, beside the frames the reference
# decoded, and receive to shown (p50, p99) beside the reference's receive
# to decoded, all from the frame records of the same run. A run that fails
# prints FAILED and no figure, and the script exits 1.
#
# The window must show at least 99 % of what it decoded on idle cores; beside
# the busy loops it may drop frames (the oldest go, the newest is shown), and
# receive to shown must stay within a few frames of the reference.
#
#   bench/session/window_bench.sh [seconds]     (default 10)
#   WINDOW_BENCH_CORES=2,3 picks the two cores (default 0,1).
#
# Needs the dev build (scripts/run makes it). The window runs on a private
# Xvfb. The machine's load is printed beside the figures: other work on the
# same cores shows in both columns alike.
set -uo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-10}
cores=${WINDOW_BENCH_CORES:-0,1}
window=build/dev/bench/play_window
reference=build/dev/bench/play_decode_only
for program in "$window" "$reference"; do
  if [ ! -x "$program" ]; then
    echo "FAILED: $program is not built (scripts/run builds it)"
    exit 1
  fi
done
if ! command -v taskset > /dev/null; then
  echo "FAILED: taskset is not there (package util-linux)"
  exit 1
fi

dir=$(mktemp -d)
loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null; done
  loops=()
}
trap 'stop_loops; rm -rf "$dir"' EXIT

# One summary line of a program's output: "summary: <key> <value> ...".
field() { sed -n 's/^summary: //p' "$1" | tr ' ' '\n' | sed -n "/^$2\$/{n;p;q}"; }

failed=0
rows=()
for load in idle busy; do
  if [ "$load" = busy ]; then
    for core in ${cores//,/ }; do
      taskset -c "$core" bash -c 'while :; do :; done' &
      loops+=($!)
    done
  fi
  echo "== $load: $(uptime | sed 's/.*load average/load average/')"
  for run in reference window; do
    program=$reference
    [ "$run" = window ] && program=$window
    MORVA_PLAY_XVFB=1 taskset -c "$cores" "$program" "$seconds" > "$dir/$load-$run" 2>&1
    echo "$?" > "$dir/$load-$run.rc"
    sed 's/^/  | /' "$dir/$load-$run" | grep -E 'frames:|losses:|summary:|FAILED|NOT CLEAN'
  done
  stop_loops
  load_text=$(uptime | sed 's/.*load average: //')
  bad=""
  for run in reference window; do
    if [ "$(cat "$dir/$load-$run.rc")" != 0 ] || [ -z "$(field "$dir/$load-$run" decoded)" ]; then
      bad="$bad $run: $(grep -m1 FAILED "$dir/$load-$run" || echo "exit $(cat "$dir/$load-$run.rc")")"
    fi
  done
  if [ -n "$bad" ]; then
    rows+=("$(printf '%-5s  FAILED:%s' "$load" "$bad")")
    failed=1
    continue
  fi
  ref_decoded=$(field "$dir/$load-reference" decoded)
  ref_p50=$(field "$dir/$load-reference" p50)
  ref_p99=$(field "$dir/$load-reference" p99)
  decoded=$(field "$dir/$load-window" decoded)
  shown=$(field "$dir/$load-window" shown)
  p50=$(field "$dir/$load-window" p50)
  p99=$(field "$dir/$load-window" p99)
  share=$(awk -v s="$shown" -v d="$decoded" 'BEGIN { if (d > 0) printf "%.1f %%", 100 * s / d; else print "-" }')
  rows+=("$(printf '%-5s  %7s %7s %8s  %9s   %6s %6s  %9s %9s  %s' "$load" "$shown" "$decoded" "$share" \
    "$ref_decoded" "$p50" "$p99" "$ref_p50" "$ref_p99" "$load_text")")
done

echo
echo "game window, $seconds s of 1280x720 H.264 at 60 fps on cores $cores: frames shown of those its client"
echo "decoded, beside the frames the same path decoded without a window (reference), and receive to shown"
echo "beside the reference's receive to decoded (ms of the client's clock, from the frame records)"
printf '%-5s  %7s %7s %8s  %9s   %6s %6s  %9s %9s  %s\n' "cores" "shown" "decoded" "share" "reference" \
  "p50" "p99" "ref p50" "ref p99" "load average"
for row in "${rows[@]}"; do echo "$row"; done
exit "$failed"
