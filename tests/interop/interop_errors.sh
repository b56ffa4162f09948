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

# name | expected text in the message | vore-mux arguments (an -o that is a folder makes a batch:
# interop_batch.sh)
cases=(
    "missing input|cannot read|missing.mp4 -o a.avi"
    "not media|cannot read|text.txt -o a.avi"
    "video codec (--copy)|ffv1|ffv1.mkv -o a.avi --copy"
    "audio codec (--copy)|flac|flac.mkv -o a.avi --copy"
    "APCM block size (--copy)|1024-byte blocks|adpcm1024.wav -o a.avi --copy"
    "APCM rate (--copy)|48000 Hz|adpcm48k.wav -o a.avi --copy"
    "unwritable output|cannot create|ok.mkv -o $work/no/such/dir/a.avi"
    "output is input|is the input|ok.mkv -o ok.mkv"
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
# A good run says nothing on standard error; -v shows the plug-in's log lines there.
err=$("$VORE_MUX" ok.mkv -o good.avi 2>&1 >/dev/null) || fail "ok.mkv: $err"
[ -z "$err" ] || fail "a good run printed on standard error: $err"
err=$(env -u RZ_LOG_FILE "$VORE_MUX" ok.mkv -o good.avi -v 2>&1 >/dev/null) || fail "ok.mkv -v: $err"
grep -qF "mx_avi.dll: Return file formats..." <<<"$err" || fail "-v shows no plug-in log line: $err"
err=$(env -u RZ_LOG_FILE "$VORE_MUX" ok.mkv -o good.avi --interface multi -v 2>&1 >/dev/null) ||
    fail "ok.mkv -v multi: $err"
grep -qF "mx_vore: InitMediaFileMultiStream Success" <<<"$err" || fail "-v shows no multi-stream log line: $err"

# Failures that keep what the user had. The output and its subtitle file are the user's until a
# conversion writes a packet: a source that cannot be read from a pipe, or holds no whole packet,
# is refused in one line and both keep their bytes (and nothing is created where nothing was).
printf '1\r\n00:00:00,500 --> 00:00:02,000\r\nHello\r\n\r\n' >cue.srt  # a cue at the start
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x120:rate=25:duration=4 \
    -f lavfi -i sine=sample_rate=48000:duration=4 -i cue.srt -map 0 -map 1 -map 2 \
    -c:v mpeg4 -c:a aac -c:s srt -t 4 sub.mkv
# The MP4 writer puts the index (moov) behind the media unless told otherwise.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v mpeg4 tail.mp4
first_cluster=$(LC_ALL=C grep -obUaP '\x1f\x43\xb6\x75' sub.mkv | head -1 | cut -d: -f1)
[ -n "$first_cluster" ] || fail "no cluster found in sub.mkv"
head -c $((first_cluster + 40)) sub.mkv >cut.mkv
head -c $(($(stat -c %s tail.mp4) / 2)) tail.mp4 >part.mp4  # its index behind the cut
users_files() {
    head -c 20000 /dev/urandom >mine.avi
    echo "the user's subtitles" >mine.srt
    rm -f new.avi new.srt
    cksum mine.avi mine.srt
}
# name | expected text | standard input | vore-mux's input argument
kept_cases=(
    "index behind the media, from a pipe|-movflags +faststart out.mp4|tail.mp4|-"
    "cut inside its first cluster|cut.mkv holds no whole packet|/dev/null|cut.mkv"
    "an MP4 cut before its index|part.mp4: an MP4/MOV file without its index (moov)|/dev/null|part.mp4"
    "cut inside its first cluster, from a pipe|standard input holds no whole packet|cut.mkv|-"
)
for c in "${kept_cases[@]}"; do
    IFS='|' read -r name text input arg <<<"$c"
    for out in mine.avi new.avi; do
        before=$(users_files)
        set +e
        err=$("$VORE_MUX" "$arg" -o "$out" <"$input" 2>&1 >/dev/null)
        rc=$?
        set -e
        [ $rc -ne 0 ] && [ $rc -lt 128 ] || fail "$name: exit status $rc"
        [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "$name: more than one line: $err"
        grep -qF -- "$text" <<<"$err" || fail "$name: '$err' does not say '$text'"
        [ "$(cksum mine.avi mine.srt)" = "$before" ] || fail "$name: the user's files changed"
        [ ! -e new.avi ] && [ ! -e new.srt ] || fail "$name: created $(ls new.*)"
    done
    echo "ok: $name: $err"
done
# The refusal of the pipe comes before the plan: -v prints nothing else (no plan with a rate
# guessed from nothing).
err=$(env -u RZ_LOG_FILE "$VORE_MUX" - -o new.avi -v <tail.mp4 2>&1 >/dev/null || true)
[ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "-v before the pipe's refusal: $err"

# A half-downloaded source converts what there is and says where it ends, in one line; a whole
# one ends where it says and prints nothing (the good run above).
head -c $(($(stat -c %s sub.mkv) / 2)) sub.mkv >half.mkv
before=$(users_files)
err=$("$VORE_MUX" half.mkv -o new.avi 2>&1 >/dev/null) || fail "half.mkv: exit status $? ($err)"
[[ "$err" =~ ^"vore-mux: the source ends at "([0-9]+\.[0-9]{2})" s of the 4.0"[0-9]" s it announces"$ ]] ||
    fail "half.mkv: '$err' is not the line that says where the source ends"
awk -v e="${BASH_REMATCH[1]}" 'BEGIN {exit !(e > 1 && e < 3)}' || fail "half.mkv ends at ${BASH_REMATCH[1]} s?"
"$VORE_INSPECT" --check --strict new.avi >/dev/null || fail "half.mkv: new.avi does not pass --check"
echo "ok: half a source: $err"
# A subtitle cue that lasts past the cut is no part of where the picture and sound end.
printf '1\r\n00:00:00,500 --> 00:00:03,900\r\nA long cue\r\n\r\n' >long.srt
ffmpeg -nostdin -v error -i sub.mkv -i long.srt -map 0:v -map 0:a -map 1 -c copy longcue.mkv
head -c $(($(stat -c %s longcue.mkv) / 2)) longcue.mkv >halfcue.mkv
out=$("$VORE_MUX" halfcue.mkv -o new.avi 2>err.txt) || fail "halfcue.mkv: exit status $? ($(cat err.txt))"
[[ "$(cat err.txt)" =~ ^"vore-mux: the source ends at "([0-9]+\.[0-9]{2})" s of the 4.0"[0-9]" s it announces"$ ]] ||
    fail "halfcue.mkv: '$(cat err.txt)' is not the line that says where the source ends"
written=$(sed -n 's/.*; \([0-9.]*\) s of output.*/\1/p' <<<"$out")
awk -v e="${BASH_REMATCH[1]}" -v w="$written" 'BEGIN {exit !(e > 1 && e < 3 && e - w < 0.1 && w - e < 0.1)}' ||
    fail "halfcue.mkv ends at ${BASH_REMATCH[1]} s, its output at ${written:-?} s"
echo "ok: half a source with a long cue: $(cat err.txt)"

# A write that fails stops the conversion at once, in one line naming errno's text, exit 1, the
# file left as a crash leaves it (repair finishes it) and the subtitle files not written. A file
# size limit makes the write fail with EFBIG (SIGXFSZ ignored, as the trap does in the subshell),
# at a block of packets or at the close's index; /dev/full makes it fail with ENOSPC.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x120:rate=25:duration=60 \
    -f lavfi -i sine=sample_rate=48000:duration=60 -i cue.srt -map 0 -map 1 -map 2 \
    -c:v mpeg4 -q:v 2 -c:a aac -b:a 64k -c:s srt -t 60 long.mkv
# A whole source ends where it says: no note, nothing on standard error.
err=$("$VORE_MUX" long.mkv -o whole.avi 2>&1 >/dev/null) || fail "long.mkv: $err"
[ -z "$err" ] || fail "long.mkv: a whole source's run printed on standard error: $err"
whole=$(stat -c %s whole.avi)
# name | limit in KiB | what the conversion may have read of the 60 s source, at most (%) |
# signals the shell ignores (vore-mux ignores SIGXFSZ itself as well)
limit_cases=(
    "a block of packets|256|50|PIPE XFSZ"
    "a block of packets, SIGXFSZ not ignored by the shell|256|50|PIPE"
    "the index at the close|$(((whole - 1) / 1024))|100|PIPE XFSZ"
)
for c in "${limit_cases[@]}"; do
    IFS='|' read -r name kib share ignored <<<"$c"
    before=$(users_files)
    sums=$(cksum mine.srt)
    set +e
    # From a pipe, so that what the conversion read is counted: dd reports it when vore-mux
    # stops reading (SIGPIPE ignored, so dd reports instead of dying).
    # shellcheck disable=SC2086  # the signals are words
    err=$(trap '' $ignored; ulimit -f "$kib"
          dd if=long.mkv bs=64k 2>dd.txt | "$VORE_MUX" - -o mine.avi 2>&1 >/dev/null)
    rc=$?
    set -e
    [ $rc -eq 1 ] || fail "$name: exit status $rc ($err)"
    [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "$name: more than one line: $err"
    [[ "$err" = "vore-mux: cannot write mine.avi after "*": File too large; vore-inspect --repair mine.avi keeps what reached it" ]] ||
        fail "$name: '$err' does not name the cause"
    [ "$(cksum mine.srt)" = "$sums" ] || fail "$name: the subtitle file was written after the failure"
    read_bytes=$(awk '/bytes/ {print $1; exit}' dd.txt)
    awk -v r="$read_bytes" -v t="$(stat -c %s long.mkv)" -v s="$share" 'BEGIN {exit !(r <= t * s / 100)}' ||
        fail "$name: $read_bytes bytes of the source read after the failed write"
    [ "$(stat -c %s mine.avi)" -le $((kib * 1024)) ] || fail "$name: mine.avi past the limit"
    "$VORE_INSPECT" --repair mine.avi >/dev/null || fail "$name: mine.avi cannot be repaired"
    "$VORE_INSPECT" --check --strict mine.avi >/dev/null || fail "$name: the repaired file fails --check"
    echo "ok: write failure at $name: $err ($read_bytes bytes read)"
done
if [ -c /dev/full ] || [ "${CI:-}" = true ]; then
    set +e
    err=$("$VORE_MUX" ok.mkv -o /dev/full 2>&1 >/dev/null)
    rc=$?
    set -e
    [ $rc -eq 1 ] || fail "/dev/full: exit status $rc"
    # The header's first write fails: no packet reached the device, no time is named.
    [ "$err" = "vore-mux: cannot write /dev/full: No space left on device" ] ||
        fail "/dev/full: '$err' does not name the cause"
    echo "ok: a full device: $err"
fi
echo "PASS: errors"
