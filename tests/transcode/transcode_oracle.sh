#!/usr/bin/env bash
# The sync oracle sees an offset that is there: the mp4_h264_aac source is copied (into
# Matroska, streams untouched) once with its audio 100 ms late and once with its video 100 ms
# late; the oracle must report +100 and -100 ms for both pairs, within 2 ms.
# usage: transcode_oracle.sh (TRANSCODE_SOURCES names the directory of the sources)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../interop/interop_lib.sh"
. "$here/transcode_lib.sh"

need_tools ffmpeg ffprobe
sources=${TRANSCODE_SOURCES:?TRANSCODE_SOURCES names the directory of the sources}
input_spec mp4_h264_aac
src=$sources/mp4_h264_aac/$src
[ -r "$src" ] || fail "no source $src (transcode_source.sh makes it)"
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
echo "PASS: the oracle measures a 100 ms offset either way"
