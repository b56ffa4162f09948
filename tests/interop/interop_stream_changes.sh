#!/usr/bin/env bash
# Streams that change on the way, as recordings and concatenations do, and empty packets.
#  - A transport stream whose audio changes format part way (two recordings joined, a
#    programme after the adverts): AAC from 48 kHz stereo to 22.05 kHz mono and from 16
#    channels to stereo (encoded); MP3 from 44.1 to 48 kHz, copied until the change and encoded
#    from there (the AVI header cannot follow), or encoded throughout into AC-3 or PCM; AC-3
#    from stereo to 5.1 (a TV recording) and from 5.1 to stereo at 44.1 kHz (copied, then
#    encoded); and H.264 or MPEG-4 Part 2 whose picture size or pixel format changes (encoded
#    throughout, or copied up to the change and encoded from there). Every second of the audio
#    keeps the pitch of the source's quiet 440 Hz tone, the beeps stay in sync with the flashes
#    on both sides of the change, every picture is the source's at the written size, the -v
#    notes say what changed and where, and the file passes --check --strict.
#  - Audio of one format copied across a join with a gap or an overlap in its sound: it follows
#    its time stamps, so the sound after the join stays in sync.
#  - --copy: the tracks copied on as they are after a change, noted.
#  - The copied tracks read from a pipe as from the file: the change is met as it passes.
#  - An MP4 with empty AAC samples (as some recorders write): passed over and counted.
#  - Three tracks beside the video, one changing format, encoding on threads of their own: the
#    same file for any --jobs, each stream as its track converted alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"
need_tools ffmpeg ffprobe gst-launch-1.0 awk od cmp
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
# FROM..TO, stamped as in the whole, so that joined parts keep one clock. Its sound starts at
# AUDIO_FROM (default FROM) and ends at AUDIO_TO (default TO): a later start leaves a gap after
# the part before, a later end overlaps the part after.
part() {
    local out=$1 from=$2 to=$3 size=$4 pix=$5 rate=$6 layout=$7 afrom=${AUDIO_FROM:-$2} ato=${AUDIO_TO:-$3}
    shift 7
    ffmpeg -nostdin -v error -y -f lavfi \
        -i "$(video "$size"),trim=$from:$to,setpts=PTS-STARTPTS[out0];$(audio "$rate" "$layout"),atrim=$afrom:$ato,asetpts=PTS-STARTPTS+($afrom-$from)/TB[out1]" \
        -c:v libx264 -preset ultrafast -bf 0 -pix_fmt "$pix" "$@" \
        -avoid_negative_ts disabled -output_ts_offset "$from" -f mpegts "$out" ||
        fail "ffmpeg could not make $out"
}
# source NAME "SIZE PIXFMT RATE LAYOUT ARGS..." "the same after the change": NAME.ts.
source_ts() {
    local name=$1
    # shellcheck disable=SC2086  # the parts' words
    AUDIO_TO=${JOIN_AUDIO_TO:-} part a.ts 0 "$CHANGE" $2
    # shellcheck disable=SC2086
    AUDIO_FROM=${JOIN_AUDIO_FROM:-} part b.ts "$CHANGE" "$SECONDS_" $3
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

# The packets of every stream of an AVI: time, size and hash of each.
packet_hashes() {
    ffmpeg -nostdin -v error -i "$1" -map 0 -c copy -f framemd5 - | grep -v '^#'
}

# check NAME SOURCE NOTE MS [vore-mux options]: converts SOURCE.ts (SOURCE itself where it
# names a file of another kind, SOURCE.mkv) into NAME.avi (and from a
# pipe when it copies), and holds the result to the pitch, the note and the sync: the beeps
# within MS of the flashes. Audio placed by its time stamps (a copy from the start, where the
# source's sound and picture start together, and every encoded part) keeps the source's own
# sync to a few ms (what a copied codec's priming adds: 5 ms for AC-3); 10 ms leaves room for
# that, not for samples held back, lost or taken at another rate. Copied across a join, frames
# cannot be cut: the overlap of one recording's last frame and the next one's first stays, up to
# a frame (40 ms).
check() {
    local name=$1 source=$2 want_note=$3 max_ms=$4
    shift 4
    local out log line offsets pitches input=$source.ts
    [[ $source == *.* ]] && input=$source
    out=$name.avi
    log=$("$VORE_MUX" -v "$@" "$input" -o "$out" 2>&1) || fail "$name: vore-mux failed: $log"
    grep -qF "$want_note" <<<"$log" || fail "$name: no note '$want_note' in: $log"
    "$VORE_INSPECT" --check --strict "$out" >/dev/null || fail "$name: --check --strict: $("$VORE_INSPECT" --check --strict "$out")"
    line=$(bash "$here/../transcode/sync_oracle.sh" "$out") || fail "$name: sync oracle failed"
    offsets=$(tr ' ' '\n' <<<"$line" | sed -n 's/^offsets_ms=//p')
    awk -v list="$offsets" -v m="$max_ms" 'BEGIN { n = split(list, o, ","); if (n != 2) exit 1
        for (i = 1; i <= n; i++) if (o[i] > m || o[i] < -m) exit 1 }' ||
        fail "$name: the beeps are not within $max_ms ms of the flashes: $line"
    pitches=$(pitch_per_second "$out")
    awk -v list="$pitches" -v secs="$SECONDS_" 'BEGIN { n = split(list, p, " "); if (n < int(secs)) exit 1
        for (i = 1; i <= n; i++) if (p[i] < 440 * 0.99 || p[i] > 440 * 1.01) exit 1 }' ||
        fail "$name: the tone is not 440 Hz in every second: $pitches"
    echo "ok: $name: offsets $offsets ms, tone per second: $pitches"
    if [[ $want_note == *"frames of"* || $want_note == *"pictures of"* ]]; then
        # From a pipe, which cannot be read twice, the change is met the same way: the same
        # packets (a header's byte rate, judged from the first seconds there, may differ).
        cat "$input" | "$VORE_MUX" "$@" - -o pipe.avi >/dev/null 2>&1 || fail "$name: from a pipe: vore-mux failed"
        [ "$(packet_hashes pipe.avi)" = "$(packet_hashes "$out")" ] ||
            fail "$name: from a pipe other packets are written"
    fi
}

# Encoded throughout: the converter set up again at the change (it crashed reading the mono
# part as stereo), and from more than 8 channels down to 2.
source_ts aac "160x120 yuv420p 48000 stereo -c:a aac -b:a 128k" \
    "160x120 yuv420p 22050 mono -c:a aac -b:a 64k"
check aac aac "audio #1: the source changes format 1 time (48000 Hz stereo fltp to 22050 Hz mono fltp" 10
source_ts aac16 "160x120 yuv420p 48000 hexadecagonal -c:a aac -b:a 512k" \
    "160x120 yuv420p 48000 stereo -c:a aac -b:a 128k"
check aac16 aac16 "audio #1: the source changes format 1 time (48000 Hz hexadecagonal fltp to 48000 Hz stereo fltp" 10

# MP3 from 44.1 to 48 kHz (the second part sounded at 406 Hz): copied up to the change and
# encoded from there, or encoded throughout into AC-3 or PCM.
source_ts mp3 "160x120 yuv420p 44100 stereo -c:a libmp3lame -b:a 128k" \
    "160x120 yuv420p 48000 stereo -c:a libmp3lame -b:a 128k"
check mp3 mp3 "MPEG audio frames of 48000 Hz 2 ch at 10.7" 10 --container AVI
check mp3_ac3 mp3 "the source changes format 1 time (44100 Hz stereo fltp to 48000 Hz stereo fltp" 10 --acodec AC3
check mp3_pcm mp3 "the source changes format 1 time (44100 Hz stereo fltp to 48000 Hz stereo fltp" 10 --acodec PCM
# Matroska stamps in milliseconds, which rounds each frame's length (26 ms for MP3's 26.12 at
# 44.1 kHz, 34 ms for AC-3's 34.83): the copy counts whole frames of the codec. Counted by the
# rounded lengths it fell behind the time stamps, filled the difference with frames of silence
# (a gap every 1.5 s for AC-3, a whole recording of one format too) and put the sound after a
# change late.
ffmpeg -nostdin -v error -y -i mp3.ts -c copy mp3.mkv || fail "ffmpeg could not make mp3.mkv"
check mp3_mkv mp3.mkv "MPEG audio frames of 48000 Hz 2 ch at 10.7" 10 --container AVI
part ac3_44k.ts 0 "$SECONDS_" 160x120 yuv420p 44100 stereo -c:a ac3 -b:a 192k
ffmpeg -nostdin -v error -y -i ac3_44k.ts -c copy ac3_44k.mkv || fail "ffmpeg could not make ac3_44k.mkv"
check ac3_44k_mkv ac3_44k.mkv 'as "AC3 " 44100 Hz 2 ch 192000 bit/s: copied' 10

# AC-3: the programme's 5.1 after the adverts' stereo (a TV recording), and 5.1 at 384 kbit/s
# followed by stereo at 44.1 kHz: copied up to the change, encoded from there.
source_ts tv "160x120 yuv420p 48000 stereo -c:a ac3 -b:a 192k" \
    "160x120 yuv420p 48000 5.1 -c:a ac3 -b:a 384k"
check tv tv "AC-3 frames of 48000 Hz 6 ch 384 kbit/s at 10.7" 10
source_ts ac3 "160x120 yuv420p 48000 5.1 -c:a ac3 -b:a 384k" \
    "160x120 yuv420p 44100 stereo -c:a ac3 -b:a 192k"
check ac3 ac3 "AC-3 frames of 44100 Hz 2 ch 192 kbit/s at 10.7" 10

# Video of another size and pixel format after the change: every picture decodes at the size
# the AVI header gives and in the first part's pixel format, one for each of the 310 frames of
# 12.4 s at 25 fps, each like the source's picture of its time, in ffmpeg and GStreamer alike.
# Encoded throughout (the scaler set up again for each picture's format), or copied up to the
# change and encoded from there: H.264 in "GAVI" (of another size, or of another pixel format
# only: 4:2:2 after 4:2:0), MPEG-4 Part 2 in "DIVX". The audio, of one format, is copied
# across the join.
pictures() {
    local name=$1 source=$2 w=$3 h=$4 sizes frames worst
    sizes=$(ffprobe -v error -select_streams v:0 -show_entries frame=width,height,pix_fmt -of csv=p=0 "$name.avi" |
        sed 's/,*$//' | grep . | sort -u)
    [ "$sizes" = "$w,$h,yuv420p" ] || fail "$name: pictures of another size or format than the written $w,$h,yuv420p: $sizes"
    # Picture by picture against the source scaled to the written size: the copied part the
    # same, the encoded part near it (30 dB), each picture on its own frame.
    ffmpeg -nostdin -v error -y -i "$name.avi" -map 0:v -f rawvideo -pix_fmt yuv420p out.yuv
    ffmpeg -nostdin -v error -y -i "$source.ts" -map 0:v -vf "scale=$w:$h" -f rawvideo -pix_fmt yuv420p src.yuv
    frames=$(($(wc -c <out.yuv) / (w * h * 3 / 2)))
    [ "$frames" -eq 310 ] || fail "$name: $frames pictures decoded, not the 310 of 12.4 s at 25 fps"
    ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s "${w}x$h" -i out.yuv \
        -f rawvideo -pix_fmt yuv420p -s "${w}x$h" -i src.yuv -lavfi psnr=stats_file=psnr.txt -f null -
    worst=$(awk '{ for (i = 1; i <= NF; i++) { split($i, kv, ":"); v[kv[1]] = kv[2] }
                   y = v["psnr_y"] == "inf" ? 99 : v["psnr_y"] + 0  # 99: the same picture
                   k = v["n"] <= 270 ? 1 : 2; if (!(k in min) || y < min[k]) min[k] = y }
                 END { print min[1], min[2] }' psnr.txt)
    awk -v w="$worst" 'BEGIN { split(w, m, " "); exit !(m[1] >= 30 && m[2] >= 30) }' ||
        fail "$name: pictures unlike the source's (worst PSNR before and after the change: $worst dB)"
    # GStreamer shows the same pictures.
    timeout 120 gst-launch-1.0 -q filesrc "location=$name.avi" ! avidemux ! decodebin ! videoconvert ! \
        video/x-raw,format=I420 ! filesink location=gst.yuv >/dev/null 2>&1 || fail "$name: GStreamer cannot decode the video"
    cmp -s gst.yuv out.yuv || fail "$name: GStreamer shows other pictures than ffmpeg"
    echo "ok: $name: $frames pictures, all $sizes, worst PSNR before and after the change $worst dB; GStreamer the same"
}
source_ts video "160x120 yuv420p 48000 stereo -c:a ac3 -b:a 192k" \
    "240x180 yuv444p 48000 stereo -c:a ac3 -b:a 192k"
check video video "" 40 --container DIVX
pictures video video 160 128
check video_copy video "video #0: pictures of 240x180 yuv444p after 160x120 yuv420p at 10.8" 40
pictures video_copy video 160 120
source_ts chroma "160x120 yuv420p 48000 stereo -c:a ac3 -b:a 192k" \
    "160x120 yuv422p 48000 stereo -c:a ac3 -b:a 192k"
check chroma chroma "video #0: pictures of 160x120 yuv422p after 160x120 yuv420p at 10.8" 40
pictures chroma chroma 160 120
source_ts mpeg4 "176x144 yuv420p 48000 stereo -c:a ac3 -b:a 192k -c:v mpeg4 -b:v 400k" \
    "320x240 yuv420p 48000 stereo -c:a ac3 -b:a 192k -c:v mpeg4 -b:v 400k"
check mpeg4 mpeg4 "video #0: pictures of 320x240 after 176x144 at 10.8" 40 --container DIVX
pictures mpeg4 mpeg4 176 144

# Audio of one format copied across a join where the next recording's sound starts 0.3 s late
# (a gap), or where the recording before sounds on for 0.2 s (an overlap): the copy follows the time stamps to the nearest whole
# frame, silence frames into the gap, the overlapping frames left out, so the sound after the
# join stays in sync.
for row in "gap 11.1 - ms of silence put into gaps" "overlap - 11.0 frames overlapping those before left out"; do
    read -r name from to want <<<"$row"
    [ "$from" = - ] && from=''
    [ "$to" = - ] && to=''
    JOIN_AUDIO_FROM=$from JOIN_AUDIO_TO=$to source_ts "$name" "160x120 yuv420p 48000 stereo -c:a ac3 -b:a 192k" \
        "160x120 yuv420p 48000 stereo -c:a ac3 -b:a 192k"
    check "$name" "$name" "$want" 40
done

# --copy never encodes: the tracks go on as they are after the change, and -v says so.
for row in "tv:audio #1: AC-3 frames of 48000 Hz 6 ch 384 kbit/s at 10.7" \
    "video:video #0: pictures of 240x180 yuv444p after 160x120 yuv420p at 10.8"; do
    name=${row%%:*} want=${row#*:}
    log=$("$VORE_MUX" -v --copy "$name.ts" -o copied.avi 2>&1) || fail "$name --copy: vore-mux failed: $log"
    grep -F "$want" <<<"$log" | grep -qF "copied as it is, as --copy asks" ||
        fail "$name --copy: no note '$want ... copied as it is' in: $log"
    grep -q "encoded" <<<"$log" && fail "$name --copy: something was encoded: $log"
    echo "ok: $name --copy: copied on after the change"
done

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
# Three tracks beside the video, as a film has them, each that encodes on a thread of its own
# (with more than one worker): AAC encoded into MP3 throughout, AC-3 copied until it changes to
# 44.1 kHz and encoded from there, and MP3 copied, which ends after 2 s (the interleaver then
# holds the others up to its limits); the video at 100 fps, copied. The file is the same for
# --jobs 1 (every stage on the demux thread, one after another), 2 and 16 and a second run, with
# the same notes, and each stream holds the packets a conversion of its track alone writes.
multi_part() {
    local out=$1 from=$2 to=$3 rate=$4 all=45 trim atrim
    trim="trim=$from:$to,setpts=PTS-STARTPTS" atrim="atrim=$from:$to,asetpts=PTS-STARTPTS"
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=160x120:rate=100:duration=$all,$trim" \
        -f lavfi -i "sine=f=440:sample_rate=48000:duration=$all,$atrim" \
        -f lavfi -i "sine=f=660:sample_rate=$rate:duration=$all,$atrim" \
        -f lavfi -i "sine=f=880:sample_rate=44100:duration=2,$atrim" -map 0 -map 1 -map 2 -map 3 \
        -c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p -c:a:0 aac -b:a:0 96k \
        -c:a:1 ac3 -b:a:1 192k -c:a:2 libmp3lame -b:a:2 128k \
        -avoid_negative_ts disabled -output_ts_offset "$from" -f mpegts "$out" ||
        fail "ffmpeg could not make $out"
}
multi_part m1.ts 0 30 48000
multi_part m2.ts 30 45 44100
cat m1.ts m2.ts >multi.ts
for run in 1 2 16 16again; do
    log=$("$VORE_MUX" -v multi.ts -o "multi.$run.avi" --container AVI --jobs "${run%again}" 2>&1) ||
        fail "multi-track --jobs $run: vore-mux failed: $log"
    grep '^vore-mux: note: ' <<<"$log" >"multi.$run.notes"
done
grep -qF 'audio #2: AC-3 frames of 44100 Hz 1 ch 192 kbit/s at 29.99' multi.1.notes ||
    fail "multi-track: no note of the AC-3 track's change in: $(cat multi.1.notes)"
"$VORE_INSPECT" --check --strict multi.1.avi >/dev/null || fail "multi-track: --check --strict failed"
for run in 2 16 16again; do
    cmp -s multi.1.avi "multi.$run.avi" ||
        fail "multi-track: --jobs ${run%again} differs from --jobs 1: $(cmp multi.1.avi "multi.$run.avi")"
    cmp -s multi.1.notes "multi.$run.notes" || fail "multi-track: --jobs ${run%again} notes otherwise"
done
for k in 0 1 2; do
    "$VORE_MUX" multi.ts -o "alone.$k.avi" --container AVI --audio-track $((k + 1)) >/dev/null 2>&1 ||
        fail "track #$((k + 1)) alone: vore-mux failed"
    for s in "v:0 v:0" "a:$k a:0"; do
        read -r inmulti inalone <<<"$s"
        [ "$(ffmpeg -nostdin -v error -i multi.1.avi -map "0:$inmulti" -c copy -f framemd5 - | grep -v '^#')" = \
            "$(ffmpeg -nostdin -v error -i "alone.$k.avi" -map "0:$inalone" -c copy -f framemd5 - | grep -v '^#')" ] ||
            fail "multi-track: stream $inmulti holds other packets than track #$((k + 1)) converted alone"
    done
done
echo "ok: three tracks: the same file for --jobs 1, 2 and 16, each stream its track's alone"
echo "PASS: stream changes"
