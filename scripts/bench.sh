#!/usr/bin/env bash
# Muxing benchmark: bash scripts/bench.sh [mx_vore_bench options]
# Builds the plug-in and the benchmark (RelWithDebInfo, in build-bench unless BUILD_DIR is set),
# then runs every scenario (or those named with --scenario) through the plug-in's exported
# interface against the raw-write floor, printing MB/s, ns/packet, the ratio to the floor and the
# peak heap against 16 bytes per chunk + 1 MiB. Files go to /dev/shm (else /tmp, or --dir DIR).
# Other options: --rounds N (default 5), --scale F (shrinks every stream), --mux-only.
# bash scripts/bench.sh --transcode [options]: the transcode benchmark instead
# (bench/transcode_bench.sh: a 1080p phone video through vore-mux, speed and plug-in share).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --transcode ]; then
    shift
    exec bash bench/transcode_bench.sh "$@"
fi
build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMX_VORE_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target mx_vore_bench
exec "$build/bin/mx_vore_bench" "$@"
