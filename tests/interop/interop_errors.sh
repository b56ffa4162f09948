#!/usr/bin/env bash
# vore-mux on what it cannot handle: one line on standard error naming the problem, a non-zero
# exit status that is not a crash, and no output file left behind where none could be written.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"
need_tools ffmpeg
need_built_tools

work=$(mktemp -d "${TMPDIR:-/tmp}/interop.errors.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x120:rate=25:duration=0.4 -c:v ffv1 ffv1.mkv
ffmpeg -nostdin -v error -f lavfi -i sine=sample_rate=44100:duration=0.4 -c:a flac flac.mkv
ffmpeg -nostdin -v error -f lavfi -i sine=sample_rate=44100:duration=0.4 -c:a adpcm_ima_wav -ac 2 adpcm1024.wav
ffmpeg -nostdin -v error -f lavfi -i sine=sample_rate=48000:duration=0.4 -c:a adpcm_ima_wav -ac 1 -block_size 1024 adpcm48k.wav
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x120:rate=25:duration=0.4 -c:v mjpeg ok.mkv
ffmpeg -nostdin -v error -f lavfi -i sine=sample_rate=44100:duration=0.4 -c:a pcm_s16le pcm.wav
echo "not a media file" >text.txt
mkdir outdir  # the plug-in's remove() would take an empty directory

# name | expected text in the message | vore-mux arguments
cases=(
    "missing input|cannot read|missing.mp4 -o a.avi"
    "not media|cannot read|text.txt -o a.avi"
    "video codec (--copy)|ffv1|ffv1.mkv -o a.avi --copy"
    "audio codec (--copy)|flac|flac.mkv -o a.avi --copy"
    "APCM block size (--copy)|1024-byte blocks|adpcm1024.wav -o a.avi --copy"
    "APCM rate (--copy)|48000 Hz|adpcm48k.wav -o a.avi --copy"
    "unwritable output|cannot create|ok.mkv -o $work/no/such/dir/a.avi"
    "output is input|is the input|ok.mkv -o ok.mkv"
    "output is a directory|it is a directory|ok.mkv -o $work/outdir"
    "bad plug-in|cannot load plug-in|ok.mkv -o a.avi --plugin $work/text.txt"
    "wrong vcodec (--copy)|does not name|ok.mkv -o a.avi --vcodec havc --copy"
    "unknown vcodec|does not name|ok.mkv -o a.avi --vcodec ABCD"
    "wrong acodec (--copy)|does not name|pcm.wav -o a.avi --acodec MP3 --copy"
    "unknown acodec|does not name|pcm.wav -o a.avi --acodec OGG"
    "no such audio track|has no audio stream #5|pcm.wav -o a.avi --audio-track 5"
    "audio track and no audio|exclude|pcm.wav -o a.avi --audio-track 0 --no-audio"
    "bad bit rate|--vbitrate|ok.mkv -o a.avi --vbitrate fast"
    "crf range|--crf|ok.mkv -o a.avi --crf 60"
    "copy and transcode|exclude|ok.mkv -o a.avi --copy --transcode"
    "unknown option|unknown option|ok.mkv -o a.avi --fast"
    "bad container|--container|ok.mkv -o a.avi --container MKV"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name text args <<<"$c"
    rm -f a.avi
    set +e
    # shellcheck disable=SC2086  # the arguments are words
    err=$("$VORE_MUX" $args 2>&1 >/dev/null)
    rc=$?
    set -e
    [ $rc -ne 0 ] || fail "$name: exit status 0"
    [ $rc -lt 128 ] || fail "$name: killed by a signal (exit status $rc)"
    [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "$name: more than one line: $err"
    grep -qF -- "$text" <<<"$err" || fail "$name: '$err' does not say '$text'"
    [ ! -e a.avi ] || fail "$name: left a.avi behind"
    echo "ok: $name: $err"
done

# With --copy, the unsupported-codec line says which FourCCs can be written.
err=$("$VORE_MUX" ffv1.mkv -o a.avi --copy 2>&1 >/dev/null || true)
for f in havc A264 Xvid DIVX MJPG IMP2 565 MP3 AC3 PCM APCM; do
    grep -qw -- "$f" <<<"$err" || fail "the unsupported-codec line does not list $f: $err"
done
[ -f ok.mkv ] || fail "the input was deleted"
[ -d outdir ] || fail "the output directory was removed"
# A good run says nothing on standard error; -v shows the plug-in's log lines there.
err=$("$VORE_MUX" ok.mkv -o good.avi 2>&1 >/dev/null) || fail "ok.mkv: $err"
[ -z "$err" ] || fail "a good run printed on standard error: $err"
err=$(env -u RZ_LOG_FILE "$VORE_MUX" ok.mkv -o good.avi -v 2>&1 >/dev/null) || fail "ok.mkv -v: $err"
grep -qF "mx_avi.dll: Return file formats..." <<<"$err" || fail "-v shows no plug-in log line: $err"
err=$(env -u RZ_LOG_FILE "$VORE_MUX" ok.mkv -o good.avi --interface multi -v 2>&1 >/dev/null) ||
    fail "ok.mkv -v multi: $err"
grep -qF "mx_vore: InitMediaFileMultiStream Success" <<<"$err" || fail "-v shows no multi-stream log line: $err"
echo "PASS: errors"
