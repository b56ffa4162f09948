#!/usr/bin/env bash
# A phone's portrait video: the pictures stored sideways, with a display matrix that turns them
# by 90 degrees on playback. AVI has no display matrix, so vore-mux encodes the pictures upright:
# the AVI's first picture must be the source's as a player shows it (ffmpeg turns it by the
# matrix), at the turned size (in "DIVX" in whole macroblocks: 176x320), in every container.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"
need_tools ffmpeg ffprobe grep dd
need_built_tools

work=$(mktemp -d "${TMPDIR:-/tmp}/interop.rotation.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x180:rate=30:duration=1 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 0 flat.mp4
cp flat.mp4 src.mp4
turn_mp4_video src.mp4

ffmpeg -nostdin -v error -i src.mp4 -frames:v 1 -f rawvideo -pix_fmt gray shown.gray
for row in GAVI:180x320 AVI:180x320 DIVX:176x320; do
    container=${row%%:*} want=${row#*:}
    "$VORE_MUX" src.mp4 -o out.avi --container "$container" >/dev/null || fail "$container: vore-mux failed"
    size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x out.avi)
    [ "$size" = "$want" ] || fail "$container: picture size $size, not the upright $want"
    # The same picture: PSNR of the first frame against the source as shown, well above the
    # 6 dB of the picture turned the wrong way.
    psnr=$(ffmpeg -nostdin -v info -i out.avi -f rawvideo -pix_fmt gray -s 180x320 -i shown.gray \
        -frames:v 1 -lavfi "[0:v]format=gray,scale=180:320[a];[a][1:v]psnr" -f null - 2>&1 |
        sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p')
    awk -v p="$psnr" 'BEGIN {exit !(p == "inf" || p + 0 > 24)}' ||
        fail "$container: the first picture is not the source's upright one (PSNR ${psnr:-none} dB)"
    echo "ok: $container upright, PSNR $psnr dB"
done
echo "PASS: rotation"
