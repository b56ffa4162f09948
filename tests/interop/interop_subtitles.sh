#!/usr/bin/env bash
# Subtitles beside the film, and the film read from a pipe. An MKV made by ffmpeg holds 14 s of
# video that starts at 1 s (past the timeline's look-ahead of 300 pictures) and three text
# subtitle tracks: SubRip (English, the default), ASS (French, with override tags, a drawing and
# two events on screen together) and WebVTT (no language). vore-mux writes the AVI and beside it
# film.srt, film.fre.srt and film.3.srt: plain SRT that ffprobe reads as SubRip, the cues on the
# AVI's clock (source time minus the 1 s of the first picture: a cue before it dropped, one
# across it clipped), checked against ffprobe's reading of the source and byte for byte against
# the expected files. An existing film.srt is replaced, a directory in the way refused before
# anything is written, --no-subtitles writes none. `cat src.mkv | vore-mux - ...` gives the same
# packets and the same subtitle files; a pipe has no size to rate a source by, and "DIVX" read
# from one still keeps the DivX Home Theater profile's bit rate and gives the file's header.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"
need_tools ffmpeg ffprobe cmp
need_built_tools

work=$(mktemp -d "${TMPDIR:-/tmp}/interop.subtitles.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

crlf() { sed 's/$/\r/'; }
crlf >en.srt <<'EOF'
1
00:00:00,200 --> 00:00:00,700
Before the film

2
00:00:00,800 --> 00:00:01,600
<i>Across</i> the start

3
00:00:02,000 --> 00:00:03,250
Café <b>déjà</b> vu — 日本語
second line

4
00:00:03,500 --> 00:00:03,900
{\an8}Top line

5
00:00:13,500 --> 00:00:14,500
Read after the look-ahead

EOF
cat >fr.ass <<'EOF'
[Script Info]
ScriptType: v4.00+
PlayResX: 384
PlayResY: 288

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Arial,16,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:01.50,0:00:02.50,Default,,0,0,0,,{\i1}Bonjour{\i0}\Nà tous
Dialogue: 0,0:00:02.20,0:00:03.00,Default,,0,0,0,,{\an8\pos(10,10)}Panneau{\p1}m 0 0 l 10 10{\p0}
Dialogue: 0,0:00:03.40,0:00:03.80,Default,,0,0,0,,{\fad(100,100)\c&H00FFFF&}Fin, enfin.
EOF
cat >none.vtt <<'EOF'
WEBVTT

00:00:01.250 --> 00:00:02.000
<v Ann>Hi &amp; welcome</v>
EOF

# What the files must hold: the cues on the AVI's clock, the text plain.
crlf >want.srt <<'EOF'
1
00:00:00,000 --> 00:00:00,600
Across the start

2
00:00:01,000 --> 00:00:02,250
Café déjà vu — 日本語
second line

3
00:00:02,500 --> 00:00:02,900
Top line

4
00:00:12,500 --> 00:00:13,500
Read after the look-ahead

EOF
crlf >want.fre.srt <<'EOF'
1
00:00:00,500 --> 00:00:01,200
Bonjour
à tous

2
00:00:01,200 --> 00:00:01,500
Bonjour
à tous
Panneau

3
00:00:01,500 --> 00:00:02,000
Panneau

4
00:00:02,400 --> 00:00:02,800
Fin, enfin.

EOF
crlf >want.3.srt <<'EOF'
1
00:00:00,250 --> 00:00:01,000
Hi & welcome

EOF

ffmpeg -nostdin -v error -itsoffset 1 -f lavfi -i testsrc2=size=160x120:rate=25:duration=14 \
    -itsoffset 1 -f lavfi -i sine=sample_rate=44100:duration=14 -i en.srt -i fr.ass -i none.vtt \
    -map 0 -map 1 -map 2 -map 3 -map 4 -c:v mpeg4 -q:v 5 -c:a libmp3lame -c:s copy \
    -metadata:s:s:0 language=eng -metadata:s:s:1 language=fre -metadata:s:s:2 language=und \
    -disposition:s:0 default -disposition:s:1 0 -disposition:s:2 0 src.mkv
origin=$(probe_stream src.mkv v start_time)
near "$origin" 1 0.001 || fail "the source's video starts at $origin s, not 1 s"
[ "$(ffprobe -v error -select_streams s -show_entries stream=codec_name -of csv=p=0 src.mkv | tr '\n' ' ')" = "subrip ass webvtt " ] ||
    fail "the source does not hold SubRip, ASS and WebVTT tracks"

echo "an old subtitle file" >film.srt
echo "not one of the film's tracks" >film.ger.srt
env -u RZ_LOG_FILE "$VORE_MUX" src.mkv -o film.divx --container DIVX -v >summary.txt 2>err.txt ||
    fail "vore-mux: $(cat err.txt)"
cat summary.txt
grep -q "subtitles #2 subrip (eng, the default) as SRT to film.srt" err.txt || fail "-v does not show the SubRip track's plan: $(cat err.txt)"
grep -q "subtitles film.srt 4 cues, film.fre.srt 4 cues, film.3.srt 1 cue" summary.txt ||
    fail "the summary does not list the subtitle files"
"$VORE_INSPECT" --check --strict film.divx >/dev/null || fail "vore-inspect rejects film.divx"
for f in film.srt film.fre.srt film.3.srt; do
    cmp "$f" "want${f#film}" || fail "$f is not as expected: $(od -c "$f" | head -20)"
    [ "$(probe_stream "$f" s codec_name)" = subrip ] || fail "ffprobe does not read $f as SubRip"
    quiet_ok "ffmpeg reads $f" ffmpeg -nostdin -v error -i "$f" -f srt -
done
[ "$(cat film.ger.srt)" = "not one of the film's tracks" ] || fail "film.ger.srt was touched"

# The SubRip track's times against the source's: each cue moved by the origin, the one that ends
# before it dropped, the one across it clipped (ffprobe reads both files).
cue_times() { ffprobe -v error -select_streams "$2" -show_entries packet=pts_time,duration_time -of csv=p=0 "$1"; }
want=$(cue_times src.mkv s:0 | awk -F, -v o="$origin" '{s = $1 - o; e = $1 + $2 - o;
    if (e <= 0) next; if (s < 0) s = 0; printf "%.3f,%.3f\n", s, e - s}')
got=$(cue_times film.srt s:0 | awk -F, '{printf "%.3f,%.3f\n", $1, $2}')
[ "$got" = "$want" ] || fail "film.srt's cues (start,duration) $(tr '\n' ' ' <<<"$got")differ from the source's moved by $origin s: $(tr '\n' ' ' <<<"$want")"
echo "ok: film.srt, film.fre.srt, film.3.srt as expected; film.srt's times are the source's minus $origin s"

# A subtitle path that is a directory is refused before the AVI is made; --no-subtitles writes
# none and leaves an existing one alone.
mkdir blocked.srt
set +e
err=$("$VORE_MUX" src.mkv -o blocked.avi 2>&1 >/dev/null)
rc=$?
set -e
[ $rc = 1 ] && grep -q "blocked.srt: it is a directory" <<<"$err" || fail "a directory in the way: exit status $rc, '$err'"
[ ! -e blocked.avi ] && [ -d blocked.srt ] || fail "a directory in the way: blocked.avi made or the directory removed"
echo "kept" >plain.srt
"$VORE_MUX" src.mkv -o plain.avi --no-subtitles >/dev/null || fail "vore-mux --no-subtitles failed"
[ "$(cat plain.srt)" = kept ] && [ -z "$(ls plain.*.srt 2>/dev/null)" ] || fail "--no-subtitles wrote subtitles"
echo "ok: a directory in the way refused, --no-subtitles writes none"

# Standard input: a pipe (not seekable), read ahead for the timeline, loses nothing.
help=$("$VORE_MUX" --help) || fail "vore-mux --help failed"
grep -q -- "- for standard input" <<<"$help" || fail "the help does not name - for standard input"
cat src.mkv | "$VORE_MUX" - -o pipe.divx --container DIVX >/dev/null || fail "vore-mux - (a pipe) failed"
"$VORE_INSPECT" --check --strict pipe.divx >/dev/null || fail "vore-inspect rejects pipe.divx"
for t in v a; do
    a=$(ffmpeg -nostdin -v error -i film.divx -map "0:$t" -c copy -f framemd5 - | grep -v '^#')
    b=$(ffmpeg -nostdin -v error -i pipe.divx -map "0:$t" -c copy -f framemd5 - | grep -v '^#')
    [ -n "$a" ] && [ "$a" = "$b" ] || fail "the $t packets read from the pipe differ from those read from the file"
done
for f in pipe.srt pipe.fre.srt pipe.3.srt; do
    cmp "$f" "film${f#pipe}" || fail "$f differs from film${f#pipe}"
done
echo "ok: - reads a pipe: the same packets and subtitle files as from the file"

# The container states no bit rate for MKV video, and a pipe has no size to divide by the
# duration: the rate is judged from what the timeline read ahead (here all of each 2 s source).
# MPEG-4 Part 2 above the profile's 4854 kbit/s is encoded and within it copied, from the pipe
# as from the file, with the same header: a copy's dwMaxBytesPerSec is the source's overall rate.
# A single picture gives no rate to judge: encoded, and -v says why.
# The header's fields, without the places of the index chunks (they follow the encoded sizes).
header() { # the dump up to the movi list, without the super-index entries
    local dump
    dump=$("$VORE_INSPECT" "$1") || return
    sed "/LIST 'movi'/q" <<<"$dump" | grep -v 'entry [0-9]*: qwOffset'
}
rate_row() { # NAME SIZE PLAN FFMPEG-VIDEO-OPTIONS...
    local name=$1 size=$2 want=$3 how a b
    shift 3
    ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=$size:rate=25:duration=2" \
        -f lavfi -i sine=sample_rate=44100:duration=2 -c:v mpeg4 "$@" -c:a libmp3lame "$name.mkv"
    "$VORE_MUX" "$name.mkv" -o "$name.file.divx" --container DIVX -v >/dev/null 2>"$name.file.txt" ||
        fail "vore-mux $name.mkv: $(cat "$name.file.txt")"
    cat "$name.mkv" | "$VORE_MUX" - -o "$name.pipe.divx" --container DIVX -v >/dev/null 2>"$name.pipe.txt" ||
        fail "vore-mux - <$name.mkv: $(cat "$name.pipe.txt")"
    for how in file pipe; do
        grep -q "video #0 mpeg4 as \"DIVX\" $size 25.000 fps: $want" "$name.$how.txt" ||
            fail "$name.mkv read from the $how is not $want: $(grep 'video #0' "$name.$how.txt")"
    done
    grep -q "the input states no bit rate: .* judged from all [0-9.]* s of it" "$name.pipe.txt" ||
        fail "-v does not say where the rate of $name.mkv from the pipe came from: $(cat "$name.pipe.txt")"
    a=$(header "$name.file.divx")
    b=$(header "$name.pipe.divx")
    [ "$a" = "$b" ] || fail "the header of $name.mkv read from the pipe differs from the file's: $(diff <(echo "$a") <(echo "$b") | tr '\n' ' ')"
}
rate_row over 640x480 encoded -b:v 8M -minrate 8M -maxrate 8M -bufsize 2M
rate_row within 320x240 copied -q:v 5
overall=$(ffprobe -v error -show_entries format=bit_rate -of csv=p=0 within.mkv)
header within.pipe.divx | grep "dwMaxBytesPerSec $((overall / 8))\$" >/dev/null ||
    fail "dwMaxBytesPerSec is not the source's $overall bit/s over 8: $(header within.pipe.divx | grep dwMaxBytesPerSec)"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 1 -c:v mpeg4 -f m4v one.m4v
cat one.m4v | "$VORE_MUX" - -o one.divx --container DIVX -v >/dev/null 2>one.txt || fail "vore-mux - <one.m4v: $(cat one.txt)"
grep -q 'video #0 mpeg4 as "DIVX" 320x240 25.000 fps: encoded' one.txt &&
    grep -q "bit rate is unknown, so not known to be within 4854 kbit/s: encoded" one.txt ||
    fail "a picture of an unknown rate is not encoded, saying why: $(cat one.txt)"
echo "ok: a pipe's rate judged from the read-ahead: \"DIVX\" encodes and copies as from the file, same header"
echo "PASS: subtitles and standard input"
