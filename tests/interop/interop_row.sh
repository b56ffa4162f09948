#!/usr/bin/env bash
# One interop row: makes a short source with ffmpeg's encoders (never an AVI), muxes it with
# vore-mux through the given interface and holds the result against every reader:
#   vore-inspect --check --strict; ffmpeg decoding without a message; decoded frames and samples equal to
#   those of the source; ffprobe's codec, size, rate, channels and packet count; a seek to the
#   middle; GStreamer decoding and duration; MediaInfo's format.
# usage: interop_row.sh ROW single|multi
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"

row=$1
ifc=$2
need_tools ffmpeg ffprobe gst-launch-1.0 gst-discoverer-1.0 mediainfo timeout
need_built_tools

lavfi_video() { echo "-f lavfi -i testsrc2=size=${1}:rate=${2}:duration=${3}"; }
lavfi_audio() { echo "-f lavfi -i sine=frequency=440:sample_rate=${1}:duration=${2}"; }

# Row table. gen: ffmpeg arguments that make the source; mux: vore-mux options; v_*/a_*: what
# ffprobe must report (empty: no such stream); v_tag: the FourCC the AVI stores for the codec;
# dropped: the source has a timestamp gap of one frame, stored as one empty frame; sps_first:
# the first video chunk must start with the sequence parameter set. gst_video=0: GStreamer
# does not decode this video (see the row). odd_audio=1: audio chunks of odd
# length (with pad bytes) must be among them.
v_codec= v_size= v_rate= v_tag= a_codec= a_rate= a_ch= dropped=0 sps_first=0 gst_video=1 odd_audio=0 mux=()
case $row in
gavi_havc_ac3)  # GAVI "havc" + "AC3 " from MP4: length-prefixed H.264 for the repacker
    src=src.mp4
    gen="$(lavfi_video 320x240 25 2) $(lavfi_audio 48000 2) -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -c:a ac3 -b:a 192k -ac 2"
    v_codec=h264 v_size=320x240 v_rate=25/1 v_tag=H264 a_codec=ac3 a_rate=48000 a_ch=2 sps_first=1 ;;
avi_a264_pcm16)  # AVI "A264": H.264 converted to start codes by the host, + 16-bit stereo PCM
    src=src.mkv
    gen="$(lavfi_video 320x240 25 2) $(lavfi_audio 48000 2) -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -c:a pcm_s16le -ac 2"
    mux=(--container AVI)
    v_codec=h264 v_size=320x240 v_rate=25/1 v_tag=H264 a_codec=pcm_s16le a_rate=48000 a_ch=2 ;;
avi_xvid_mp3cbr)
    src=src.mkv
    gen="$(lavfi_video 320x240 25 2) $(lavfi_audio 44100 2) -c:v mpeg4 -q:v 4 -g 12 -c:a libmp3lame -b:a 128k -ac 2"
    v_codec=mpeg4 v_size=320x240 v_rate=25/1 v_tag=XVID a_codec=mp3 a_rate=44100 a_ch=2 ;;
avi_xvid_mp3vbr)
    src=src.mkv
    gen="$(lavfi_video 320x240 25 2) $(lavfi_audio 44100 2) -c:v mpeg4 -q:v 4 -g 12 -c:a libmp3lame -q:a 2 -ac 2"
    v_codec=mpeg4 v_size=320x240 v_rate=25/1 v_tag=XVID a_codec=mp3 a_rate=44100 a_ch=2 ;;
divx_divx_apcm)  # IMA ADPCM in the block size the APCM header describes (2048 at 44100 Hz stereo)
    src=src.mkv
    gen="$(lavfi_video 320x240 25 2) $(lavfi_audio 44100 2) -c:v mpeg4 -q:v 4 -g 12 -c:a adpcm_ima_wav -block_size 2048 -ac 2"
    mux=(--container DIVX)
    v_codec=mpeg4 v_size=320x240 v_rate=25/1 v_tag=DX50 a_codec=adpcm_ima_wav a_rate=44100 a_ch=2 ;;
avi_mjpg_pcm8)  # 8-bit mono PCM in packets of 1001 bytes: odd chunks with pad bytes
    src=src.mkv
    gen="$(lavfi_video 320x240 25 2) $(lavfi_audio 11025 2) -af asetnsamples=n=1001 -c:v mjpeg -q:v 3 -c:a pcm_u8 -ac 1"
    v_codec=mjpeg v_size=320x240 v_rate=25/1 v_tag=MJPG a_codec=pcm_u8 a_rate=11025 a_ch=1 odd_audio=1 ;;
avi_imp2_ac3)
    src=src.mkv
    gen="$(lavfi_video 352x288 25 2) $(lavfi_audio 48000 2) -c:v mpeg2video -q:v 4 -g 12 -c:a ac3 -b:a 192k -ac 2"
    mux=(--container AVI)
    v_codec=mpeg2video v_size=352x288 v_rate=25/1 v_tag=mpg2 a_codec=ac3 a_rate=48000 a_ch=2 ;;
avi_565_pcm)  # raw RGB 5-6-5 (NUT: Matroska has no native raw RGB), stored as a bottom-up DIB
    src=src.nut
    gen="$(lavfi_video 320x240 25 1) $(lavfi_audio 48000 1) -c:v rawvideo -pix_fmt rgb565le -c:a pcm_s16le -ac 2"
    # GStreamer's AVI demuxer has no caps for BI_BITFIELDS RGB, the "DIB " header: it reports
    # "video/x-avi-unknown, fourcc=3" and decodes only the audio of this file.
    v_codec=rawvideo v_size=320x240 v_rate=25/1 a_codec=pcm_s16le a_rate=48000 a_ch=2 gst_video=0 ;;
audio_mp3)  # raw elementary MP3 without a Xing/LAME frame, which would trim samples on reading
    src=src.mp3
    gen="$(lavfi_audio 44100 2) -c:a libmp3lame -b:a 128k -ac 2 -write_xing 0 -id3v2_version 0"
    a_codec=mp3 a_rate=44100 a_ch=2 ;;
audio_ac3)
    src=src.ac3
    gen="$(lavfi_audio 48000 2) -c:a ac3 -b:a 192k -ac 2"
    a_codec=ac3 a_rate=48000 a_ch=2 ;;
audio_pcm)
    src=src.wav
    gen="$(lavfi_audio 48000 2) -c:a pcm_s16le -ac 2"
    a_codec=pcm_s16le a_rate=48000 a_ch=2 ;;
video_havc)
    src=src.mp4
    gen="$(lavfi_video 320x240 25 2) -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12"
    v_codec=h264 v_size=320x240 v_rate=25/1 v_tag=H264 sps_first=1 ;;
late_ac3)  # the audio starts 0.5 s after the video: AC-3 silence in front, then the source's frames
    src=src.mkv
    gen="$(lavfi_video 320x240 25 2) -itsoffset 0.5 $(lavfi_audio 48000 1.5) -c:v mpeg4 -q:v 4 -bf 0 -g 12 -c:a ac3 -b:a 192k -ac 2"
    mux=(--container AVI)
    v_codec=mpeg4 v_size=320x240 v_rate=25/1 v_tag=XVID a_codec=ac3 a_rate=48000 a_ch=2 ;;
dropped_frame)  # frame 12 of 50 left out of the source, its time kept free
    src=src.mkv
    gen="$(lavfi_video 320x240 25 2) $(lavfi_audio 48000 2) -vf select=not(eq(n\,12)) -fps_mode:v passthrough -c:v mpeg4 -q:v 4 -bf 0 -g 12 -c:a pcm_s16le -ac 2"
    v_codec=mpeg4 v_size=320x240 v_rate=25/1 v_tag=XVID a_codec=pcm_s16le a_rate=48000 a_ch=2 dropped=1 ;;
*)
    fail "unknown row $row" ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/interop.$row.$ifc.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# shellcheck disable=SC2086  # the row's arguments are words
ffmpeg -nostdin -v error -y $gen "$src" || fail "ffmpeg could not make the source"
out=out.avi
streams=0
[ -n "$v_codec" ] && streams=$((streams + 1))
[ -n "$a_codec" ] && streams=$((streams + 1))

note "vore-mux $src ${mux[*]} --interface $ifc"
# Every row stores the source's own packets (--copy: B-frame video included), so the decoded
# frames can be held against the source's.
summary=$("$VORE_MUX" "$src" -o "$out" --copy --interface "$ifc" "${mux[@]}") || fail "vore-mux failed"
echo "$summary"

note "vore-inspect --check --strict"
inspect=$("$VORE_INSPECT" --check --strict "$out") ||
    fail "vore-inspect --check --strict found a problem: $inspect"
echo "$inspect"

note "ffmpeg decodes without a message"
quiet_ok "ffmpeg decode" ffmpeg -nostdin -v error -i "$out" -f null -

# What was handed over, per the summary, against the source.
if [ -n "$v_codec" ]; then
    handed_v=$(sed -n 's/.*video "[^"]*" \([0-9]*\) frames.*/\1/p' <<<"$summary")
    src_v=$(probe_count "$src" v)
    [ "$handed_v" = $((src_v + dropped)) ] ||
        fail "vore-mux handed over $handed_v video frames for $src_v source packets and $dropped dropped"
fi
# AVI plays every stream from its first sample: vore-mux puts silence of the stream's codec in
# front of audio that starts after the first picture and leaves out packets that end before it;
# it reports both, and the rest must be the source's packets.
silent_packets=$(sed -n 's/.* audio .*(\([0-9]*\) packets, [0-9]* samples, of silence in front).*/\1/p' <<<"$summary")
silent_samples=$(sed -n 's/.* audio .*([0-9]* packets, \([0-9]*\) samples, of silence in front).*/\1/p' <<<"$summary")
left_out=$(sed -n 's/.* audio .*([0-9]* packets, \([0-9]*\) samples, before the first picture left out).*/\1/p' <<<"$summary")
silent_packets=${silent_packets:-0} silent_samples=${silent_samples:-0} left_out=${left_out:-0}
if [ -n "$a_codec" ]; then
    case $a_codec in
    mp3 | adpcm_ima_wav) handed_a=$(sed -n 's/.*audio #[0-9]* ([^)]*) "[^"]*" [0-9]* packets (\([0-9]*\) frames).*/\1/p' <<<"$summary") ;;
    ac3) handed_a=$(($(probe_count "$src" a) + silent_packets)) ;;  # one chunk per AC-3 frame
    *) handed_a=$(sed -n 's/.*audio #[0-9]* ([^)]*) "[^"]*" \([0-9]*\) packets.*/\1/p' <<<"$summary") ;;
    esac
    [ -n "$handed_a" ] || fail "no audio count in the summary"
fi

note "decoded frames and samples equal the source's"
if [ -n "$v_codec" ]; then
    frame_hashes "$src" v >src.v.md5
    frame_hashes "$out" v >out.v.md5
    [ -s src.v.md5 ] || fail "the source decodes to no video frame"
    if [ "$dropped" = 1 ]; then
        # The empty chunk repeats the frame before it: ffmpeg shows no extra picture, or the
        # previous one again. Either way the pictures of the source come out in order.
        awk 'NR == 1 || $0 != prev {print} {prev = $0}' out.v.md5 >out.v.dedup
        awk 'NR == 1 || $0 != prev {print} {prev = $0}' src.v.md5 >src.v.dedup
        cmp -s src.v.dedup out.v.dedup || fail "video frames differ from the source (see $row)"
    else
        cmp -s src.v.md5 out.v.md5 ||
            fail "video frames differ from the source: $(diff src.v.md5 out.v.md5 | head -3 | tr '\n' ' ')"
    fi
fi
if [ -n "$a_codec" ]; then
    # MP4 trims the encoder's priming samples through an edit list; AVI has no edit lists and
    # plays every stored sample, so the source is decoded without its edit list.
    # Matroska carries the encoder delay and end padding for the reader to trim (CodecDelay,
    # DiscardPadding); AVI cannot, so the source is decoded untrimmed as well.
    src_opts=()
    case $src in
    *.mp4) src_opts=(-ignore_editlist 1) ;;
    *.mkv) src_opts=(-flags2 +skip_manual) ;;
    esac
    if [ "$silent_packets" = 0 ] && [ "$left_out" = 0 ]; then
        s=$(sample_hash "${src_opts[@]}" -i "$src")
        o=$(sample_hash -i "$out")
        [ "$s" = "$o" ] || fail "decoded audio samples differ from the source ($s / $o)"
    else
        # Codec silence in front (AC-3 decoders dither, so it decodes to noise far below
        # hearing, not to zeros) or packets left out: the copied packets must be the source's
        # bytes, behind the silence, and the silence must be quiet.
        ffmpeg -nostdin -v error "${src_opts[@]}" -i "$src" -map 0:a -c copy -f data src.a
        ffmpeg -nostdin -v error -i "$out" -map 0:a -c copy -f data out.a
        kept=$(($(stat -c %s out.a) - $(stat -c %s src.a)))
        if [ "$left_out" = 0 ]; then
            [ "$kept" -gt 0 ] || fail "no silence bytes in front of the audio ($kept)"
            tail -c +$((kept + 1)) out.a | cmp -s - src.a ||
                fail "the audio behind the silence is not the source's packets"
        else
            tail -c +$((1 - kept)) src.a | cmp -s - out.a ||
                fail "the audio is not the source's packets without the ones left out"
        fi
        if [ "$silent_samples" != 0 ]; then
            peak=$(ffmpeg -nostdin -v info -i "$out" -map 0:a \
                -af "atrim=end_sample=$silent_samples,astats=measure_perchannel=none" -f null - 2>&1 |
                sed -n 's/.*Peak level dB: //p' | tail -1)
            awk -v p="$peak" 'BEGIN {exit !(p == "-inf" || p + 0 < -80)}' ||
                fail "the $silent_samples samples put in front are not silent (peak $peak dB)"
        fi
    fi
fi

note "ffprobe: codec, size, rate, channels, packet count"
if [ -n "$v_codec" ]; then
    [ "$(probe_stream "$out" v codec_name)" = "$v_codec" ] || fail "video codec $(probe_stream "$out" v codec_name), not $v_codec"
    size="$(probe_stream "$out" v width)x$(probe_stream "$out" v height)"
    [ "$size" = "$v_size" ] || fail "picture size $size, not $v_size"
    [ "$(probe_stream "$out" v r_frame_rate)" = "$v_rate" ] || fail "frame rate $(probe_stream "$out" v r_frame_rate), not $v_rate"
    if [ -n "$v_tag" ]; then
        [ "$(probe_stream "$out" v codec_tag_string)" = "$v_tag" ] || fail "video tag $(probe_stream "$out" v codec_tag_string), not $v_tag"
    fi
    # ffmpeg's AVI reader passes over empty chunks, so it counts the dropped frame out; the
    # inspector counts every chunk.
    n=$(probe_count "$out" v)
    [ "$n" = $((handed_v - dropped)) ] ||
        fail "ffprobe counts $n video packets, $handed_v were handed over ($dropped empty)"
    n=$(sed -n 's/^stream 0 vids.*: \([0-9]*\) chunks.*/\1/p' <<<"$inspect")
    [ "$n" = "$handed_v" ] || fail "vore-inspect counts $n video chunks, $handed_v were handed over"
fi
if [ -n "$a_codec" ]; then
    [ "$(probe_stream "$out" a codec_name)" = "$a_codec" ] || fail "audio codec $(probe_stream "$out" a codec_name), not $a_codec"
    [ "$(probe_stream "$out" a sample_rate)" = "$a_rate" ] || fail "sample rate $(probe_stream "$out" a sample_rate), not $a_rate"
    [ "$(probe_stream "$out" a channels)" = "$a_ch" ] || fail "channels $(probe_stream "$out" a channels), not $a_ch"
    n=$(probe_count "$out" a)
    [ "$n" = "$handed_a" ] || fail "ffprobe counts $n audio packets, $handed_a were handed over"
    n=$(sed -n 's/^stream [01] auds.*: \([0-9]*\) chunks.*/\1/p' <<<"$inspect")
    [ "$n" = "$handed_a" ] || fail "vore-inspect counts $n audio chunks, $handed_a were handed over"
    if [ "$odd_audio" = 1 ]; then
        odd=$(ffprobe -v error -select_streams a:0 -show_entries packet=size -of csv=p=0 "$out" |
            awk '$1 % 2 == 1 {n++} END {print n + 0}')
        [ "$odd" -gt 0 ] || fail "no audio chunk of odd length: the row does not test pad bytes"
    fi
fi

duration=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$src")
note "seek to the middle (-ss) decodes"
mid=$(awk -v d="$duration" 'BEGIN {printf "%.3f", d / 2}')
err=$(ffmpeg -nostdin -v error -ss "$mid" -i "$out" -f framemd5 - 2>&1 >seek.md5) || fail "seek decode: $err"
[ -z "$err" ] || fail "seek decode printed: $err"
grep -qv '^#' seek.md5 || fail "nothing decoded after a seek to $mid s"

note "GStreamer decodes and finds the duration"
if [ "$gst_video" = 1 ]; then
    gst_decode "$PWD/$out" "$streams"
else
    gst_decode_pad "$PWD/$out" audio_0
fi
gd=$(gst_duration "$out")
[ -n "$gd" ] || fail "gst-discoverer-1.0 finds no duration"
near "$gd" "$duration" 0.15 || fail "gst-discoverer-1.0 duration $gd s, the source lasts $duration s"

note "MediaInfo"
format=$(mediainfo --Inform='General;%Format%' "$out")
[ "$format" = AVI ] || fail "MediaInfo format '$format', not AVI"

if [ "$sps_first" = 1 ]; then
    note "the first video chunk starts with SPS (00 00 00 01, NAL type 7)"
    ffmpeg -nostdin -v error -i "$out" -map 0:v -c copy -frames:v 1 -f data first.bin
    head=$(od -An -tx1 -N5 first.bin | tr -d ' \n')
    [ "${head:0:8}" = 00000001 ] && [ $((0x${head:8:2} & 0x1f)) = 7 ] ||
        fail "the first video chunk begins $head, not with a start code and an SPS"
fi
echo "PASS: $row through the $ifc-stream interface"
