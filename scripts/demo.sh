#!/usr/bin/env bash
# Builds everything, writes an AVI through the plug-in with the reference host and shows what
# the inspector and ffprobe make of it.
#   bash scripts/demo.sh                  a 10 s H.264 + AC-3 sample made with ffmpeg (MP4)
#   bash scripts/demo.sh INPUT [OPTION..] any file ffmpeg reads (a phone's MP4 or MOV, MKV, WebM;
#                                         streams the container does not take are encoded);
#                                         the options go to vore-mux, e.g. --container DIVX
# The AVI lands in build/demo/ (BUILD_DIR overrides build/).
set -euo pipefail
input=${1:-}
[ $# -gt 0 ] && shift
if [ -n "$input" ]; then
    [ -r "$input" ] || { echo "demo: cannot read $input" >&2; exit 1; }
    input=$(cd "$(dirname "$input")" && pwd)/$(basename "$input")
fi
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
build=${BUILD_DIR:-build}
# What the demo runs: the two tools, the plug-in and its log stand-in. A fresh tree is made
# without the tests and benchmarks, whose libraries only `setup.sh test` installs; a tree
# scripts/test.sh configured keeps them.
options=()
[ -f "$build/CMakeCache.txt" ] || options=(-DMX_VORE_TESTS=OFF -DMX_VORE_BENCH=OFF)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${options[@]+"${options[@]}"}
# vore-mux brings the plug-in and its stand-in with it.
cmake --build "$build" --target vore-mux vore-inspect ||
    { echo "demo: vore-mux was not built (libavformat-dev missing?)" >&2; exit 1; }

demo=$build/demo
mkdir -p "$demo"
if [ -z "$input" ]; then
    input=$demo/sample.mp4
    echo "== making $input: 10 s of H.264 (testsrc2, 1280x720, 25 fps) and AC-3 (sine, 48 kHz)"
    ffmpeg -nostdin -v error -y \
        -f lavfi -i testsrc2=size=1280x720:rate=25:duration=10 \
        -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
        -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 \
        -c:a ac3 -b:a 192k -ac 2 "$input"
fi
name=$(basename "$input")
out=$demo/${name%.*}.avi

echo "== vore-mux $input -o $out $*"
"$build/bin/vore-mux" "$input" -o "$out" "$@"

echo "== vore-inspect --check --strict $out"
if [ -x "$build/bin/vore-inspect" ]; then
    "$build/bin/vore-inspect" --check --strict "$out"
else
    echo "(vore-inspect is not built)"
fi

echo "== ffprobe"
ffprobe -v error -show_entries \
    format=format_name,duration,size:stream=index,codec_type,codec_name,codec_tag_string,width,height,r_frame_rate,sample_rate,channels \
    -of compact=p=0 "$out"
