#!/usr/bin/env bash
# A file past 2 GiB: real MJPEG frames with two audio tracks (16-bit stereo and 8-bit mono PCM,
# each a stream of the file; PCM lasts exactly as long as the pictures in every repeat) repeated until the writer has opened three RIFF segments. Every reader must count the
# packets of every stream, decode its end and seek in it, and MediaInfo must name the OpenDML
# profile and see both audio streams. The source is streamed into vore-mux through a pipe, so
# only the AVI takes space; the test skips itself when there is less than 6 GiB to spare.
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
    -f lavfi -i sine=frequency=880:sample_rate=22050:duration=1 -map 0 -map 1 -map 2 \
    -c:v mjpeg -q:v 1 -c:a:0 pcm_s16le -ac:a:0 2 -c:a:1 pcm_u8 one.mkv
bytes=$(stat -c %s one.mkv)
loops=$(((2300000000 + bytes - 1) / bytes))
frames_one=$(probe_count one.mkv v)
frames=$((frames_one * loops))
note "$loops repeats of $frames_one frames ($bytes bytes)"

summary=$(ffmpeg -nostdin -v error -stream_loop $((loops - 1)) -i one.mkv -map 0 -c copy \
    -f matroska pipe:1 | "$VORE_MUX" pipe:0 -o big.avi)
echo "$summary"
grep -q '(pcm_u8)' <<<"$summary" || fail "vore-mux did not write the second audio track: $summary"
size=$(stat -c %s big.avi)
[ "$size" -gt 2147483648 ] || fail "big.avi has $size bytes, not past 2 GiB"
riffs=$(riff_segments big.avi)
[ "$riffs" -ge 3 ] || fail "big.avi holds $riffs RIFF segments, not three"
note "$size bytes, $riffs RIFF segments"

note "vore-inspect --check --strict (at the real 1 GiB segment limit)"
"$VORE_INSPECT" --check --strict big.avi || fail "vore-inspect --check --strict found a problem"

note "ffprobe counts every frame and every audio packet"
n=$(probe_count big.avi v)
[ "$n" = "$frames" ] || fail "ffprobe counts $n video packets, $frames were written"
[ "$(ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 big.avi | tr '\n' ' ')" = "pcm_s16le pcm_u8 " ] ||
    fail "the audio streams are not 16-bit and 8-bit PCM"
# Every byte of both audio streams, as the summary says they were handed over.
for s in 0 1; do
    codec=$( ((s == 0)) && echo pcm_s16le || echo pcm_u8)
    handed=$(sed -n "s/.*audio #[0-9]* ($codec) \"PCM \" [0-9]* packets \([0-9]*\) bytes.*/\1/p" <<<"$summary")
    n=$(ffprobe -v error -select_streams "a:$s" -show_entries packet=size -of csv=p=0 big.avi |
        awk '{n += $1} END {print n + 0}')
    [ -n "$handed" ] && [ "$n" = "$handed" ] ||
        fail "ffprobe reads $n bytes of audio stream $s, ${handed:-?} were written"
done
duration=$(awk -v f="$frames" 'BEGIN {printf "%.3f", f / 25}')

note "ffmpeg decodes the end and a seek to the middle"
err=$(ffmpeg -nostdin -v error -sseof -2 -i big.avi -map 0 -f framemd5 - 2>&1 >end.md5) || fail "end decode: $err"
[ -z "$err" ] || fail "end decode printed: $err"
[ "$(grep -vc '^#' end.md5)" -gt 10 ] || fail "nothing decoded at the end"
mid=$(awk -v d="$duration" 'BEGIN {printf "%.3f", d / 2}')
err=$(ffmpeg -nostdin -v error -ss "$mid" -i big.avi -t 2 -map 0 -f framemd5 - 2>&1 >mid.md5) || fail "seek decode: $err"
[ -z "$err" ] || fail "seek decode printed: $err"
[ "$(grep -vc '^#' mid.md5)" -gt 10 ] || fail "nothing decoded after a seek to $mid s"
for s in 1 2; do
    awk -F', *' -v s=$s '!/^#/ && $1 == s {n++} END {exit !(n > 10)}' end.md5 ||
        fail "no audio of stream $s decoded at the end"
    awk -F', *' -v s=$s '!/^#/ && $1 == s {n++} END {exit !(n > 10)}' mid.md5 ||
        fail "no audio of stream $s decoded after a seek"
done
# The last frames are the last frames of the one-second source.
frame_hashes one.mkv v | tail -5 >want.tail
awk -F', *' '!/^#/ && $1 == 0 {print $NF}' end.md5 | tail -5 >got.tail
cmp -s want.tail got.tail || fail "the last decoded frames differ from the source's last frames"

note "GStreamer decodes it all and finds the duration"
gst_decode "$PWD/big.avi" 3 600
gd=$(gst_duration big.avi)
near "$gd" "$duration" 0.1 || fail "gst-discoverer-1.0 duration $gd s, $duration s were written"

note "MediaInfo: AVI, OpenDML, frame count"
format=$(mediainfo --Inform='General;%Format%|%Format_Profile%' big.avi)
[ "${format%%|*}" = AVI ] || fail "MediaInfo format '$format', not AVI"
grep -q OpenDML <<<"$format" || fail "MediaInfo shows no OpenDML profile: '$format'"
mi_frames=$(mediainfo --Inform='Video;%FrameCount%' big.avi)
[ "$mi_frames" = "$frames" ] || fail "MediaInfo counts $mi_frames frames, $frames were written"
mi_audio=$(mediainfo --Inform='General;%AudioCount%' big.avi)
[ "$mi_audio" = 2 ] || fail "MediaInfo sees $mi_audio audio streams, not 2"
# Both audio streams last as long as the video, to the end of the last segment.
for s in 0 1; do
    ms=$(mediainfo --Inform="Audio;%Duration%\n" big.avi | sed -n "$((s + 1))p")
    near "${ms%.*}" "$(awk -v d="$duration" 'BEGIN {print d * 1000}')" 100 ||
        fail "MediaInfo gives audio stream $s ${ms} ms, the video lasts $duration s"
done
echo "PASS: three RIFF segments with a video and two audio streams"
