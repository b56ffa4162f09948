#!/usr/bin/env bash
# The quality of video encoded in pieces: on grain (720x576 at 4000 kbit/s, near the peak;
#   1080p30 at the default rate), the hardest case for pieces whose rate control each starts
#   afresh, the "DIVX" file keeps within 5 % of the rate and within 0.003 in SSIM of one encoder
#   for the whole file, and the player's buffer over every picture. A measurement of the encoder
#   more than of the code around it: left out of the sanitizer builds' runs, where the code paths
#   it takes are those of interop_pieces.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"
. "$here/../transcode/transcode_lib.sh"

need_tools ffmpeg ffprobe
need_built_tools
work=$(mktemp -d "${TMPDIR:-/tmp}/pieces_quality.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"


# Grain, the hardest case for pieces whose rate control each starts afresh: the file keeps
# within 5 % of the rate and within 0.003 in SSIM of one encoder for the whole file at the same
# settings (ffmpeg's, the same library), and the player's buffer over every picture. x264's
# usual key interval of 250 pictures has the pieces cut inside its group.
# name, lavfi source, vore-mux options
grain=(
    "grain576|testsrc2=s=720x576:r=25:d=10,noise=alls=20:allf=t|--vbitrate 4000k"
    "grain1080|testsrc2=s=1920x1080:r=30:d=10,noise=alls=60:allf=t|"
)
for row in "${grain[@]}"; do
    IFS='|' read -r name graph options <<<"$row"
    ffmpeg -nostdin -v error -f lavfi -i "$graph" -c:v libx264 -preset veryfast -crf 16 \
        -pix_fmt yuv420p -y "$name.mkv" || fail "ffmpeg could not make the $name source"
    # shellcheck disable=SC2086 # the options are words
    "$VORE_MUX" "$name.mkv" -o "$name.avi" --container DIVX --jobs 16 -v $options \
        >/dev/null 2>"$name.err" || { problem "$name: vore-mux failed: $(tail -1 "$name.err")"; continue; }
    plan=$(grep -m1 'encoded with mpeg4 at' "$name.err") || { problem "$name: no mpeg4 plan in -v"; continue; }
    size=$(sed -n 's/.*encoded with mpeg4 at \([0-9]*x[0-9]*\),.*/\1/p' <<<"$plan")
    kbit=$(sed -n 's/.*, \([0-9]*\) kbit\/s, .*/\1/p' <<<"$plan")
    rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate -of csv=p=0 "$name.avi")
    divx_whole_encode "$name.mkv" "$name.whole.mkv" "$size" "$rate" "$kbit" 250 ||
        fail "ffmpeg could not encode $name whole"
    written=$(ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$name.avi" |
        awk -v r="$rate" '{ n += $1 } END { split(r, q, "/"); printf "%.0f", 8 * n * q[1] / q[2] / NR / 1000 }')
    awk -v w="$written" -v t="$kbit" 'BEGIN { exit !(w >= 0.95 * t && w <= 1.05 * t) }' ||
        problem "$name: the video runs at $written kbit/s, more than 5 % off the $kbit kbit/s asked"
    pieces=$(ssim_to_source "$name.avi" "$name.mkv" "$size")
    whole=$(ssim_to_source "$name.whole.mkv" "$name.mkv" "$size")
    awk -v p="$pieces" -v w="$whole" 'BEGIN { exit !(p != "" && w != "" && p >= w - 0.003) }' ||
        problem "$name: SSIM $pieces in pieces, $whole encoded whole: more than 0.003 below"
    while read -r line; do
        [ -z "$line" ] || problem "$name.avi: $line"
    done < <(divx_profile_problems "$name.avi")
    echo "$name: $written of $kbit kbit/s, SSIM $pieces in pieces, $whole whole"
done

pass_unless_problems "on grain the pieces keep the rate, the buffer and the quality of one encoder"
