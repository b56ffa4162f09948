#!/usr/bin/env bash
# Streams that change on the way, as recordings and concatenations do, and empty packets.
#  - A transport stream whose audio changes format part way (two recordings joined, a
#    programme after the adverts): AAC from 48 kHz stereo to 22.05 kHz mono (encoded), AC-3
#    from 5.1 at 384 kbit/s to stereo 44.1 kHz and MP3 from 44.1 kHz mono to 48 kHz stereo
#    (copied until the change, encoded from there: the AVI header cannot follow), and H.264
#    whose picture size and pixel format change (encoded). Every second of the audio keeps the
#    pitch of the source's quiet 440 Hz tone, the beeps stay within 40 ms of the flashes on both
#    sides of the change, the -v notes say what changed, and the file passes --check --strict.
#  - The copied tracks read from a pipe as from the file: the change is met as it passes.
#  - An MP4 with empty AAC samples (as some recorders write): passed over and counted.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"
need_tools ffmpeg ffprobe awk od cmp
need_built_tools

work=$(mktemp -d "${TMPDIR:-/tmp}/interop.stream_changes.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The scene: SECONDS of dark video with a flash at each EVENT, silence with a quiet 440 Hz tone
# and a 1 kHz beep at each event, the format changing at CHANGE. The change comes after the
# ten seconds vore-mux reads ahead for its plan, so the plan sees the first format only.
SECONDS_=12.4 EVENTS="1.2 11.6" CHANGE=10.8
video() {
    local size=$1 e1 e2
    read -r e1 e2 <<<"$EVENTS"
    echo "testsrc2=size=$size:rate=25:duration=$SECONDS_,lutyuv=y=val*0.4,drawbox=c=white:t=fill:enable='between(t,$e1-0.01,$e1+0.11)+between(t,$e2-0.01,$e2+0.11)'"
}
audio() {
    local rate=$1 layout=$2 e1 e2
    read -r e1 e2 <<<"$EVENTS"
    echo "aevalsrc='0.5*sin(2*PI*1000*t)*(between(t,$e1,$e1+0.1)+between(t,$e2,$e2+0.1))+0.03*sin(2*PI*440*t)':s=$rate:d=$SECONDS_:c=$layout"
}
# part OUT FROM TO SIZE PIXFMT RATE LAYOUT AUDIO-ENCODER-ARGS...: one recording of the scene's
# FROM..TO, stamped as in the whole, so that joined parts keep one clock.
part() {
    local out=$1 from=$2 to=$3 size=$4 pix=$5 rate=$6 layout=$7
    shift 7
    ffmpeg -nostdin -v error -y -f lavfi \
        -i "$(video "$size"),trim=$from:$to,setpts=PTS-STARTPTS[out0];$(audio "$rate" "$layout"),atrim=$from:$to,asetpts=PTS-STARTPTS[out1]" \
        -c:v libx264 -preset ultrafast -bf 0 -pix_fmt "$pix" "$@" \
        -avoid_negative_ts disabled -output_ts_offset "$from" -f mpegts "$out" ||
        fail "ffmpeg could not make $out"
}
# source NAME "SIZE PIXFMT RATE LAYOUT ARGS..." "the same after the change": NAME.ts.
source_ts() {
    local name=$1
    # shellcheck disable=SC2086  # the parts' words
    part a.ts 0 "$CHANGE" $2
    # shellcheck disable=SC2086
    part b.ts "$CHANGE" "$SECONDS_" $3
    cat a.ts b.ts >"$name.ts"
}

# The pitch of the tone in every second of the AVI's first audio track (Hz, one word a second),
# counted from its first sample: the mean period between rising crossings, the beeps' tenths of
# a second and the breaks of a join (periods of more than half again the tone's) left out.
pitch_per_second() {
    ffmpeg -nostdin -v error -i "$1" -map 0:a:0 -ac 1 -ar 48000 -f s16le - | od -An -td2 -v -w2 |
        awk -v events="$EVENTS" 'BEGIN { n = split(events, e, " "); last = -1 }
            { t = NR / 48000; s = int(t); x = $1 + 0; quiet = 1
              for (i = 1; i <= n; i++) if (t > e[i] - 0.03 && t < e[i] + 0.13) quiet = 0
              if (!quiet) { last = -1; next }
              if (!up && x > 300) {
                  up = 1
                  if (last >= 0 && t - last < 1.5 / 440) { sum[s] += t - last; count[s]++ }
                  last = t
              } else if (up && x < -300) up = 0 }
            END { for (k = 0; k in count; k++) printf "%.1f ", count[k] / sum[k] }'
}

# check NAME NOTE [vore-mux options]: converts NAME.ts (and from a pipe when it copies), and
# holds the result to the pitch, the sync and the note.
check() {
    local name=$1 want_note=$2
    shift 2
    local out log line offsets pitches
    out=$name.avi
    log=$("$VORE_MUX" -v "$@" "$name.ts" -o "$out" 2>&1) || fail "$name: vore-mux failed: $log"
    grep -qF "$want_note" <<<"$log" || fail "$name: no note '$want_note' in: $log"
    "$VORE_INSPECT" --check --strict "$out" >/dev/null || fail "$name: --check --strict: $("$VORE_INSPECT" --check --strict "$out")"
    line=$(bash "$here/../transcode/sync_oracle.sh" "$out") || fail "$name: sync oracle failed"
    offsets=$(tr ' ' '\n' <<<"$line" | sed -n 's/^offsets_ms=//p')
    awk -v list="$offsets" 'BEGIN { n = split(list, o, ","); if (n != 2) exit 1
        for (i = 1; i <= n; i++) if (o[i] > 40 || o[i] < -40) exit 1 }' ||
        fail "$name: the beeps are not within 40 ms of the flashes: $line"
    pitches=$(pitch_per_second "$out")
    awk -v list="$pitches" -v secs="$SECONDS_" 'BEGIN { n = split(list, p, " "); if (n < int(secs)) exit 1
        for (i = 1; i <= n; i++) if (p[i] < 440 * 0.99 || p[i] > 440 * 1.01) exit 1 }' ||
        fail "$name: the tone is not 440 Hz in every second: $pitches"
    echo "ok: $name: offsets $offsets ms, tone per second: $pitches"
    if [[ $want_note == *"encoded from there"* ]]; then
        # From a pipe, which cannot be read twice, the change is met the same way.
        cat "$name.ts" | "$VORE_MUX" "$@" - -o pipe.avi >/dev/null 2>&1 || fail "$name: from a pipe: vore-mux failed"
        cmp -s pipe.avi "$out" || fail "$name: from a pipe the file differs"
    fi
}

source_ts aac "160x120 yuv420p 48000 stereo -c:a aac -b:a 128k" \
    "160x120 yuv420p 22050 mono -c:a aac -b:a 64k"
check aac "audio #1: the source changes format 1 time (48000 Hz stereo fltp to 22050 Hz mono fltp"

source_ts ac3 "160x120 yuv420p 48000 5.1 -c:a ac3 -b:a 384k" \
    "160x120 yuv420p 44100 stereo -c:a ac3 -b:a 192k"
check ac3 "AC-3 frames of 44100 Hz 2 ch 192 kbit/s at 10.7"

source_ts mp3 "160x120 yuv420p 44100 mono -c:a libmp3lame -b:a 64k" \
    "160x120 yuv420p 48000 stereo -c:a libmp3lame -b:a 128k"
check mp3 "MPEG audio frames of 48000 Hz 2 ch at 10.7" --container AVI

# Video of another size and pixel format after the change, encoded: every picture decodes at
# the written size.
source_ts video "160x120 yuv420p 48000 stereo -c:a ac3 -b:a 192k" \
    "240x180 yuv444p 48000 stereo -c:a ac3 -b:a 192k"
check video "" --container DIVX
sizes=$(ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0 video.avi | sort -u)
[ "$sizes" = "160,128" ] || fail "video: pictures of other sizes than the written 160x128: $sizes"
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 video.avi)
[ "$frames" -eq 310 ] || fail "video: $frames pictures decoded, not the 310 of 12.4 s at 25 fps"
echo "ok: video: $frames pictures, all $sizes"

# Empty AAC samples (18 of them) in an MP4: passed over, counted, and the sound lasts as long as
# the picture.
log=$("$VORE_MUX" -v "$here/data/zerolen_audio_packets.mp4" -o empty.avi 2>&1) ||
    fail "empty packets: vore-mux failed: $log"
grep -qF "audio #1: 18 empty packets passed over" <<<"$log" || fail "empty packets: no note in: $log"
"$VORE_INSPECT" --check --strict empty.avi >/dev/null || fail "empty packets: --check --strict failed"
vdur=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 empty.avi)
adur=$(ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 empty.avi)
near "$vdur" "$adur" 0.1 || fail "empty packets: audio of $adur s beside $vdur s of video"
echo "ok: empty packets passed over, audio $adur s, video $vdur s"
echo "PASS: stream changes"
