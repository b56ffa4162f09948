#!/usr/bin/env bash
# Makes one input of the transcode matrix with ffmpeg's encoders and proves it against the sync
# oracle: the flashes at the scene's times within 2.5 ms (at 29.97 fps the frame that shows the
# second flash comes 2.4 ms after 2.4 s) and each beep of every audio track with its flash, at one
# of the pitches the rows expect, within 8 ms (ffmpeg's
# reader times the first Opus sample 6.5 ms early: the pre-skip is dropped, the time stamp of
# the packet kept; the other sources are within 2 ms). Keeps the
# source in DIR/NAME/ with source.info (its duration, decoded frame count and the oracle's line)
# and video.pts (the time of each frame) for the rows that use it.
# usage: transcode_source.sh NAME DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../interop/interop_lib.sh"
. "$here/transcode_lib.sh"

name=$1
need_tools ffmpeg ffprobe
mkdir -p "$2/$name"
cd "$2/$name"
rm -f source.info
make_source "$name"

sync=$(bash "$here/sync_oracle.sh" "$src") || fail "the oracle cannot read $src"
echo "$src: $sync"
first=$(oracle_field "$sync" v_first)
flashes=$(oracle_field "$sync" flashes)
read -r -a want <<<"$SCENE_EVENTS"
IFS=, read -r -a got <<<"$flashes"
[ ${#got[@]} = ${#want[@]} ] || fail "$src shows flashes at $flashes, not at $SCENE_EVENTS s"
for i in "${!want[@]}"; do
    near "${got[$i]}" "$(awk -v a="${want[$i]}" -v b="$first" 'BEGIN {print a + b}')" 0.0025 ||
        fail "$src shows flash $((i + 1)) at ${got[$i]} s, not ${want[$i]} s after its first frame"
done
for ((track = 0; track <= ${#more_audio[@]}; track++)); do
    [ "$track" = 0 ] || sync=$(bash "$here/sync_oracle.sh" "$src" "$track") ||
        fail "the oracle cannot read audio track $track of $src"
    [ "$track" = 0 ] || echo "$src, audio track $track: $sync"
    worst=$(max_offset_ms "$(oracle_field "$sync" offsets_ms)")
    [ "$worst" != none ] || fail "$src: flashes and beeps of audio track $track do not pair up ($sync)"
    near "$worst" 0 8 ||
        fail "$src: a beep of audio track $track is $worst ms away from its flash in the source itself"
    pitch=$(oracle_field "$sync" tone_hz)
    [ "$(nearest_pitch "$pitch")" != none ] ||
        fail "$src: audio track $track beeps at $pitch Hz, none of ${pitches[*]} Hz"
done
sync=$(bash "$here/sync_oracle.sh" "$src")

ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 "$src" |
    sed -e 's/,*$//' -e '/^$/d' >video.pts
[ "$(wc -l <video.pts)" = "$(oracle_field "$sync" frames)" ] ||
    fail "ffprobe and the oracle count different frames in $src"
duration=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$src")
{
    echo "src=$src"
    echo "duration=$duration"
    echo "frames=$(oracle_field "$sync" frames)"
    echo "sync=$sync"
} >source.info
echo "PASS: $name ($src, $duration s, $(oracle_field "$sync" frames) frames, flash and beep together)"
