#!/usr/bin/env bash
# A broadcast recording: interlaced MPEG-2, its two fields half a frame apart. Encoded at its own
# height, the video stays interlaced in the source's field order: ffprobe reads it ("tt", "bb")
# from the H.264 of "GAVI" and "AVI ", and every "DIVX" MPEG-4 picture is flagged interlaced in
# that order. Scaled (1024x576 into the 720 columns of "DIVX"), each picture is made from its
# first field alone: of fields that are each other's negative, the picture is the first field's,
# not the grey the two give blended.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"
need_tools ffmpeg ffprobe
need_built_tools

work=$(mktemp -d "${TMPDIR:-/tmp}/interop.interlaced.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# interlaced SIZE top|bottom OUT: 25 interlaced frames a second, the second field of each the
# negative of the first.
interlaced() {
    local setfield=tff top=1
    [ "$2" = top ] || setfield=bff top=0
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$1:rate=50:duration=1" \
        -vf "geq=lum='if(mod(N\,2)\,255-lum(X\,Y)\,lum(X\,Y))':cb='cb(X,Y)':cr='cr(X,Y)',tinterlace=interleave_$2,setfield=$setfield" \
        -c:v mpeg2video -q:v 2 -flags +ildct+ilme -top $top -bf 0 -f mpegts "$3"
}

# first field | ffprobe's field order | DIVX's top_field_first
for row in "top|tt|1" "bottom|bb|0"; do
    IFS='|' read -r first order tff <<<"$row"
    interlaced 720x576 "$first" sd.ts
    [ "$(ffprobe -v error -select_streams v -show_entries stream=field_order -of default=nw=1:nk=1 sd.ts | head -1)" = "$order" ] ||
        fail "the $first-first source does not read as \"$order\""
    for container in GAVI AVI; do
        err=$("$VORE_MUX" sd.ts -o out.avi --container "$container" -v 2>&1 >/dev/null) ||
            fail "$container, $first first: vore-mux failed: $err"
        grep -qF "note: the source is interlaced, $first field first: encoded interlaced" <<<"$err" ||
            fail "$container, $first first: -v does not say the video is encoded interlaced: $err"
        got=$(ffprobe -v error -select_streams v -show_entries stream=field_order -of csv=p=0 out.avi)
        [ "$got" = "$order" ] || fail "$container, $first first: the H.264 reads as \"$got\", not \"$order\""
        echo "ok: $container, $first field first: $got"
    done
    "$VORE_MUX" sd.ts -o out.divx >/dev/null || fail "DIVX, $first first: vore-mux failed"
    flags=$(ffprobe -v error -select_streams v -show_entries frame=interlaced_frame,top_field_first \
        -of csv=p=0 out.divx | sort -u | tr '\n' ' ')
    [ "$flags" = "1,$tff " ] || fail "DIVX, $first first: pictures flagged (interlaced,top first) '$flags', not '1,$tff'"
    echo "ok: DIVX, $first field first: $flags"
done

# Scaled: the first picture against the first field scaled alike, and against both fields.
for first in top bottom; do
    interlaced 1024x576 "$first" wide.ts
    "$VORE_MUX" wide.ts -o wide.divx >/dev/null || fail "1024x576, $first first: vore-mux failed"
    size=$(ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0:s=x wide.divx)
    [ "$size" = 720x400 ] || fail "1024x576 in DIVX: $size, not 720x400"
    ffmpeg -nostdin -v error -y -i wide.ts -frames:v 1 -vf "field=$first,scale=720:400,format=gray" -f rawvideo field.gray
    ffmpeg -nostdin -v error -y -i wide.ts -frames:v 1 -vf "scale=720:400,format=gray" -f rawvideo both.gray
    psnr() {
        ffmpeg -nostdin -v info -i wide.divx -f rawvideo -pix_fmt gray -s 720x400 -i "$1" -frames:v 1 \
            -lavfi "[0:v]format=gray[a];[a][1:v]psnr" -f null - 2>&1 |
            sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p'
    }
    field=$(psnr field.gray) both=$(psnr both.gray)
    awk -v f="$field" -v b="$both" 'BEGIN {exit !(f + 0 > 24 && b + 0 < 16)}' ||
        fail "1024x576, $first first: PSNR ${field:-?} dB against the $first field, ${both:-?} dB against both"
    echo "ok: scaled from the $first field: PSNR $field dB against it, $both dB against both fields"
done
echo "PASS: interlaced"
