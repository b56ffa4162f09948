#!/usr/bin/env bash
# One row of the transcode matrix: an input made by transcode_source.sh (in $TRANSCODE_SOURCES),
# written by vore-mux into one container through one interface, then held against the readers:
#   vore-mux exits 0; vore-inspect --check --strict accepts the file; ffmpeg decodes every stream
#   without a message; GStreamer decodes every stream; MediaInfo reads an AVI with one video
#   stream and the audio streams expected; the file, its video (frames / rate) and each audio
#   stream (decoded samples) last as long as the source, within 0.1 s; a constant-rate source
#   keeps every frame (as many frames,
#   the same rate); a variable-rate one gets a rate at which no two source frames share a frame;
#   every picture the AVI holds comes out of ffmpeg's decoder and its re-encode into Matroska
#   (which drops pictures it cannot time), and those are every source picture, or in "DIVX" at a
#   rate the source is brought down to, the one nearest each frame; "DIVX" keeps the DivX Home
#   Theater profile and -v names each limit the source was brought within; B-frame video is
#   copied exactly where the input's table says (where its timeline needs no repeated frame);
#   for every audio stream: its beeps at its own pitch and its language as the stream's name,
#   each flash and its beep within 40 ms, by the AVI's own timing (sync_oracle.sh) and as
#   GStreamer plays it, and as ffmpeg stamps the decoded pictures (which shows B-frame video
#   late by its reordering lag); ffmpeg's stamps of the audio chunks where the samples put the
#   beeps.
# Every check runs and the row lists what failed; one line of figures goes to
# $TRANSCODE_RESULTS/NAME.CONTAINER.IFC (when set) for the matrix summary.
# usage: transcode_row.sh NAME GAVI|AVI|DIVX single|multi
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../interop/interop_lib.sh"
. "$here/transcode_lib.sh"

name=$1
container=$2
ifc=$3
need_tools ffmpeg ffprobe gst-launch-1.0 gst-discoverer-1.0 mediainfo timeout
need_built_tools
sources=${TRANSCODE_SOURCES:?TRANSCODE_SOURCES names the directory of the sources}
[ -r "$sources/$name/source.info" ] || fail "no source for $name (transcode_source.sh makes it)"
input_spec "$name"
src=$sources/$name/$src
src_duration=$(sed -n 's/^duration=//p' "$sources/$name/source.info")
src_frames=$(sed -n 's/^frames=//p' "$sources/$name/source.info")

work=$(mktemp -d "${TMPDIR:-/tmp}/transcode.$name.$container.$ifc.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
out=out.avi

# Offsets of every audio stream, one after the other ("/" between streams).
offsets= ffmpeg_offsets= gst_offsets= duration=- frames=- rate=-
tracks=${#pitches[@]}
# A problem of one audio stream names it when the file has several.
of_track() { [ "$tracks" -gt 1 ] && echo "audio stream $1: " || true; }
record() {
    local status=$1 line
    line="$name $container $ifc $status offsets_ms=${offsets:--} duration=$duration frames=$frames rate=$rate"
    line+=" ffmpeg_offsets_ms=${ffmpeg_offsets:--} gst_offsets_ms=${gst_offsets:--}"
    [ ${#problems[@]} -eq 0 ] || line+=" | $(printf '%s; ' "${problems[@]}")"
    if [ -n "${TRANSCODE_RESULTS:-}" ]; then
        mkdir -p "$TRANSCODE_RESULTS"
        echo "$line" >"$TRANSCODE_RESULTS/$name.$container.$ifc"
    fi
    echo "$line"
}

note "vore-mux $(basename "$src") --container $container --interface $ifc ${mux[*]}"
if ! summary=$("$VORE_MUX" "$src" -o "$out" --container "$container" --interface "$ifc" "${mux[@]}" -v 2>mux.err); then
    problem "vore-mux failed: $(grep '^vore-mux: ' mux.err | tail -1 | sed 's/ (supported video FourCCs.*//')"
    record FAIL
    exit 1
fi
echo "$summary"
grep '^vore-mux: ' mux.err

if [ "$copied_in" != - ]; then
    copied=0
    grep -q '^vore-mux: video #[0-9]* .*: copied' mux.err && copied=1
    case " $copied_in " in
    *" $container "*) [ $copied = 1 ] || problem "the video is encoded, not copied" ;;
    *) [ $copied = 0 ] || problem "the video is copied, not encoded" ;;
    esac
fi

note "vore-inspect --check --strict"
inspect=$("$VORE_INSPECT" --check --strict "$out" 2>&1) ||
    problem "vore-inspect --check --strict: $(tr '\n' ' ' <<<"$inspect")"
echo "$inspect"

note "ffmpeg decodes every stream without a message"
err=$(ffmpeg -nostdin -v error -i "$out" -map 0 -f null - 2>&1) || problem "ffmpeg decode: exit status $?"
[ -z "$err" ] || problem "ffmpeg decode printed: $(head -3 <<<"$err" | tr '\n' ' ')"

note "GStreamer decodes, MediaInfo reads"
(gst_decode "$PWD/$out" $((1 + tracks))) || problem "GStreamer does not decode the file cleanly"
gd=$(gst_duration "$out")
if [ -z "$gd" ]; then
    problem "gst-discoverer-1.0 finds no duration"
elif ! near "$gd" "$src_duration" 0.1; then
    problem "gst-discoverer-1.0 duration $gd s, the source lasts $src_duration s"
fi
mi=$(mediainfo --Inform='General;%Format% %VideoCount% %AudioCount%' "$out")
[ "$mi" = "AVI 1 $tracks" ] ||
    problem "MediaInfo reads '$mi', not 'AVI 1 $tracks' (format, video and audio streams)"

# The rate the file must have where "DIVX" brings the source's down (empty: the source's own).
want_rate=
[ "$container" = DIVX ] && want_rate=$divx_rate
if [ "$container" = DIVX ]; then
    note "the DivX Home Theater profile"
    while IFS= read -r p; do problem "$p"; done < <(divx_profile_problems "$out")
    size=$(probe_stream "$out" v width)x$(probe_stream "$out" v height)
    [ -z "$divx_size" ] || [ "$size" = "$divx_size" ] || problem "picture size $size, not $divx_size"
    for n in "${divx_notes[@]}"; do
        grep '^vore-mux: note: DivX Home Theater profile: ' mux.err | grep -qF "$n" ||
            problem "-v does not say \"$n\""
    done
fi

note "durations and frames"
# The rate the AVI header declares (dwRate / dwScale); ffprobe's r_frame_rate is its guess from
# the chunks it reads, and it passes over empty ones.
rate=$(probe_stream "$out" v avg_frame_rate)
chunks=$(sed -n 's/^stream [0-9]* vids.*: \([0-9]*\) chunks.*/\1/p' <<<"$inspect" | sed -n 1p)
frames=${chunks:--}
duration=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$out")
near "$duration" "$src_duration" 0.1 || problem "the AVI lasts $duration s, the source $src_duration s"
if [ -n "$chunks" ] && [ -n "$rate" ]; then
    vd=$(awk -v n="$chunks" -v r="$rate" 'BEGIN {split(r, q, "/"); printf "%.4f", n * q[2] / q[1]}')
    near "$vd" "$src_duration" 0.1 ||
        problem "the video lasts $vd s ($chunks frames at $rate fps), the source $src_duration s"
    if [ "$cfr" = 1 ]; then
        src_rate=$(probe_stream "$src" v r_frame_rate)
        # At a rate brought down n times, every n-th frame.
        want_chunks=$(awk -v n="$src_frames" -v r="${want_rate:-$src_rate}" -v s="$src_rate" 'BEGIN {
            split(r, a, "/"); split(s, b, "/"); printf "%d", n * a[1] * b[2] / (a[2] * b[1]) + 0.5 }')
        [ "$chunks" = "$want_chunks" ] || problem "$chunks frames, the source has $src_frames (at ${want_rate:-$src_rate} fps: $want_chunks)"
        same_rate "$rate" "${want_rate:-$src_rate}" || problem "frame rate $rate, not ${want_rate:-$src_rate}"
    elif [ -n "$want_rate" ]; then
        same_rate "$rate" "$want_rate" || problem "frame rate $rate, not $want_rate"
    else
        # Frame k is shown from k / rate: two source frames that round to one k lose one.
        lost=$(awk -v r="$rate" 'BEGIN {split(r, q, "/"); fps = q[1] / q[2]}
            NR == 1 {t0 = $1} {k = int(($1 - t0) * fps + 0.5); if (NR > 1 && k <= prev) n++; prev = k}
            END {print n + 0}' "$sources/$name/video.pts")
        [ "$lost" = 0 ] || problem "at $rate fps $lost of the source's $src_frames frames share a frame with the one before"
    fi
else
    problem "no video frame count (vore-inspect) or rate (ffprobe)"
fi

note "ffmpeg decodes and re-encodes every picture"
# The pictures a copy must hold: one on every frame that a source picture lies within half a
# frame of (at the source's own rate, every picture: the checks above hold them apart), the
# others are repeats, empty chunks. ffprobe lists the chunks that hold a picture, not the empty
# ones. Encoded video holds a coded picture on every frame, and ffmpeg's guess of the rate from
# them is the file's.
held=$(awk -v r="$rate" -v frames="$chunks" 'BEGIN {split(r, q, "/"); fps = q[1] / q[2]}
    NR == 1 {t0 = $1}
    {x = ($1 - t0) * fps; for (k = int(x - 0.5); k <= x + 0.5; k++)
        if (k >= 0 && k < frames && (x - k) ^ 2 <= 0.2501 && !(k in seen)) {seen[k]; n++}}
    END {print n + 0}' "$sources/$name/video.pts")
if grep -q '^vore-mux: video #[0-9]* .*: encoded' mux.err; then
    held=$chunks
    r_rate=$(probe_stream "$out" v r_frame_rate)
    same_rate "$r_rate" "$rate" || problem "ffmpeg guesses $r_rate fps from the pictures, the file has $rate"
fi
pictures=$(probe_count "$out" v)
[ "$pictures" = "$held" ] || problem "the AVI holds $pictures pictures, not $held: one on each frame at $rate fps that one of the source's $src_frames lies within half a frame of"
# Matroska takes pictures by their time stamps: one that ffmpeg cannot time after the one before
# is dropped there, as by every player that keeps the stamps.
if err=$(ffmpeg -nostdin -v error -i "$out" -map 0:v:0 -vf scale=32:32 -c:v mpeg4 -q:v 31 reencoded.mkv 2>&1); then
    [ -z "$err" ] || problem "ffmpeg's re-encode printed: $(head -3 <<<"$err" | tr '\n' ' ')"
    kept=$(probe_count reencoded.mkv v)
    [ "$kept" = "$pictures" ] || problem "ffmpeg's re-encode keeps $kept of the $pictures pictures"
else
    problem "ffmpeg cannot re-encode the video: $(head -2 <<<"$err" | tr '\n' ' ')"
fi

for ((k = 0; k < tracks; k++)); do
    t=$(of_track "$k")
    note "${t}flash and beep, by the AVI's timing"
    if sync=$(bash "$here/sync_oracle.sh" "$out" "$k"); then
        echo "$sync"
        offsets+=${offsets:+/}$(oracle_field "$sync" offsets_ms)
        ffmpeg_offsets+=${ffmpeg_offsets:+/}$(oracle_field "$sync" ffmpeg_offsets_ms)
        # Each stream is its own track: its pitch, and its language as the stream's name.
        pitch=$(oracle_field "$sync" tone_hz)
        [ "$(nearest_pitch "$pitch")" = "${pitches[$k]}" ] ||
            problem "${t}the beeps are at $pitch Hz, not ${pitches[$k]} Hz: another track's sound"
        if [ -n "${languages[$k]:-}" ]; then
            title=$(ffprobe -v error -select_streams "a:$k" -show_entries stream_tags=title \
                -of default=nw=1:nk=1 "$out")
            [ "$title" = "${languages[$k]}" ] || problem "${t}named '$title', not '${languages[$k]}'"
        fi
        ad=$(awk -v a="$(oracle_field "$sync" a_first)" -v b="$(oracle_field "$sync" a_end)" 'BEGIN {printf "%.4f", b - a}')
        near "$ad" "$src_duration" 0.1 || problem "${t}the audio lasts $ad s, the source $src_duration s"
        worst=$(max_offset_ms "$(oracle_field "$sync" offsets_ms)")
        if [ "$worst" = none ]; then
            problem "${t}flashes $(oracle_field "$sync" flashes) and beeps $(oracle_field "$sync" beeps) do not pair up"
        elif ! near "$worst" 0 40; then
            problem "${t}flash and beep $worst ms apart (beep minus flash: $(oracle_field "$sync" offsets_ms) ms)"
        fi
        # ffmpeg and the players built on it show a picture when the decoder releases it: B-frame
        # video copied with a long reordering lag would show late there.
        ffmpeg_worst=$(max_offset_ms "$(oracle_field "$sync" ffmpeg_offsets_ms)")
        if [ "$ffmpeg_worst" = none ] || ! near "$ffmpeg_worst" 0 40; then
            problem "${t}as ffmpeg stamps the pictures, flash and beep ${ffmpeg_worst} ms apart (beep minus flash: $(oracle_field "$sync" ffmpeg_offsets_ms) ms)"
        fi
        # Readers that time audio by its chunks' stamps (ffmpeg, and players built on it) must hear
        # the beeps where the samples put them: the audio header describes the chunks truly.
        IFS=, read -r -a counted <<<"$(oracle_field "$sync" beeps)"
        IFS=, read -r -a stamped <<<"$(oracle_field "$sync" ffmpeg_beeps)"
        for i in "${!counted[@]}"; do
            [ -n "${stamped[$i]:-}" ] && near "${stamped[$i]}" "${counted[$i]}" 0.04 ||
                problem "${t}ffmpeg stamps beep $((i + 1)) at ${stamped[$i]:-none} s, its samples play it at ${counted[$i]} s"
        done
        # The scene's events stay where they were in time, not only together.
        read -r -a want <<<"$SCENE_EVENTS"
        IFS=, read -r -a got <<<"$(oracle_field "$sync" flashes)"
        for i in "${!want[@]}"; do
            [ "$k" = 0 ] || break
            [ -n "${got[$i]:-}" ] && near "${got[$i]}" "${want[$i]}" 0.1 ||
                problem "flash $((i + 1)) at ${got[$i]:-none} s, the source shows it at ${want[$i]} s"
        done
    else
        problem "${t}the oracle cannot read the AVI"
    fi
    note "${t}flash and beep, by GStreamer's playback timing"
    if err=$(gst_retime "$PWD/$out" "$PWD/gst.mkv" "$k") && gsync=$(bash "$here/sync_oracle.sh" gst.mkv); then
        echo "$gsync"
        gst_offsets+=${gst_offsets:+/}$(oracle_field "$gsync" offsets_ms)
        worst=$(max_offset_ms "$(oracle_field "$gsync" offsets_ms)")
        if [ "$worst" = none ] || ! near "$worst" 0 40; then
            problem "${t}GStreamer plays flash and beep apart: $(oracle_field "$gsync" offsets_ms) ms (flashes $(oracle_field "$gsync" flashes), beeps $(oracle_field "$gsync" beeps))"
        fi
        pitch=$(oracle_field "$gsync" tone_hz)
        [ "$(nearest_pitch "$pitch")" = "${pitches[$k]}" ] ||
            problem "${t}GStreamer plays the beeps at $pitch Hz, not ${pitches[$k]} Hz"
    else
        problem "${t}GStreamer's decoded streams cannot be timed: $(head -2 <<<"$err" | tr '\n' ' ')"
    fi
done

if [ ${#problems[@]} -gt 0 ]; then
    record FAIL
    fail "$name into \"$container\" through the $ifc-stream interface: $(printf '%s; ' "${problems[@]}")"
fi
record PASS
echo "PASS: $name into \"$container\" through the $ifc-stream interface"
