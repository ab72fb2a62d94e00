#!/usr/bin/env bash
# The player's play table: for each transport, the frames the player showed,
# dropped itself and lost (on the way or failing to decode), the share of the
# frames its client decoded that the game window showed, whether every
# frame was recorded once, and the 99th percentile of receive to shown
# (from the player's own frame records, as the road's GameRunning line
# prints them), in one table. Each row is one road's output (scripts/road or
# scripts/launcher-road); a road that failed, or whose session ran another
# transport than asked, is a FAILED row with no figure.
#
#   bench/transport/play_table.sh ROAD_OUTPUT...
#   bench/transport/play_table.sh            runs the roads itself: tcp,
#                                            bsx at 1 % loss, stream at 1 %,
#                                            $PLAY_SECONDS (5) of play each,
#                                            no queue round
#
# Exits with 1 when a row failed.
set -uo pipefail
cd "$(dirname "$0")/../.."

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  seconds=${PLAY_SECONDS:-5}
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  n=0
  for road in "tcp" "bsx --loss 1" "stream --loss 1"; do
    n=$((n + 1))
    echo "== road over ${road}"
    # shellcheck disable=SC2086
    scripts/road "$seconds" --queue-rounds 0 --transport $road | tee "$dir/$n"
    files+=("$dir/$n")
  done
fi

failed=0
echo
echo "play table: frames the player showed, dropped itself and lost (on the way or failing to decode),"
echo "the share of the frames its client decoded that the window showed, its frame records, and"
echo "receive to shown (ms of the player's clock, from its frame records)"
printf '%-9s %8s  %12s %8s %5s %8s  %-20s %8s %8s\n' "transport" "UDP loss" "frames shown" "dropped" "lost" \
  "of decoded" "records" "p50 ms" "p99 ms"
for f in "${files[@]}"; do
  transport=tcp
  loss=-
  asked=$(grep -o 'road: transport [a-z]* asked for, [0-9.]* %' "$f" | head -1)
  if [ -n "$asked" ]; then
    transport=$(echo "$asked" | awk '{print $3}')
    loss="$(echo "$asked" | awk '{print $6}') %"
  fi
  game=$(grep -E '^ *[0-9.]+ s  GameRunning ' "$f" | head -1)
  result=$(grep -E '(^|launcher )road ok in |FAILED' "$f" | tail -1)
  if [ -z "$game" ] || ! echo "$result" | grep -q 'road ok in '; then
    printf '%-9s %8s  %12s %8s %5s %8s  %-20s %8s %8s  %s\n' "$transport" "$loss" - - - - - - - \
      "$(echo "${result:-FAILED: no result line}" | sed 's/^ *//')"
    failed=1
    continue
  fi
  shown=$(echo "$game" | grep -oE '[0-9]+ frames shown' | awk '{print $1}')
  # Lost: before the client or failing to decode; the client's own drops
  # (behind on a busy machine) have their column.
  dropped=$(echo "$game" | grep -oE '[0-9]+ dropped by the client' | awk '{print $1}')
  lost=0
  for n in $(echo "$game" | grep -oE '[0-9]+ (lost before it|decode errors|decoder failures|of another kind)' |
    awk '{print $1}'); do
    lost=$((lost + n))
  done
  if echo "$game" | grep -q 'each recorded once'; then
    order="each once"
  else
    order=$(echo "$game" | grep -oE '[0-9]+ frame records twice, [0-9]+ frames never recorded' |
      awk '{print $1 " twice, " $5 " missing"}')
  fi
  p50=$(echo "$game" | grep -oE 'p50 [0-9]+ ms' | awk '{print $2}')
  p99=$(echo "$game" | grep -oE 'p99 [0-9]+ ms' | awk '{print $2}')
  share=$(echo "$game" | grep -oE 'decoded \([0-9.]+ %' | awk '{print $2 " %"}' | tr -d '(')
  printf '%-9s %8s  %12s %8s %5s %8s  %-20s %8s %8s\n' "$transport" "$loss" "${shown:--}" "${dropped:-0}" \
    "$lost" "${share:--}" "${order:--}" "${p50:--}" "${p99:--}"
done
exit "$failed"
