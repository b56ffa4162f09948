#!/usr/bin/env bash
# Quality of "DIVX" encoded in pieces against one encoder for the whole file.
#   usage: bash bench/pieces_quality.sh [--seconds N] [--jobs N] [--dir DIR] [--keep]
# Builds vore-mux (RelWithDebInfo, in build-bench unless BUILD_DIR is set) and makes four sources
# once with ffmpeg (N seconds each, default 15, H.264 with x264's usual key interval of 250, so
# that pieces are cut inside its groups of pictures):
#   still   1080p30, one detailed picture with a light grain
#   zoom    1080p30, a slow zoom and pan over a detailed picture (film-like motion)
#   noise   1080p30, heavy grain over moving patterns
#   noise576  720x576 at 25 fps with grain, converted at --vbitrate 4000k, near the peak rate
# Each is converted by vore-mux --container DIVX (in pieces, on --jobs N workers, default 8), and
# by ffmpeg's own mpeg4 encoder with the settings of vore-mux's plan (size, rate, the DivX peak
# and buffer, 4MV, AC prediction, mbd=rd, trellis, one slice a picture): once with vore-mux's key
# interval for the whole file (what one encoder for the file writes: "whole") and once with as many
# key pictures as its pieces, evenly apart ("whole, keys"), which tells what the closed pieces' key
# pictures alone cost. (vore-mux itself has no switch to encode a file whole: --jobs 1 writes
# the same pieces, and a user gains nothing by a slower file; ffmpeg's encoder, the same
# library at the same settings, stands for one encoder over the whole file.) Prints for each: SSIM against the source scaled to the output size
# (bicubic, as vore-mux scales), the video stream's kbit/s and its part of the target, the
# lowest level of the player's 384 KiB buffer at 4854 kbit/s over the pictures (from full at
# the first; below 0: pictures that overrun it), and the pieces vore-mux encoded again. The load
# average before and after. Needs ffmpeg and ffprobe with libx264 (bash scripts/setup.sh).
set -euo pipefail
{
cd "$(dirname "$0")/.."
export LC_ALL=C

usage() { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
fail() {
    echo "pieces_quality: $*" >&2
    exit 1
}

seconds=15 jobs=8 dir='' keep=0
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "pieces_quality: unknown option $1 (--help lists them)" >&2; exit 2 ;;
    esac
done
for n in "$seconds" "$jobs"; do
    if ! [[ $n =~ ^[0-9]+$ ]] || [ "$n" -lt 1 ]; then
        echo "pieces_quality: $n is not a whole number above 0" >&2
        exit 2
    fi
done
[ -n "$dir" ] || dir=${TMPDIR:-/tmp}
for t in ffmpeg ffprobe; do
    command -v "$t" >/dev/null || fail "$t is needed (bash scripts/setup.sh)"
done
[[ $(ffmpeg -hide_banner -encoders 2>/dev/null) == *" libx264 "* ]] || fail "ffmpeg has no libx264"

build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 8 --target vore-mux mx_vore >/dev/null
vm=$(cd "$build/bin" && pwd)/vore-mux
# shellcheck source=tests/transcode/transcode_lib.sh
. tests/transcode/transcode_lib.sh # ssim_to_source, divx_whole_encode

work=$dir/vore_pieces_quality.$$
mkdir -p "$work"
if [ "$keep" = 1 ]; then
    echo "files in $work"
else
    trap 'rm -rf "$work"' EXIT
fi
load_before=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || uptime)

# name, size, rate, extra vore-mux options, the lavfi graph (D: the length in seconds)
sources=(
    "still|1920x1080|30||mandelbrot=s=1920x1080:r=30:end_pts=0.1,trim=end_frame=1,loop=loop=-1:size=1,trim=duration=D,setpts=N/30/TB,noise=alls=3:allf=t"
    "zoom|1920x1080|30||mandelbrot=s=2880x1620:r=30:end_pts=0.1,trim=end_frame=1,loop=loop=-1:size=1,trim=end_frame=D*30,setpts=N/30/TB,zoompan=z='1+0.0015*on':x='(iw-iw/zoom)*on/(D*30)':y='(ih-ih/zoom)/2':d=1:s=1920x1080:fps=30"
    "noise|1920x1080|30||testsrc2=s=1920x1080:r=30:d=D,noise=alls=60:allf=t"
    "noise576|720x576|25|--vbitrate 4000k|testsrc2=s=720x576:r=25:d=D,noise=alls=20:allf=t"
)

# The player's buffer over the video's pictures of FILE: the lowest level before a picture is
# taken less that picture, in KiB (below 0: it overran), and the pictures that overran.
buffer_low() {
    local rate
    rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate -of csv=p=0 "$1")
    ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$1" |
        awk -v r="$rate" 'BEGIN { split(r, q, "/"); fill = 4854000 * q[2] / q[1]; b = 3145728; held = b; low = b }
            { bits = 8 * $1; if (held - bits < low) low = held - bits; if (bits > held) over++
              held += fill - bits; if (held > b) held = b; if (held < 0) held = 0 }
            END { printf "%.0f %d\n", low / 8192, over }'
}
kbits() { # FILE FPS: over its pictures' time
    ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$1" |
        awk -v f="$2" '{ n += $1 } END { printf "%.0f\n", 8 * n * f / NR / 1000 }'
}

printf '%-9s %-12s %9s %8s %6s %9s %7s %6s\n' source encode SSIM kbit/s target lowKiB overrun again
for row in "${sources[@]}"; do
    IFS='|' read -r name size rate extra graph <<<"$row"
    graph=${graph//D/$seconds}
    src=$work/$name.mkv
    ffmpeg -nostdin -v error -f lavfi -i "$graph" -c:v libx264 -preset veryfast -crf 16 \
        -pix_fmt yuv420p -y "$src" || fail "ffmpeg could not make the $name source"
    # shellcheck disable=SC2086 # the extra options are words
    "$vm" "$src" -o "$work/$name.avi" --container DIVX --jobs "$jobs" -v $extra \
        >/dev/null 2>"$work/$name.err" || fail "vore-mux failed on $name: $(tail -1 "$work/$name.err")"
    plan=$(grep -m1 '^vore-mux: video .*encoded with' "$work/$name.err")
    wh=$(sed -n 's/.*encoded with [^ ]* at \([0-9]*x[0-9]*\),.*/\1/p' <<<"$plan")
    target=$(sed -n 's/.*, \([0-9]*\) kbit\/s, .*/\1/p' <<<"$plan")
    [ -n "$wh" ] && [ -n "$target" ] || fail "cannot read vore-mux's plan: $plan"
    again=$(sed -n 's/.* \([0-9]*\) pieces\{0,1\} encoded again.*/\1/p' "$work/$name.err")
    out_rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate -of csv=p=0 "$work/$name.avi")
    fps=$(awk -v r="$out_rate" 'BEGIN { split(r, q, "/"); print q[1] / q[2] }')
    # vore-mux's key interval for the whole file (10 s, at most 300 pictures).
    g_whole=$(awk -v f="$fps" 'BEGIN { g = int(f * 10 + 0.5); print (g > 300 ? 300 : g) }')
    # As many key pictures as the pieces start with, evenly apart: the pictures per key picture
    # of vore-mux's file.
    g_piece=$(ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 "$work/$name.avi" |
        awk '{ n++ } /K/ { k++ } END { print (k > 0 ? int(n / k) : n) }')
    for enc in pieces whole whole_keys; do
        out=$work/$name.avi
        if [ "$enc" != pieces ]; then
            out=$work/$name.$enc.mkv
            g=$g_whole
            [ "$enc" = whole_keys ] && g=$g_piece
            divx_whole_encode "$src" "$out" "$wh" "$out_rate" "$target" "$g" ||
                fail "ffmpeg could not encode $name"
        fi
        read -r low over <<<"$(buffer_low "$out")"
        k=$(kbits "$out" "$fps")
        label=$enc
        [ "$enc" = whole_keys ] && label="whole,g$g_piece"
        printf '%-9s %-12s %9s %8s %5.1f%% %9s %7s %6s\n' "$name" "$label" "$(ssim_to_source "$out" "$src" "$wh")" \
            "$k" "$(awk -v k="$k" -v t="$target" 'BEGIN { print 100 * k / t }')" "$low" "$over" \
            "$([ "$enc" = pieces ] && echo "${again:-0}" || echo -)"
    done
done
echo "load average before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || uptime)"
exit 0
}
