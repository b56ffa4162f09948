#!/usr/bin/env bash
# The sync oracle sees an offset that is there: the mp4_h264_aac source is copied (into
# Matroska, streams untouched) once with its audio 100 ms late and once with its video 100 ms
# late; the oracle must report +100 and -100 ms for both pairs, within 2 ms. And it times an AVI
# by its chunks: H.264 with B-frames copied by vore-mux frame for frame shows the flashes at 1.2
# and 2.4 s (chunks 30 and 60), although ffmpeg stamps those pictures two frames late, and each
# beep as far from its flash as GStreamer plays it.
# usage: transcode_oracle.sh (TRANSCODE_SOURCES names the directory of the sources)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../interop/interop_lib.sh"
. "$here/transcode_lib.sh"

need_tools ffmpeg ffprobe gst-launch-1.0 timeout
need_built_tools
made_source mp4_h264_aac
work=$(mktemp -d "${TMPDIR:-/tmp}/transcode.oracle.XXXXXX")
trap 'rm -rf "$work"' EXIT

for shift in audio:100 video:-100; do
    late=${shift%%:*} want=${shift#*:}
    case $late in
    audio) maps=(-i "$src" -itsoffset 0.1 -i "$src" -map 0:v -map 1:a) ;;
    video) maps=(-itsoffset 0.1 -i "$src" -i "$src" -map 0:v -map 1:a) ;;
    esac
    ffmpeg -nostdin -v error -y "${maps[@]}" -c copy "$work/$late.mkv" || fail "ffmpeg could not copy $src"
    sync=$(bash "$here/sync_oracle.sh" "$work/$late.mkv") || fail "the oracle cannot read the copy"
    echo "$late 100 ms late: $sync"
    IFS=, read -r -a got <<<"$(oracle_field "$sync" offsets_ms)"
    [ ${#got[@]} = "$(wc -w <<<"$SCENE_EVENTS")" ] || fail "$late late: the oracle pairs ${got[*]:-nothing}"
    for o in "${got[@]}"; do
        near "$o" "$want" 2 || fail "$late 100 ms late: the oracle reports $o ms, not $want ms"
    done
done

cd "$work"
video=$(scene_video 320x240 25) audio=$(scene_audio 48000 stereo)
ffmpeg -nostdin -v error -f lavfi -i "${video}[out0];${audio}[out1]" -c:v libx264 -preset veryfast \
    -bf 2 -pix_fmt yuv420p -c:a pcm_s16le bframes.mkv || fail "ffmpeg could not make bframes.mkv"
"$VORE_MUX" bframes.mkv -o bframes.avi --container AVI >/dev/null || fail "vore-mux failed"
sync=$(bash "$here/sync_oracle.sh" bframes.avi) || fail "the oracle cannot read bframes.avi"
echo "H.264 with B-frames in an AVI: $sync"
[ "$(oracle_field "$sync" timing)" = index ] || fail "the AVI is not timed by its chunks"
# The video is copied frame for frame: the flashes are chunks 30 and 60 at 25 fps.
[ "$(oracle_field "$sync" flashes)" = 1.2000,2.4000 ] ||
    fail "flashes at $(oracle_field "$sync" flashes) s, the chunks put them at 1.2 and 2.4 s"
# Whatever offset the file has, GStreamer plays it the same.
err=$(gst_retime "$PWD/bframes.avi" "$PWD/gst.mkv") || fail "GStreamer could not decode bframes.avi: $err"
gsync=$(bash "$here/sync_oracle.sh" gst.mkv) || fail "the oracle cannot read GStreamer's streams"
echo "as GStreamer plays it: $gsync"
IFS=, read -r -a mine <<<"$(oracle_field "$sync" offsets_ms)"
IFS=, read -r -a theirs <<<"$(oracle_field "$gsync" offsets_ms)"
[ ${#mine[@]} = ${#theirs[@]} ] || fail "the oracle pairs ${mine[*]}, GStreamer ${theirs[*]}"
for i in "${!mine[@]}"; do
    near "${mine[$i]}" "${theirs[$i]}" 2 ||
        fail "the oracle finds ${mine[$i]} ms by the chunks, GStreamer plays ${theirs[$i]} ms"
done
echo "PASS: the oracle measures a 100 ms offset either way and times an AVI by its chunks as GStreamer plays it"
