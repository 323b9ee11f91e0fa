#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time on a copy of
# its seed corpus, several at once. Exits non-zero if any target finds a
# crash.
#   scripts/fuzz.sh [build-dir]     (default build/fuzz)
# KV_FUZZ_SECONDS overrides the time per target (default 60).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build/fuzz"}
seconds=${KV_FUZZ_SECONDS:-60}
targets="fuzz_snapshot_read fuzz_atomic_write fuzz_watch fuzz_v8_operand fuzz_queue_json"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_FUZZ=ON \
  -DKV_BUILD_ADDON=OFF -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF
# shellcheck disable=SC2086
ninja -C "$build" $targets

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one target; its log and any crashing input stay in $work.
run_target() {
  t=$1
  mkdir -p "$work/$t" "$work/$t-artifacts"
  cp "$root/fuzz/corpus/$t/"* "$work/$t/" 2>/dev/null || true
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$work/$t-artifacts/" "$work/$t" \
       >"$work/$t.log" 2>&1; then
    touch "$work/$t.ok"
  fi
}

# The targets run side by side, as many at once as there are processors.
echo "== fuzzing ${seconds}s per target: $targets"
jobs=$(nproc)
running=0
for t in $targets; do
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
for t in $targets; do
  if [ -e "$work/$t.ok" ]; then
    echo "== $t: passed"
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$work/$t.log" || true
  else
    tail -n 60 "$work/$t.log"
    mkdir -p "$build/crashes"
    cp "$work/$t-artifacts/"* "$build/crashes/" 2>/dev/null || true
    echo "== $t FAILED (inputs kept in $build/crashes)"
    status=1
  fi
done
exit $status
