#!/usr/bin/env bash
# The station's bench row, as a markdown table row on standard output:
#   | figure | measured | compared with | goal | met |
# Units per hour with one socket and with two, each socket on its own line paced at 9600 baud
# (paced_line.py) to its own sgsim, through the window's own socket workers and shared record book
# (bench_station). The operator is instant, so the figure is the station's and the line's alone. Asserts
# nothing: "met" says whether two sockets gave at least 1.8 × one socket's units per hour.
# Usage: scripts/lib/bench_station.sh BUILD_DIR   (a build with bin/sgsim and bin/bench_station)
set -euo pipefail

BUILD_DIR="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SGSIM="$BUILD_DIR/bin/sgsim"
BENCH="$BUILD_DIR/bin/bench_station"
UNITS="${SGPANEL_BENCH_STATION_UNITS:-20}"
for program in "$SGSIM" "$BENCH"; do
  [ -x "$program" ] || { echo "bench_station: $program is not built" >&2; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 30 s for a line matching $2 in file $1.
wait_for() {
  local i
  for i in $(seq 1500); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
  return 1
}

# One socket's unit: sgsim taking --control commands from a FIFO, behind a line paced at 9600 baud.
# Prints the paced line's path.
socket_line() {
  local n=$1
  mkfifo "$work/ctl-$n"
  # Opened for reading and writing, so sgsim holds a writer of its own and never sees the FIFO's end
  # between the bench's runs.
  "$SGSIM" --pty "$work/link-$n" --quiet --control <>"$work/ctl-$n" >"$work/sim-$n.out" 2>&1 &
  pids+=($!)
  wait_for "$work/sim-$n.out" '^ready ' || { echo "bench_station: sgsim $n did not start" >&2; return 1; }
  python3 "$HERE/paced_line.py" 9600 "$work/link-$n" >"$work/paced-$n.out" 2>&1 &
  pids+=($!)
  wait_for "$work/paced-$n.out" '^/' || { echo "bench_station: paced line $n did not start" >&2; return 1; }
  head -1 "$work/paced-$n.out"
}

line1="$(socket_line 1)"
line2="$(socket_line 2)"
echo '{"pwm-volt": 12.5, "pwm-freq": 20000, "pwm-duty": 30}' >"$work/recipe.json"

# RUN TAG PORT...: the station file for those sockets, then UNITS units on each; prints bench_station's line.
run() {
  local tag=$1 sockets="" port
  shift
  for port in "$@"; do sockets+="${sockets:+, }{\"port\": \"$port\", \"baud\": 9600, \"address\": 1}"; done
  cat >"$work/station-$tag.json" <<JSON
{"parameter_file": "recipe.json", "station": "bench", "operator": "bench", "sockets": [$sockets],
 "new_address": 17, "output": "on", "records": "units-$tag.jsonl", "sound": false}
JSON
  local controls=()
  for ((i = 1; i <= $#; i++)); do controls+=("$work/ctl-$i"); done
  QT_QPA_PLATFORM=offscreen "$BENCH" "$work/station-$tag.json" "$UNITS" "${controls[@]}" 2>"$work/bench-$tag.err"
}

one="$(run one "$line1" || true)"
two="$(run two "$line1" "$line2" || true)"
figure() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
uph1="$(figure "$one" units_per_hour)" uph2="$(figure "$two" units_per_hour)"
if [ -z "$uph1" ] || [ -z "$uph2" ]; then
  cat "$work"/bench-*.err >&2
  echo "| station at 9600 baud, units per hour: one socket / two sockets | not measured | | | |"
  exit 1
fi
ratio="$(awk -v a="$uph2" -v b="$uph1" 'BEGIN { printf "%.2f", a / b }')"
met="$(awk -v r="$ratio" 'BEGIN { print (r >= 1.8) ? "yes" : "no" }')"
echo "| station at 9600 baud on paced lines, units per hour ($UNITS units a socket; passed $(figure "$one" passed) / $(figure "$two" passed)) | one socket $uph1 /h, two sockets $uph2 /h = $ratio × one | one socket: $(figure "$one" seconds) s for $(figure "$one" units) units; two: $(figure "$two" seconds) s for $(figure "$two" units) | close to 2 × one (≥ 1.8) | $met |"
