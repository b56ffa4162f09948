#!/usr/bin/env bash
# Transcode benchmark: a 1080p phone video (HEVC + AAC, 30 fps) through vore-mux into an AVI,
# everything decoded and encoded, and the plug-in's share of the run.
#   usage: bash bench/transcode_bench.sh [--seconds N] [--container GAVI|AVI|DIVX]... [--dir DIR]
# Builds vore-mux and the plug-in (RelWithDebInfo, in build-bench unless BUILD_DIR is set), makes
# the source once with ffmpeg's encoders (testsrc2 with grain, 1920x1080, N seconds, default 10),
# then prints one line per container (default GAVI and DIVX): the source seconds, the wall time,
# the speed (× realtime), the time spent inside the plug-in's slots and its share of the wall
# time (beside the plug-in time of the same packets copied, with nothing encoded: mostly the
# bytes' own write), and the output size. Files go to /dev/shm (else /tmp, or --dir DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=10 containers=() dir=
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --container) containers+=("$2"); shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "transcode_bench: unknown option $1" >&2; exit 2 ;;
    esac
done
[ ${#containers[@]} -gt 0 ] || containers=(GAVI DIVX)
if [ -z "$dir" ]; then
    dir=/tmp
    [ -d /dev/shm ] && [ -w /dev/shm ] && dir=/dev/shm
fi
for t in ffmpeg ffprobe; do
    command -v "$t" >/dev/null || { echo "transcode_bench: $t is needed (bash scripts/setup.sh)" >&2; exit 1; }
done

build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vore-mux mx_vore >/dev/null

src=$build/bench-sources/phone1080p30_${seconds}s.mp4
if [ ! -s "$src" ]; then
    mkdir -p "$(dirname "$src")"
    echo "transcode_bench: making $src (HEVC + AAC, 1920x1080, 30 fps, $seconds s)"
    ffmpeg -nostdin -v error -y \
        -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$seconds,noise=alls=8:allf=t" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" \
        -c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p -tag:v hvc1 \
        -c:a aac -b:a 160k -ac 2 "$src.part.mp4"
    mv "$src.part.mp4" "$src"
fi
duration=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$src")

out=$dir/vore_transcode_bench.$$.avi
copy=$dir/vore_transcode_bench_copy.$$.avi
trap 'rm -f "$out" "$copy"' EXIT
for container in "${containers[@]}"; do
    start=$(date +%s.%N)
    summary=$("$build/bin/vore-mux" "$src" -o "$out" --container "$container")
    end=$(date +%s.%N)
    size=$(stat -c %s "$out")
    # The summary's "plug-in S s": the time spent inside the plug-in's slots. For scale, the same
    # packets once more with nothing to encode: the output file copied into another.
    plugin=$(sed -n 's/.*plug-in \([0-9.]*\) s.*/\1/p' <<<"$summary")
    copied=$("$build/bin/vore-mux" "$out" -o "$copy" --container "$container" | sed -n 's/.*plug-in \([0-9.]*\) s.*/\1/p')
    [ -n "$plugin" ] && [ -n "$copied" ] || { echo "transcode_bench: vore-mux reports no plug-in time" >&2; exit 1; }
    awk -v c="$container" -v d="$duration" -v s="$start" -v e="$end" -v p="$plugin" -v q="$copied" -v b="$size" 'BEGIN {
        w = e - s
        printf "transcode 1080p30 HEVC+AAC %.1f s -> \"%s\": %.2f s, %.2fx realtime; plug-in %.4f s = %.2f %% of the run (the same packets copied: %.4f s); %.1f MB (%.1f Mbit/s)\n",
            d, c, w, d / w, p, 100 * p / w, q, b / 1e6, b * 8 / d / 1e6
    }'
done
