#!/usr/bin/env bash
# The game window's benchmark: the same 720p60 stream of the local testbed
# (the moving test pattern, H.264, an IDR every 2 s) played through
# play_window (decoded, handed to the game window and shown by the main
# thread, as the session driver does) and through play_decode_only (the
# same video path without a window: the reference), on two cores
# (taskset), first with nothing else of ours on them, then beside a busy
# loop on each, and on two screens of the private Xvfb: 1280x720, the
# stream's own size and the roads' screen (the window shows it pixel for
# pixel), and 1920x1080, where the renderer scales it to the screen (on a
# machine without a GPU the software rasteriser does that work). For each
# screen and load it prints the frames the window showed
# against those its client decoded, beside the frames the reference
# decoded, and receive to shown (p50, p99) beside the reference's receive
# to decoded, all from the frame records of the same run. A run that fails
# prints FAILED and no figure, and the script exits 1.
#
# Beside both, on the same cores in the same minute, the toolkit's own
# yardstick (paint_reference: a bare QOpenGLWidget uploading three planes
# of the stream's size and drawing the renderer's YUV shader, linearly
# filtered, 60 times a second; at 1920x1080 scaled to the screen as the
# window is). Each row prints the window's CPU time per shown picture
# beyond the reference's (play_window less play_decode_only, over the
# pictures shown: the stream's encoder and decoder run in both) beside the
# yardstick's CPU time per paint and its paints a second, and the window's
# share of the decoded frames beside the share of the stream the yardstick
# painted.
#
# The window must show at least 99 % of what it decoded on idle cores at
# 1280x720, and cost no more CPU per picture than the yardstick per paint;
# beside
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
yardstick=build/dev/tests/peers/paint_reference/paint_reference
for program in "$window" "$reference" "$yardstick"; do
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
for screen in 1280x720 1920x1080; do
  for load in idle busy; do
    if [ "$load" = busy ]; then
      for core in ${cores//,/ }; do
        taskset -c "$core" bash -c 'while :; do :; done' &
        loops+=($!)
      done
    fi
    run_id="$screen-$load"
    echo "== $screen, $load: $(uptime | sed 's/.*load average/load average/')"
    fill=""
    [ "$screen" != 1280x720 ] && fill=--fill
    for run in reference window yardstick; do
      case $run in
        reference) command=("$reference" "$seconds") ;;
        window) command=("$window" "$seconds") ;;
        yardstick) command=("$yardstick" "$seconds" 1280 720 $fill) ;;
      esac
      MORVA_PLAY_XVFB=1 MORVA_PLAY_SCREEN=$screen taskset -c "$cores" "${command[@]}" \
        > "$dir/$run_id-$run" 2>&1
      echo "$?" > "$dir/$run_id-$run.rc"
      sed 's/^/  | /' "$dir/$run_id-$run" | grep -E 'frames:|losses:|summary:|FAILED|NOT CLEAN'
    done
    stop_loops
    load_text=$(uptime | sed 's/.*load average: //')
    bad=""
    for run in reference window yardstick; do
      key=decoded
      [ "$run" = yardstick ] && key=per_s
      if [ "$(cat "$dir/$run_id-$run.rc")" != 0 ] || [ -z "$(field "$dir/$run_id-$run" $key)" ]; then
        bad="$bad $run: $(grep -m1 FAILED "$dir/$run_id-$run" || echo "exit $(cat "$dir/$run_id-$run.rc")")"
      fi
    done
    if [ -n "$bad" ]; then
      rows+=("$(printf '%-9s %-5s  FAILED:%s' "$screen" "$load" "$bad")")
      failed=1
      continue
    fi
    ref_decoded=$(field "$dir/$run_id-reference" decoded)
    ref_p50=$(field "$dir/$run_id-reference" p50)
    ref_p99=$(field "$dir/$run_id-reference" p99)
    decoded=$(field "$dir/$run_id-window" decoded)
    shown=$(field "$dir/$run_id-window" shown)
    p50=$(field "$dir/$run_id-window" p50)
    p99=$(field "$dir/$run_id-window" p99)
    share=$(awk -v s="$shown" -v d="$decoded" \
      'BEGIN { if (d > 0) printf "%.1f %%", 100 * s / d; else print "-" }')
    # CPU per shown picture beyond the path without a window, against the
    # yardstick's CPU per paint; shares of the stream's 60 fps.
    cpu_window=$(field "$dir/$run_id-window" cpu_ms)
    cpu_reference=$(field "$dir/$run_id-reference" cpu_ms)
    stick_cpu=$(field "$dir/$run_id-yardstick" cpu_per_paint_ms)
    stick_rate=$(field "$dir/$run_id-yardstick" per_s)
    per_shown=$(awk -v w="$cpu_window" -v r="$cpu_reference" -v s="$shown" \
      'BEGIN { if (s > 0) printf "%.1f", (w - r) / s; else print "-" }')
    ratio=$(awk -v p="$per_shown" -v y="$stick_cpu" 'BEGIN { if (y > 0 && p != "-") printf "%.2f", p / y; else print "-" }')
    stick_share=$(awk -v r="$stick_rate" 'BEGIN { v = 100 * r / 60; if (v > 100) v = 100; printf "%.1f %%", v }')
    of_stick=$(awk -v s="$shown" -v d="$decoded" -v r="$stick_rate" \
      'BEGIN { m = r / 60; if (m > 1) m = 1; if (d > 0 && m > 0) printf "%.2f", (s / d) / m; else print "-" }')
    rows+=("$(printf '%-9s %-5s  %7s %7s %8s  %9s   %6s %6s  %9s %9s  %9s %9s %6s  %8s %8s %6s  %s' "$screen" \
      "$load" "$shown" "$decoded" "$share" "$ref_decoded" "$p50" "$p99" "$ref_p50" "$ref_p99" "$per_shown" \
      "$stick_cpu" "$ratio" "$stick_rate" "$stick_share" "$of_stick" "$load_text")")
  done
done

echo
echo "game window, $seconds s of 1280x720 H.264 at 60 fps on cores $cores: frames shown of those its client"
echo "decoded, beside the frames the same path decoded without a window (reference), and receive to shown"
echo "beside the reference's receive to decoded (ms of the client's clock, from the frame records); the"
echo "screen is the private Xvfb's (at 1920x1080 the window scales the picture to it); cpu/shown: the"
echo "window's CPU ms per shown picture beyond the reference's; stick: the bare QOpenGLWidget yardstick's CPU"
echo "ms per paint (linear filtering), ratio the first over the second; paints/s and share: the yardstick's"
echo "paints a second and their share of 60 fps; of stick: the window's share over the yardstick's"
printf '%-9s %-5s  %7s %7s %8s  %9s   %6s %6s  %9s %9s  %9s %9s %6s  %8s %8s %6s  %s\n' "screen" "cores" "shown" \
  "decoded" "share" "reference" "p50" "p99" "ref p50" "ref p99" "cpu/shown" "stick" "ratio" "paints/s" "share" \
  "of stick" "load average"
for row in "${rows[@]}"; do echo "$row"; done
exit "$failed"
