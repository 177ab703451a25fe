#!/usr/bin/env bash
# The live translation benchmark: runs the live_overlay program headless three times, each over an
# empty live folder, with the default settings (the game waits for a quick build at -O0) and the
# compiler the runner finds, and prints the median run's "switched in after" times in one line.
#   bench/live.sh [build folder]     (build/ unless given; kestrel-overlay must be built)
set -euo pipefail
build=${1:-build}
runner=$build/tests/kestrel-overlay
elf=$build/tests/live_overlay/overlay.elf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset PS2_EE_LIVE_OPT PS2_EE_LIVE_QUICK PS2_EE_LIVE_JOBS PS2_EE_LIVE_FOCUS PS2_EE_LIVE_VERBOSE PS2_VU_CXX
export PS2_GS=soft

lines=()
compiler=""
for run in 1 2 3; do
  log=$work/run$run.txt
  PS2_EE_LIVE=$work/live$run "$runner" "$elf" >/dev/null 2>"$log" || true
  line=$(grep -o 'switched in after .*' "$log" | head -n 1 || true)
  if [ -z "$line" ]; then
    echo "EE live translation: run $run switched nothing in:" >&2
    grep 'ee-live' "$log" >&2 || true
    exit 1
  fi
  lines+=("$line")
  compiler=$(sed -n 's/.*while the game runs.*, with \(.*\), into .*/\1/p' "$log" | head -n 1)
done
# "switched in after S s (quick) (translate T, compile C, link L): ..." -> "S T C L", the median by S.
median=$(for l in "${lines[@]}"; do
  echo "$l" | sed -E 's/switched in after ([0-9.]+) s.*\(translate ([0-9.]+), compile ([0-9.]+), link ([0-9.]+)\).*/\1 \2 \3 \4/'
done | sort -n | sed -n 2p)
read -r total translate compile link <<<"$median"
# The foreground build's compiler processes, as the runner counts them: the processors (2 to 16).
processes=$(getconf _NPROCESSORS_ONLN)
processes=$((processes < 2 ? 2 : processes > 16 ? 16 : processes))
printf 'EE live translation: a 16 KiB window switched in %.2f s after its miss (median of 3; translate %.2f, compile %.2f, link %.2f s; %s, %u compiler processes)\n' \
  "$total" "$translate" "$compile" "$link" "$compiler" "$processes"
