#!/usr/bin/env bash
# sgctl's bench rows, as markdown table rows on standard output:
#   | figure | measured | compared with | goal | met |
# 1. a read through sgctl next to the same read (registers 0-13 of unit 1) through mbpoll, against sgsim
#    on a pseudo-terminal: whole processes, 20 of each, alternating, median;
# 2. a scan of the 247 addresses at 9600 baud with one module present, beside the line's limit;
# 3. the same read and scan over a line that delivers bytes in bursts, as a USB adapter's latency timer does
#    (sgsim --burst): 16 ms, the common FTDI chip's default, and 1 ms, what low latency or the udev rule
#    gives; mbpoll beside sgctl on the same line;
# 4. provision's time per unit at 9600 baud beside the line time of its frames;
# 5. 1,000 reads in one sgctl batch, beside 1,000 separate sgctl and mbpoll processes and the line time of
#    1,000 read exchanges (SGPANEL_BENCH_BATCH_READS sets the number).
# Usage: scripts/lib/bench_sgctl.sh BUILD_DIR   (a build with bin/sgctl and bin/sgsim; Release for figures)
set -euo pipefail

BUILD_DIR="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SGCTL="$BUILD_DIR/bin/sgctl"
SGSIM="$BUILD_DIR/bin/sgsim"
RUNS=20
for program in "$SGCTL" "$SGSIM"; do
  [ -x "$program" ] || { echo "bench_sgctl: $program is not built" >&2; exit 1; }
done
if ! command -v mbpoll >/dev/null; then
  source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
  sgpanel_install_packages mbpoll >&2
fi

work="$(mktemp -d)"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Starts sgsim with the given options on a fresh pty and waits for its "ready" line.
start_sim() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -f "$work/link" "$work/sim.out"
  mkfifo "$work/sim.out"
  "$SGSIM" --pty "$work/link" --quiet "$@" >"$work/sim.out" &
  sim_pid=$!
  exec 3<"$work/sim.out"
  local line
  read -r -t 10 line <&3 || { echo "bench_sgctl: sgsim did not start" >&2; exit 1; }
  exec 3<&-
}

# Wall time of one whole process in microseconds ($EPOCHREALTIME: no process of its own around the run).
elapsed_us() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || return 1
  end=$EPOCHREALTIME
  echo $(( (${end/./} - ${start/./}) ))
}

median_ms() {
  sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f", m / 1000 }'
}

# Reads through sgctl and mbpoll, alternating, on the simulator running now; sets failed, sgctl_ms, mbpoll_ms.
compare_reads() {
  : >"$work/sgctl.us"
  : >"$work/mbpoll.us"
  failed=""
  for _ in $(seq "$RUNS"); do
    elapsed_us "$SGCTL" --port "$work/link" read >>"$work/sgctl.us" || failed="sgctl"
    elapsed_us mbpoll -m rtu -b 9600 -P none -t 4 -0 -1 -a 1 -r 0 -c 14 "$work/link" >>"$work/mbpoll.us" || failed="mbpoll"
  done
  sgctl_ms=$(median_ms <"$work/sgctl.us")
  mbpoll_ms=$(median_ms <"$work/mbpoll.us")
}

# Seconds one scan of the 247 addresses takes on the simulator running now; sets scan_s and found.
time_scan() {
  local start end
  start=$EPOCHREALTIME
  "$SGCTL" --port "$work/link" scan --addrs 1-247 --bauds 9600 >"$work/scan.out" 2>&1 || true
  end=$EPOCHREALTIME
  scan_s=$(awk -v us=$(( ${end/./} - ${start/./} )) 'BEGIN { printf "%.1f", us / 1e6 }')
  found=$(grep -c '^address 200 at 9600 baud:' "$work/scan.out" || true)
}

# The line's limit for a scan of 247 addresses at 9600 baud with one module: at each silent address the
# 8-byte request and a prompt module's 30 ms turnaround, in which its reply would have begun; at the
# module the request, the turnaround and its 33-byte reply. A byte is 10 bits (8N1). The scan also gives
# the last addresses its --timeout for late bytes, and asks again only where late bytes came.
scan_row() {
  local limit ratio met
  limit=$(awk 'BEGIN { byte = 10 / 9600; printf "%.2f", 246 * (8 * byte + 0.030) + (41 * byte + 0.030) }')
  ratio=$(awk -v s="$scan_s" -v l="$limit" 'BEGIN { printf "%.2f", s / l }')
  met=$(awk -v r="$ratio" -v f="$found" 'BEGIN { print (r <= 1.20 && f == 1) ? "yes" : "no" }')
  echo "| sgctl scan, 247 addresses at 9600 baud, one module present (found: $found) | $scan_s s = $ratio × limit | limit $limit s: 246 silent × (8-byte request 8.3 ms + 30 ms turnaround) + the module's exchange 72.7 ms; the whole 300 ms --timeout at every address: 74.1 s | ≤ 1.20 × limit | $met |"
}

# Reads through one sgctl batch, and as many separate sgctl and mbpoll processes, on the simulator
# running now; beside them the time the same exchanges take on a real line (8 + 33 bytes each).
batch_row() {
  local reads=${SGPANEL_BENCH_BATCH_READS:-1000} start end batch_us good sgctl_us=0 mbpoll_us=0 us failed=""
  printf 'read\n%.0s' $(seq "$reads") >"$work/reads"
  start=$EPOCHREALTIME
  # At 115200 baud, as the limit is counted: the silence the line keeps before each request counts from
  # the request's own line time at the rate the port is set to.
  "$SGCTL" --port "$work/link" --baud 115200 batch "$work/reads" >"$work/batch.out" 2>&1 || failed="batch"
  end=$EPOCHREALTIME
  batch_us=$(( ${end/./} - ${start/./} ))
  good=$(grep -c '^pwm-volt=' "$work/batch.out" || true)
  for _ in $(seq "$reads"); do
    us=$(elapsed_us "$SGCTL" --port "$work/link" read) || { failed="sgctl"; break; }
    sgctl_us=$((sgctl_us + us))
    us=$(elapsed_us mbpoll -m rtu -b 9600 -P none -t 4 -0 -1 -a 1 -r 0 -c 14 "$work/link") || { failed="mbpoll"; break; }
    mbpoll_us=$((mbpoll_us + us))
  done
  if [ -n "$failed" ]; then
    echo "| sgctl batch, $reads reads in one process | $failed failed | | | no |"
    return 1
  fi
  awk -v n="$reads" -v b="$batch_us" -v s="$sgctl_us" -v m="$mbpoll_us" -v g="$good" 'BEGIN {
    line9600 = n * 41 * 10 / 9600; line115200 = n * 41 * 10 / 115200
    # Above 19200 baud the silence between frames is a fixed 1.75 ms, kept before every request.
    limit = line115200 + n * 0.00175
    printf "| sgctl batch --baud 115200, %d reads in one process on sgsim (%d good) | %.2f s (%.2f ms a read) = %.2f × limit | %d sgctl processes %.1f s (%.1f ×), %d mbpoll processes %.1f s (%.1f ×); line time of %d read exchanges: %.1f s at 9600 baud, %.2f s at 115200; limit at 115200 with the 1.75 ms silence before each request: %.2f s | ≤ 1.1 × limit | %s |\n",
      n, g, b / 1e6, b / 1e3 / n, b / 1e6 / limit, n, s / 1e6, s / b, n, m / 1e6, m / b, n, line9600, line115200,
      limit, (b / 1e6 <= 1.1 * limit && g == n) ? "yes" : "no" }'
}

cd "$work"  # no com.txt here: sgctl takes only what it is told
start_sim
compare_reads
if [ -n "$failed" ]; then
  echo "| sgctl read, whole process (median of $RUNS) | $failed failed | mbpoll | ≤ 0.75 × mbpoll | no |"
else
  ratio=$(awk -v a="$sgctl_ms" -v b="$mbpoll_ms" 'BEGIN { printf "%.2f", a / b }')
  met=$(awk -v r="$ratio" 'BEGIN { print (r <= 0.75) ? "yes" : "no" }')
  echo "| sgctl read, whole process (median of $RUNS, alternating with mbpoll) | $sgctl_ms ms | mbpoll $mbpoll_ms ms: $ratio × | ≤ 0.75 × mbpoll | $met |"
fi

# The module at an address near the end, so the scan passes the silent ones first.
start_sim --addr 200
time_scan
plain_scan_s=$scan_s
scan_row

# Over a USB adapter's latency timer: the reply waits in the chip for the next delivery.
for burst in 16 1; do
  start_sim --burst "$burst"
  compare_reads
  if [ -n "$failed" ]; then
    echo "| sgctl read, bytes delivered every $burst ms (median of $RUNS) | $failed failed | mbpoll | | |"
  else
    ratio=$(awk -v a="$sgctl_ms" -v b="$mbpoll_ms" 'BEGIN { printf "%.2f", a / b }')
    echo "| sgctl read, bytes delivered every $burst ms as by a USB latency timer (median of $RUNS, alternating with mbpoll) | $sgctl_ms ms | mbpoll $mbpoll_ms ms: $ratio × | | |"
  fi
  start_sim --burst "$burst" --addr 200
  time_scan
  echo "| sgctl scan, 247 addresses at 9600 baud, bytes delivered every $burst ms (found: $found) | $scan_s s | the same line without bursts: $plain_scan_s s | | |"
done

# 4. The production station: units provisioned one after another at 9600 baud, through a relay that
#    passes the bytes at the line's own pace (a pseudo-terminal alone carries them at once). Per unit,
#    from the record's "ms": the read that finds it, the write, the read back, the broadcast new address
#    and the read there. The line-time limit is that of the same frames at 10 bits a byte: three reads
#    of 8 + 33 bytes and the write of 35 + 8, plus the 100 ms the modules are given after a broadcast
#    (whose 8 bytes go out within it).
UNITS=10
kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
rm -f "$work/link" "$work/ctl" "$work/units.log"
mkfifo "$work/ctl"
"$SGSIM" --pty "$work/link" --quiet --control <"$work/ctl" >"$work/sim.out" &
sim_pid=$!
exec 4>"$work/ctl"
# Waits up to 30 s for a line matching $2 in file $1.
wait_for() {
  local i
  for i in $(seq 1500); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
  return 1
}
wait_for "$work/sim.out" '^ready ' || { echo "bench_sgctl: sgsim did not start" >&2; exit 1; }
python3 "$HERE/paced_line.py" 9600 "$work/link" >"$work/paced.out" 2>&1 &
paced_pid=$!
trap 'kill "$paced_pid" 2>/dev/null; cleanup' EXIT
# The median of the "ms" of the records in FILE, to a tenth; "none" when it holds none.
record_ms() {
  grep -o '"ms":[0-9.]*' "$1" 2>/dev/null | cut -d: -f2 | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "none"; exit } m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f", m }'
}

# Takes each unit off the paced line once the station has done it and puts the next on once the station
# waits for it, as an operator at the station would; OUT and ERR are the station's two outputs.
feed_units() {
  local out=$1 err=$2 k
  for k in $(seq 1 $((UNITS - 1))); do
    wait_for "$out" "^unit $k: " || break
    echo off >&4
    wait_for "$err" "waiting for unit $((k + 1)) " || break
    echo on >&4
  done
}

wait_for "$work/paced.out" '^/' || { echo "bench_sgctl: the paced line did not start" >&2; exit 1; }
line="$(head -1 "$work/paced.out")"
# Reads one after another on the paced line, beside the line time of their frames and the 3.646 ms of
# silence (3.5 characters at 9600 baud) kept before each request.
PACED_READS=${SGPANEL_BENCH_PACED_READS:-100}
printf 'read\n%.0s' $(seq "$PACED_READS") >"$work/paced-reads"
start=$EPOCHREALTIME
"$SGCTL" --port "$line" --baud 9600 batch "$work/paced-reads" >"$work/paced-batch.out" 2>&1 || true
end=$EPOCHREALTIME
awk -v n="$PACED_READS" -v b="$(( ${end/./} - ${start/./} ))" -v g="$(grep -c '^pwm-volt=' "$work/paced-batch.out" || true)" 'BEGIN {
  limit = n * ((8 + 33) * 10 / 9600 + 3.5 * 10 / 9600)
  printf "| sgctl batch at 9600 baud on the paced line, %d reads (%d good) | %.2f s (%.1f ms a read) = %.2f × limit | limit: %d × (41 bytes 42.7 ms + silence 3.6 ms) = %.2f s | ≤ 1.1 × limit | %s |\n",
    n, g, b / 1e6, b / 1e3 / n, b / 1e6 / limit, n, limit, (b / 1e6 <= 1.1 * limit && g == n) ? "yes" : "no" }'

echo '{"pwm-volt": 12.5, "pwm-freq": 20000, "pwm-duty": 30}' >"$work/recipe.json"
"$SGCTL" --port "$line" --baud 9600 provision --from "$work/recipe.json" --new-address 17 --count "$UNITS" \
  --records "$work/units.log" >"$work/provision.out" 2>"$work/provision.err" &
provision_pid=$!
feed_units "$work/provision.out" "$work/provision.err"
wait "$provision_pid" || true
passed=$(grep -c '"result":"pass"' "$work/units.log" 2>/dev/null || true)
per_unit=$(record_ms "$work/units.log")
limit=$(awk 'BEGIN { printf "%.1f", (3 * (8 + 33) + (35 + 8)) * 10 * 1000 / 9600 }')
# With the line's silence (3.5 characters, 3.646 ms at 9600 baud) before each of the five requests.
limit_silence=$(awk -v l="$limit" 'BEGIN { printf "%.1f", l + 100 + 5 * 3.5 * 10 * 1000 / 9600 }')
met=$(awk -v p="$per_unit" -v l="$limit_silence" 'BEGIN { print (p != "none" && p <= 1.1 * l) ? "yes" : "no" }')
echo "| sgctl provision at 9600 baud, time per unit: find, write, read back, new address, read there (median of $UNITS, $passed passed) | $per_unit ms = $(awk -v p="$per_unit" -v l="$limit_silence" 'BEGIN { printf "%.2f", p / l }') × limit | line-time limit of the same frames: 166 bytes = $limit ms, + 100 ms after the broadcast, + 5 × 3.6 ms of silence before the requests = $limit_silence ms | ≤ 1.1 × limit | $met |"

# 4b. The same station with the record database on: a PostgreSQL server (Debian's postgresql) made in the
#     scratch folder and run as nobody on a free port of 127.0.0.1. Per unit: the record's "ms" (the line's
#     part, up to the record) and, from the table, the time from the record's end to its row's insert
#     (clock_timestamp() at the insert: the file's write and sync, the connection and the insert itself).
#     Then once more with the server paused: the units' time on the line and the whole run's time a unit.
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
pg_row() {
  [ -x "$pg_bin/initdb" ] || { echo "| sgctl provision with the database | not measured: PostgreSQL is not installed | | | |"; return; }
  # A folder of its own beside the scratch folder, which only root may enter.
  local pg port
  pg="$(mktemp -d)"
  echo bench-pw >"$pg/pw" && chown -R nobody:nogroup "$pg"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # From inside its folder: nobody may not enter the one the bench runs in.
  as_nobody() { (cd "$pg" && setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env "$@"); }
  as_nobody "$pg_bin/initdb" -D "$pg/data" -U station --pwfile "$pg/pw" --auth=scram-sha-256 -E UTF8 \
    --locale=C --no-sync >/dev/null
  as_nobody "$pg_bin/pg_ctl" -D "$pg/data" -l "$pg/log" -w -o "-p $port -k $pg -c listen_addresses=127.0.0.1" \
    start >/dev/null
  export PGPASSWORD=bench-pw
  "$pg_bin/psql" -X -q -h 127.0.0.1 -p "$port" -U station -d postgres -c 'CREATE DATABASE records'
  # One run of the station into TAG's record file; the wall-clock time per unit from its start to its end.
  local wall_ms
  db_station() {
    local tag=$1 started
    rm -f "$work/units-$tag.jsonl"
    : >"$work/provision-$tag.out"; : >"$work/provision-$tag.err"
    echo on >&4  # a fresh unit at the factory address
    started=$(date +%s%N)
    "$SGCTL" --port "$line" --baud 9600 provision --from "$work/recipe.json" --new-address 17 --count "$UNITS" \
      --records "$work/units-$tag.jsonl" --database "postgresql://station@127.0.0.1:$port/records" \
      >"$work/provision-$tag.out" 2>"$work/provision-$tag.err" &
    provision_pid=$!
    feed_units "$work/provision-$tag.out" "$work/provision-$tag.err"
    # Up to the last unit's result: what the station says at its end (records still waiting) is no unit's.
    wait_for "$work/provision-$tag.out" "^unit $UNITS: " || true
    wall_ms=$(awk -v a="$started" -v b="$(date +%s%N)" -v n="$UNITS" 'BEGIN { printf "%.1f", (b - a) / 1e6 / n }')
    wait "$provision_pid" || true
    echo off >&4
  }
  db_station db
  local db_wall=$wall_ms
  # The same with the server paused (SIGSTOP to the postmaster, then its processes), as a hung host is:
  # the station must not wait for it.
  local postmaster children
  postmaster=$(head -1 "$pg/data/postmaster.pid")
  kill -STOP "$postmaster"
  children=$(ps -o pid= --ppid "$postmaster")
  # shellcheck disable=SC2086
  kill -STOP $children
  db_station paused
  local paused_wall=$wall_ms paused_ms
  paused_ms=$(record_ms "$work/units-paused.jsonl")
  # shellcheck disable=SC2086
  kill -CONT $children
  kill -CONT "$postmaster"
  exec 4>&-
  local passed line_ms db_ms
  passed=$("$pg_bin/psql" -X -A -t -h 127.0.0.1 -p "$port" -U station -d records \
    -c "SELECT count(*) FROM sgctl_records WHERE outcome = 'PASS'")
  line_ms=$(record_ms "$work/units-db.jsonl")
  db_ms=$("$pg_bin/psql" -X -A -t -h 127.0.0.1 -p "$port" -U station -d records -c \
    "SELECT round((percentile_cont(0.5) WITHIN GROUP (ORDER BY extract(epoch FROM received - ended) * 1000))::numeric, 1) FROM sgctl_records")
  as_nobody "$pg_bin/pg_ctl" -D "$pg/data" -m fast -w stop >/dev/null
  rm -rf "$pg"
  unset PGPASSWORD
  echo "| sgctl provision at 9600 baud with the record database (median of $UNITS, $passed in the table) | $line_ms ms + $db_ms ms from the record to its row = $(awk -v a="$line_ms" -v b="$db_ms" 'BEGIN { printf "%.1f", a + b }') ms | the line-time limit, 1.1 x: $(awk -v l="$limit" 'BEGIN { printf "%.1f", (l + 100) * 1.1 }') ms | | |"
  echo "| sgctl provision at 9600 baud with the record database paused (SIGSTOP; median of $UNITS) | $paused_ms ms a unit on the line; the whole run $paused_wall ms a unit, against $db_wall ms with the database answering | the line-time limit, 1.1 x: $(awk -v l="$limit" 'BEGIN { printf "%.1f", (l + 100) * 1.1 }') ms | | |"
}
pg_row || echo "| sgctl provision with the database | not measured | | | |"
exec 4>&-

start_sim
batch_row
