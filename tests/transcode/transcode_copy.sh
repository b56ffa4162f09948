#!/usr/bin/env bash
# --copy keeps what vore-mux would otherwise encode, and -v says why: the mp4_vfr_drops_bframes
# video (B-frame H.264 whose timeline needs repeated frames; its AAC left out) is copied into
# "AVI " with its B-frames, every picture, the repeats as empty frames, and ffmpeg still
# decodes every picture without a message; the 1080p film with 96 kHz 24-bit PCM is copied
# into "DIVX" as it is, with notes that it lies outside the DivX Home Theater profile.
# usage: transcode_copy.sh (TRANSCODE_SOURCES names the directory of the sources)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../interop/interop_lib.sh"
. "$here/transcode_lib.sh"

need_tools ffmpeg ffprobe
need_built_tools
made_source mp4_vfr_drops_bframes
work=$(mktemp -d "${TMPDIR:-/tmp}/transcode.copy.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$VORE_MUX" "$src" -o copy.avi --container AVI --copy --no-audio -v >summary 2>mux.err ||
    fail "vore-mux --copy failed: $(grep '^vore-mux: ' mux.err | tail -1)"
grep '^vore-mux: ' mux.err
grep -q '^vore-mux: video #0 h264 .*: copied' mux.err || fail "--copy did not copy the video"
grep -q '^vore-mux: note: the timing needs repeated frames, .*: copied as asked' mux.err ||
    fail "-v does not say why the copy is kept"
[ "$(probe_stream copy.avi v has_b_frames)" -ge 1 ] || fail "the copy has no B-frames"
src_frames=$(probe_count "$src" v)
pictures=$(probe_count copy.avi v)
[ "$pictures" = "$src_frames" ] || fail "the copy holds $pictures pictures, the source $src_frames"
grep -q 'empty for dropped frames' summary || fail "no repeats in the copy: $(cat summary)"
err=$(ffmpeg -nostdin -v error -i copy.avi -f null - 2>&1) || fail "ffmpeg cannot decode the copy"
[ -z "$err" ] || fail "ffmpeg decodes the copy with: $(head -2 <<<"$err" | tr '\n' ' ')"
decoded=$(ffmpeg -nostdin -v error -i copy.avi -map 0:v -f framemd5 - | grep -vc '^#')
[ "$decoded" = "$src_frames" ] || fail "ffmpeg decodes $decoded pictures of the copy, the source has $src_frames"
echo "ok: B-frame video with repeats copied as asked ($pictures pictures, $(sed 's/.*(\([0-9]*\) empty.*/\1/' summary) repeats)"

made_source mkv_film1080_pcm96
film=$src
"$VORE_MUX" "$film" -o film.avi --container DIVX --copy -v >/dev/null 2>mux.err ||
    fail "vore-mux --copy into DIVX failed: $(grep '^vore-mux: ' mux.err | tail -1)"
grep -q '^vore-mux: note: 1920x1080 at 29.97 fps, .* lies outside the DivX Home Theater profile: copied as asked' mux.err ||
    fail "-v does not say that the copied video lies outside the profile: $(grep note mux.err)"
grep -q '^vore-mux: note: pcm_s24le audio at 96000 Hz, 2 channels lies outside the DivX Home Theater profile: copied as asked' mux.err ||
    fail "-v does not say that the copied audio lies outside the profile: $(grep note mux.err)"
size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x film.avi)
[ "$size" = 1920x1080 ] || fail "the copy is $size, not the source's 1920x1080"
echo "PASS: --copy keeps what would be encoded, and -v says why"
