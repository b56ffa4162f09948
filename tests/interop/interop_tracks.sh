#!/usr/bin/env bash
# Every audio track of a film, each an audio stream of the AVI: an MKV with three languages in
# three codecs (MP3 mono at 22.05 kHz, AC-3 5.1 flagged as the default track, 16-bit PCM) copied
# by vore-mux. The default track comes first, then the others in source order, each named by its
# language; every reader sees the four streams (vore-inspect --check --strict, ffprobe, ffmpeg
# decoding every stream without a message and after a seek, GStreamer, MediaInfo), and each
# stream holds its own track's packets (but for the MP3 priming before the first picture, which
# is left out), as many as were handed over.
# --audio-track picks and orders tracks; the single-stream interface takes the default one; of
# nine tracks the first eight are written, with no name where the source gives "und", and naming
# all nine is an error.
# -v names what the source has and an AVI cannot hold (chapters, a second video, attachments),
# and a FourCC --vcodec names outside the plug-in's list, but not the codec vore-mux chose; an
# output named .divx is a "DIVX" file unless --container names another.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"
need_tools ffmpeg ffprobe gst-launch-1.0 mediainfo timeout
need_built_tools

work=$(mktemp -d "${TMPDIR:-/tmp}/interop.tracks.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

tone() { echo "-f lavfi -i sine=frequency=$1:sample_rate=$2:duration=2"; }
# shellcheck disable=SC2046  # the inputs are words
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 \
    $(tone 440 22050) $(tone 1000 48000) $(tone 2500 44100) -map 0 -map 1 -map 2 -map 3 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 0 -g 12 \
    -c:a:0 libmp3lame -b:a:0 64k -ac:a:0 1 -c:a:1 ac3 -b:a:1 384k -ac:a:1 6 \
    -c:a:2 pcm_s16le -ac:a:2 2 \
    -metadata:s:a:0 language=deu -metadata:s:a:1 language=eng -metadata:s:a:2 language=fra \
    -disposition:a:0 0 -disposition:a:1 default -disposition:a:2 0 three.mkv

# The AVI's audio streams in order: source stream, codec, rate, channels, and the name its
# language gives the track.
want=("2 ac3 48000 6 English" "1 mp3 22050 1 German" "3 pcm_s16le 44100 2 French")

note "vore-mux three.mkv --copy --container AVI"
summary=$("$VORE_MUX" three.mkv -o out.avi --copy --container AVI) || fail "vore-mux failed"
echo "$summary"
grep -qF '"AVI ", multi-stream' <<<"$summary" || fail "several tracks are not written through the multi-stream interface"

note "vore-inspect --check --strict"
inspect=$("$VORE_INSPECT" --check --strict out.avi) || fail "vore-inspect --check --strict: $inspect"
echo "$inspect"

note "ffmpeg decodes every stream without a message, from the start and after a seek"
quiet_ok "ffmpeg decode" ffmpeg -nostdin -v error -i out.avi -map 0 -f null -
err=$(ffmpeg -nostdin -v error -ss 1 -i out.avi -map 0 -f framemd5 - 2>&1 >seek.md5) || fail "seek decode: $err"
[ -z "$err" ] || fail "seek decode printed: $err"
for s in 0 1 2 3; do
    awk -F', *' -v s=$s '!/^#/ && $1 == s {n++} END {exit !(n > 5)}' seek.md5 ||
        fail "stream $s decodes nothing after a seek to 1 s"
done

note "each audio stream is its own track"
mapfile -t probed < <(ffprobe -v error -select_streams a \
    -show_entries stream=codec_name,sample_rate,channels:stream_tags=title -of csv=p=0 out.avi)
[ ${#probed[@]} = ${#want[@]} ] || fail "ffprobe sees ${#probed[@]} audio streams, not ${#want[@]}"
for k in "${!want[@]}"; do
    read -r src codec rate ch lang <<<"${want[$k]}"
    [ "${probed[$k]}" = "$codec,$rate,$ch,$lang" ] ||
        fail "audio stream $k is '${probed[$k]}', not the source's #$src ($codec,$rate,$ch,$lang)"
    # The source track's bytes, less what is left out before the first picture.
    ffmpeg -nostdin -v error -i three.mkv -map "0:$src" -c copy -f data src.$k
    ffmpeg -nostdin -v error -i out.avi -map "0:a:$k" -c copy -f data out.$k
    kept=$(($(stat -c %s out.$k) - $(stat -c %s src.$k)))
    [ "$kept" -le 0 ] && tail -c +$((1 - kept)) src.$k | cmp -s - out.$k ||
        fail "audio stream $k does not hold the packets of source track #$src"
    if [ "$kept" -lt 0 ]; then
        grep -q "audio #$src ([^;]* before the first picture left out)" <<<"$summary" ||
            fail "track #$src lost $((-kept)) bytes the summary does not mention"
    fi
    case $codec in
    mp3) handed=$(sed -n "s/.*audio #$src ([^)]*) \"[^\"]*\" [0-9]* packets (\([0-9]*\) frames).*/\1/p" <<<"$summary") ;;
    *) handed=$(sed -n "s/.*audio #$src ([^)]*) \"[^\"]*\" \([0-9]*\) packets.*/\1/p" <<<"$summary") ;;
    esac
    n=$(ffprobe -v error -count_packets -select_streams "a:$k" -show_entries stream=nb_read_packets \
        -of default=nw=1:nk=1 out.avi)
    [ -n "$handed" ] && [ "$n" = "$handed" ] || fail "ffprobe counts $n packets of audio stream $k, ${handed:-?} were handed over"
done

note "GStreamer decodes the four streams, MediaInfo sees them with their names"
gst_decode "$PWD/out.avi" 4
mi=$(mediainfo --Inform='General;%VideoCount% %AudioCount%' out.avi)
[ "$mi" = "1 3" ] || fail "MediaInfo counts '$mi' video and audio streams, not '1 3'"
names=$(mediainfo --Inform='Audio;%Title% ' out.avi)
[ "$names" = "English German French " ] ||
    fail "MediaInfo names the audio streams '$names', not 'English German French'"

note "--audio-track picks and orders; the single-stream interface takes the default track"
"$VORE_MUX" three.mkv -o picked.avi --copy --container AVI --audio-track 3 --audio-track 1 >/dev/null
got=$(ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 picked.avi | tr '\n' ' ')
[ "$got" = "pcm_s16le mp3 " ] || fail "--audio-track 3 --audio-track 1 wrote '$got'"
err=$(env -u RZ_LOG_FILE "$VORE_MUX" three.mkv -o single.avi --copy --container AVI --interface single -v 2>&1 >/dev/null)
grep -qF 'writes one audio track: #2 written, #1 #3 left out' <<<"$err" || fail "-v does not say which track the single-stream interface takes: $err"
[ "$(ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 single.avi)" = ac3 ] ||
    fail "the single-stream interface did not write the default track"
ffmpeg -nostdin -v error -i single.avi -map 0:a -c copy -f data single.a
cmp -s single.a src.0 || fail "the single-stream file's audio is not the default track's packets"

note "nine tracks: the first eight, none named"
# MP4 gives a track without a language "und", which names nothing.
# shellcheck disable=SC2046
ffmpeg -nostdin -v error $(for f in 300 400 500 600 700 800 900 1000 1100; do tone $f 8000; done) \
    $(for i in 0 1 2 3 4 5 6 7 8; do echo "-map $i"; done) -t 0.3 -c:a aac nine.mp4
err=$(env -u RZ_LOG_FILE "$VORE_MUX" nine.mp4 -o nine.avi -v 2>&1 >/dev/null)
grep -qF 'the source has 9 audio tracks and a file holds 8: #8 left out' <<<"$err" ||
    fail "-v does not name the track left out: $err"
n=$("$VORE_INSPECT" --check --strict nine.avi | grep -c '^stream [0-9]* auds')
[ "$n" = 8 ] || fail "nine.avi holds $n audio streams, not 8"
[ "$(ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 nine.avi | wc -l)" = 8 ] ||
    fail "ffprobe does not see eight audio streams in nine.avi"
names=$(ffprobe -v error -select_streams a -show_entries stream_tags=title -of csv=p=0 nine.avi | tr -d '\n')
[ -z "$names" ] || fail "tracks without a language are named '$names'"
# shellcheck disable=SC2046
if err=$("$VORE_MUX" nine.mp4 -o named.avi $(for i in 0 1 2 3 4 5 6 7 8; do echo "--audio-track $i"; done) 2>&1); then
    fail "nine tracks named by --audio-track were written"
fi
[ "$(wc -l <<<"$err")" = 1 ] && grep -qF 'a file holds at most 8 audio streams' <<<"$err" ||
    fail "nine tracks named: '$err'"
[ ! -e named.avi ] || fail "nine tracks named: named.avi left behind"

note "-v says what an AVI cannot hold, not what vore-mux chose itself; a .divx file is a DivX file"
printf ';FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n' >chapters.txt
printf 'not really a font' >font.ttf
# Two chapters, a second video stream (#4) and a font attached.
ffmpeg -nostdin -v error -i three.mkv -i chapters.txt -f lavfi -i testsrc=size=160x120:rate=25:duration=2 \
    -map 0 -map 2 -map_chapters 1 -c copy -c:v:1 libx264 -preset veryfast \
    -attach font.ttf -metadata:s:t mimetype=application/x-truetype-font chaptered.mkv
err=$("$VORE_MUX" chaptered.mkv -o chaptered.avi -v 2>&1 >/dev/null) || fail "vore-mux chaptered.mkv failed: $err"
for said in "the source's 2 chapters left out: AVI has no chapters" \
    "video #4 left out: an AVI holds one video stream" \
    "the source's 1 attachment (fonts, pictures) left out: AVI has none"; do
    grep -qF "note: $said" <<<"$err" || fail "-v does not say '$said': $err"
done
# Neither the default "GAVI" nor "AVI " notes the H.264 form vore-mux chose for it; a FourCC
# --vcodec names outside the plug-in's list is noted.
! grep -q 'is not in the\|is not among' <<<"$err" || fail "-v notes a codec vore-mux chose: $err"
err=$("$VORE_MUX" three.mkv -o a264.avi --container AVI -v 2>&1 >/dev/null) || fail "vore-mux --container AVI failed: $err"
! grep -q 'is not in the\|is not among' <<<"$err" || fail "-v notes the \"A264\" vore-mux chose: $err"
err=$("$VORE_MUX" three.mkv -o xvid.avi --container AVI --vcodec XVID -v 2>&1 >/dev/null) || fail "vore-mux --vcodec XVID failed: $err"
grep -qF 'note: --vcodec "XVID" is not among the codecs the plug-in lists for "AVI "' <<<"$err" ||
    fail "-v does not note the unlisted FourCC --vcodec names: $err"
summary=$("$VORE_MUX" three.mkv -o film.divx) || fail "vore-mux -o film.divx failed"
grep -qF 'film.divx ("DIVX", multi-stream)' <<<"$summary" || fail "film.divx is not a \"DIVX\" file: $summary"
err=$("$VORE_MUX" three.mkv -o asked.divx --container GAVI -v 2>&1) || fail "vore-mux --container GAVI -o asked.divx failed"
grep -qF 'asked.divx ("GAVI", multi-stream)' <<<"$err" && grep -qF '"GAVI" wins over the output'"'"'s extension .divx' <<<"$err" ||
    fail "--container GAVI does not win over .divx with a note: $err"
echo "PASS: every audio track, each a stream of its own"
