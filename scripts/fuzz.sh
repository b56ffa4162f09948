#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each fuzz/<name>_fuzz.cpp target for SECONDS (default 60) over a scratch copy of its seed
# corpus. Prints executions and coverage per target; exits non-zero when any target crashed,
# leaked, timed out or failed a check (the input is kept under $BUILD_DIR/fuzz-artifacts/).
#   bash scripts/fuzz.sh [SECONDS]
# env: BUILD_DIR (default build-fuzz), FUZZ_ARGS (extra libFuzzer flags), FUZZ_CMAKE_ARGS (extra
# configure arguments), CMAKE_BUILD_PARALLEL_LEVEL (build jobs, default every core).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${BUILD_DIR:-build-fuzz}

# shellcheck disable=SC2086
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMX_VORE_FUZZ=ON -DMX_VORE_TESTS=OFF -DMX_VORE_BENCH=OFF ${FUZZ_CMAKE_ARGS:-} >/dev/null

names=()
for source in fuzz/*_fuzz.cpp; do
  stem=$(basename "$source" .cpp)
  names+=("${stem%_fuzz}")
done
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzz targets in fuzz/" >&2
  exit 1
fi
targets=()
for name in "${names[@]}"; do targets+=("${name}_fuzz"); done
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
summary=()
for name in "${names[@]}"; do
  binary="$build/bin/${name}_fuzz"
  corpus="$scratch/$name"
  artifacts="$build/fuzz-artifacts/$name/"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp -r fuzz/corpus/"$name"/. "$corpus"/
  echo "== $name: ${seconds}s"
  status=0
  # shellcheck disable=SC2086
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" ${FUZZ_ARGS:-} "$corpus" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  units=$(find "$corpus" -type f | wc -l)
  line="$name: execs ${execs:-?} (${rate:-?}/s), cov ${cov:-?}, ft ${ft:-?}, corpus $units files"
  if [ "$status" -ne 0 ]; then
    failed=1
    line="$line — FAILED (exit $status), see $log and $artifacts"
    tail -n 40 "$log"
  fi
  echo "$line"
  summary+=("$line")
done

echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit "$failed"
