#!/usr/bin/env bash
# Muxing benchmark: bash scripts/bench.sh [--baseline REV] [mx_vore_bench options]
# Builds the plug-in and the benchmark (RelWithDebInfo, in build-bench unless BUILD_DIR is set),
# then runs every scenario (or those named with --scenario) through the plug-in's exported
# interface against two floors: the same payloads with one fwrite each (per-packet), and the
# finished file's bytes from memory in 1 MiB blocks (bulk). Prints MB/s, ns/packet, the ratios
# to both floors and the peak heap against 16 bytes per chunk + 1 MiB. Files go to /dev/shm (else
# /tmp, or --dir DIR). Other options: --rounds N (default 5), --scale F (shrinks every stream),
# --mux-only, --compare LABEL=PLUGIN (another built libmx_vore, muxed in the same rounds).
# --baseline REV: the plug-in of commit REV (e.g. main, HEAD~1) is built from `git archive` in
# $BUILD_DIR/baseline and compared in the same run, rounds alternating, with its ratio and
# whether it writes the same bytes.
# bash scripts/bench.sh --transcode [options]: the transcode benchmark instead
# (bench/transcode_bench.sh: vore-mux beside ffmpeg doing the same encode, and a batch).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --transcode ]; then
    shift
    exec bash bench/transcode_bench.sh "$@"
fi
build=${BUILD_DIR:-build-bench}
compare=()
if [ "${1:-}" = --baseline ]; then
    rev=${2:?--baseline needs a revision}
    shift 2
    base=$build/baseline
    rm -rf "$base/src"
    mkdir -p "$base/src"
    git archive "$rev" | tar -x -C "$base/src"
    cmake -S "$base/src" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DMX_VORE_TESTS=OFF -DMX_VORE_TOOLS=OFF -DMX_VORE_BENCH=OFF >/dev/null
    cmake --build "$base/build" -j "$(nproc)" --target mx_vore >/dev/null
    plugin=$(find "$base/build" -name 'libmx_vore.so' -o -name 'libmx_vore.dylib' | head -n 1)
    compare=(--compare "$rev=$plugin")
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMX_VORE_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target mx_vore_bench
exec "$build/bin/mx_vore_bench" ${compare[@]+"${compare[@]}"} "$@"
