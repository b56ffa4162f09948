#!/usr/bin/env bash
# Ctrl-C during a transcode: vore-mux stops reading, lets the encoders hand over what they hold
# and finishes the file. The AVI must be complete and valid (the inspector, ffmpeg and GStreamer
# read it without a message), hold both streams up to about the same time, and the run ends with
# exit status 130 and one line on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"
need_tools ffmpeg ffprobe gst-launch-1.0 timeout
need_built_tools

work=$(mktemp -d "${TMPDIR:-/tmp}/interop.interrupt.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Two minutes of video that vore-mux encodes (--transcode): several seconds of work even on many
# cores, so the signal arrives in the middle.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25:duration=120 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=120 -c:v mpeg4 -q:v 5 -c:a aac src.mkv

"$VORE_MUX" src.mkv -o out.avi --transcode >summary.txt 2>err.txt &
pid=$!
sleep 1
kill -INT "$pid"
set +e
wait "$pid"
rc=$?
set -e
cat summary.txt err.txt
[ "$rc" = 130 ] || fail "exit status $rc after SIGINT, not 130"
[ "$(wc -l <err.txt)" = 1 ] || fail "standard error holds more than one line"
grep -q "interrupted" err.txt || fail "the message does not say the run was interrupted"

"$VORE_INSPECT" --check --strict out.avi >inspect.txt || fail "vore-inspect: $(cat inspect.txt)"
quiet_ok "ffmpeg decode" ffmpeg -nostdin -v error -i out.avi -f null -
gst_decode "$PWD/out.avi" 2

vd=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 out.avi)
ad=$(ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 out.avi)
echo "interrupted file: video $vd s, audio $ad s"
awk -v v="$vd" 'BEGIN {exit !(v > 0.2 && v < 110)}' || fail "video of $vd s: not a part of the source"
awk -v v="$vd" -v a="$ad" 'BEGIN {d = v - a; exit !(d < 0.5 && d > -0.5)}' ||
    fail "the streams end apart: video $vd s, audio $ad s"
echo "PASS: interrupted transcode"
