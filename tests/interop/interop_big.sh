#!/usr/bin/env bash
# A file past 2 GiB: real MJPEG frames (with PCM audio) repeated until the writer has opened
# three RIFF segments. Every reader must count its frames, decode its end and seek in it, and
# MediaInfo must name the OpenDML profile. The source is streamed into vore-mux through a pipe,
# so only the AVI takes space; the test skips itself when there is less than 6 GiB to spare.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"
need_tools ffmpeg ffprobe gst-launch-1.0 gst-discoverer-1.0 mediainfo timeout
need_built_tools

need_kib=$((6 * 1024 * 1024))
free_kib() { df -Pk "$1" 2>/dev/null | awk 'NR == 2 {print $4}'; }
scratch=
for d in /dev/shm "${TMPDIR:-/tmp}"; do
    if [ -d "$d" ] && [ -w "$d" ] && [ "$(free_kib "$d")" -ge $need_kib ]; then
        scratch=$d
        break
    fi
done
if [ -z "$scratch" ]; then
    echo "SKIP: less than 6 GiB free in /dev/shm and ${TMPDIR:-/tmp}; the >2 GiB file needs it"
    exit $SKIP
fi
work=$(mktemp -d "$scratch/interop.big.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# One second of large MJPEG frames, then as many repeats as 2.3 GB take.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=25:duration=1 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 \
    -c:v mjpeg -q:v 1 -c:a pcm_s16le -ac 2 one.mkv
bytes=$(stat -c %s one.mkv)
loops=$(((2300000000 + bytes - 1) / bytes))
frames_one=$(probe_count one.mkv v)
frames=$((frames_one * loops))
note "$loops repeats of $frames_one frames ($bytes bytes)"

ffmpeg -nostdin -v error -stream_loop $((loops - 1)) -i one.mkv -c copy -f matroska pipe:1 |
    "$VORE_MUX" pipe:0 -o big.avi
size=$(stat -c %s big.avi)
[ "$size" -gt 2147483648 ] || fail "big.avi has $size bytes, not past 2 GiB"
riffs=$(riff_segments big.avi)
[ "$riffs" -ge 3 ] || fail "big.avi holds $riffs RIFF segments, not three"
note "$size bytes, $riffs RIFF segments"

note "vore-inspect --check --strict (at the real 1 GiB segment limit)"
"$VORE_INSPECT" --check --strict big.avi || fail "vore-inspect --check --strict found a problem"

note "ffprobe counts every frame"
n=$(probe_count big.avi v)
[ "$n" = "$frames" ] || fail "ffprobe counts $n video packets, $frames were written"
duration=$(awk -v f="$frames" 'BEGIN {printf "%.3f", f / 25}')

note "ffmpeg decodes the end and a seek to the middle"
err=$(ffmpeg -nostdin -v error -sseof -2 -i big.avi -f framemd5 - 2>&1 >end.md5) || fail "end decode: $err"
[ -z "$err" ] || fail "end decode printed: $err"
[ "$(grep -vc '^#' end.md5)" -gt 10 ] || fail "nothing decoded at the end"
mid=$(awk -v d="$duration" 'BEGIN {printf "%.3f", d / 2}')
err=$(ffmpeg -nostdin -v error -ss "$mid" -i big.avi -t 2 -f framemd5 - 2>&1 >mid.md5) || fail "seek decode: $err"
[ -z "$err" ] || fail "seek decode printed: $err"
[ "$(grep -vc '^#' mid.md5)" -gt 10 ] || fail "nothing decoded after a seek to $mid s"
# The last frames are the last frames of the one-second source.
frame_hashes one.mkv v | tail -5 >want.tail
awk -F', *' '!/^#/ && $1 == 0 {print $NF}' end.md5 | tail -5 >got.tail
cmp -s want.tail got.tail || fail "the last decoded frames differ from the source's last frames"

note "GStreamer decodes it all and finds the duration"
gst_decode "$PWD/big.avi" 2 600
gd=$(gst_duration big.avi)
near "$gd" "$duration" 0.1 || fail "gst-discoverer-1.0 duration $gd s, $duration s were written"

note "MediaInfo: AVI, OpenDML, frame count"
format=$(mediainfo --Inform='General;%Format%|%Format_Profile%' big.avi)
[ "${format%%|*}" = AVI ] || fail "MediaInfo format '$format', not AVI"
grep -q OpenDML <<<"$format" || fail "MediaInfo shows no OpenDML profile: '$format'"
mi_frames=$(mediainfo --Inform='Video;%FrameCount%' big.avi)
[ "$mi_frames" = "$frames" ] || fail "MediaInfo counts $mi_frames frames, $frames were written"
echo "PASS: three RIFF segments"
