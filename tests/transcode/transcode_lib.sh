# shellcheck shell=bash
# Shared part of the transcode checks: the scene every input shows, the table of inputs and the
# oracle's figures. Sourced by the scripts beside it, after interop_lib.sh.

# The scene: 3.6 s of dark moving video with two flashes of white, and silence with two beeps of
# 1 kHz that start with the flashes. Both start on a frame of every rate the inputs use (25, 30,
# 50 fps, frames 60 ms apart, frames alternately 40 and 80 ms apart).
SCENE_SECONDS=3.6
SCENE_EVENTS="1.2 2.4"

# lavfi video: size, frame rate, then optional extra filters (e.g. a frame selection) and the
# picture the flashes light up (default: ffmpeg's moving test pattern, darkened).
scene_video() {
    local size=$1 rate=$2 extra=${3:-}
    local base=${4:-"testsrc2=size=$size:rate=$rate:duration=$SCENE_SECONDS,lutyuv=y=val*0.4"}
    local v="$base,drawbox=c=white:t=fill:enable='between(t,1.19,1.31)+between(t,2.39,2.51)'"
    echo "$v${extra:+,$extra}"
}

# lavfi audio: sample rate, channel layout, then optional extra filters and the pitch of the
# beeps (Hz, default 1000). Every channel carries the beeps, so any downmix still has them.
scene_audio() {
    local rate=$1 layout=$2 extra=${3:-} pitch=${4:-1000}
    local a="aevalsrc='0.5*sin(2*PI*$pitch*t)*(between(t,1.2,1.3)+between(t,2.4,2.5))'"
    a+=":s=$rate:d=$SCENE_SECONDS:c=$layout"
    echo "$a${extra:+,$extra}"
}

# The input table. input_spec NAME sets: src (file name, its extension the container), video
# and audio (lavfi graphs of one shared time line), more_audio (graphs of further audio tracks),
# enc (the encoders' arguments), post (a
# command run on the made file), cfr (1: one frame every 1/rate, every frame must be kept as it
# is; 0: variable frame rate), mux (extra vore-mux options of the row). For "DIVX", where the
# DivX Home Theater profile brings the source within its limits: divx_rate (the rate written),
# divx_size (the picture size), divx_notes (what -v must say about it). copied_in: the
# containers that must copy the video (B-frame sources: those whose timeline needs no repeat);
# every other container must encode it. What the AVI's audio streams must be, in their order:
# pitches (the beeps' Hz) and languages (the streams' names, the languages' names in English;
# empty: not checked).
input_spec() {
    local h264="-c:v libx264 -preset veryfast -pix_fmt yuv420p"
    cfr=1 mux=() post=: divx_rate= divx_size= divx_notes=() copied_in=- more_audio=() pitches=(1000)
    languages=()
    case $1 in
    mp4_h264_aac)  # the phone video: H.264 with B-frames, AAC with its priming in an edit list
        src=src.mp4 video=$(scene_video 320x240 25) audio=$(scene_audio 48000 stereo)
        enc="$h264 -c:a aac -b:a 128k" ;;
    mkv_hevc_opus)
        src=src.mkv video=$(scene_video 320x240 30) audio=$(scene_audio 48000 stereo)
        enc="-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p -c:a libopus -b:a 96k" ;;
    webm_vp9_vorbis)
        src=src.webm video=$(scene_video 320x240 25) audio=$(scene_audio 44100 stereo)
        enc="-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 300k -c:a libvorbis -q:a 3" ;;
    mov_prores_pcm24)
        src=src.mov video=$(scene_video 320x240 25) audio=$(scene_audio 48000 stereo)
        enc="-c:v prores_ks -profile:v 0 -c:a pcm_s24le" ;;
    mkv_h264_flac51)
        src=src.mkv video=$(scene_video 320x240 50) audio=$(scene_audio 48000 5.1)
        enc="$h264 -c:a flac" divx_rate=25/1 divx_notes=("50 fps written at 25 fps") ;;
    mkv_vfr60)  # frames 60 ms apart at the nominal 50 fps of the encoder's time base
        src=src.mkv video=$(scene_video 320x240 50 "select='not(mod(n\,3))'") audio=$(scene_audio 48000 stereo)
        enc="-fps_mode:v passthrough $h264 -c:a ac3 -b:a 192k" cfr=0 ;;
    mkv_vfr_burst_bframes)  # frames 60 ms apart but for a burst of 20 ms ones late in the
        # scene (ffmpeg guesses 50/3 fps from the first), H.264 with B-frames: the repeats the
        # 50 fps timeline needs keep the video from being copied
        src=src.mkv video=$(scene_video 320x240 50 "select='not(mod(n\,3))+between(t\,2.6\,2.8)'")
        audio=$(scene_audio 48000 stereo)
        enc="-fps_mode:v passthrough $h264 -c:a aac -b:a 128k" cfr=0
        divx_rate=25/1 divx_notes=("50 fps written at 25 fps") copied_in= ;;
    mkv_vfr_mixed)  # frames alternately 40 and 80 ms apart
        src=src.mkv video=$(scene_video 320x240 25 "select='lt(mod(n\,3)\,2)'") audio=$(scene_audio 44100 stereo)
        enc="-fps_mode:v passthrough -c:v mpeg4 -q:v 4 -bf 0 -c:a libmp3lame -b:a 128k" cfr=0 ;;
    # Broadcast recordings: B-frame video (one frame of reordering, 40 ms at 25 fps) and AC-3
    # that starts 10 ms after the picture, in a transport stream. H.264 is copied with the audio
    # half its lag behind; MPEG-2, which GStreamer shows early by its B-frame runs, is encoded.
    ts_mpeg2_ac3_late)
        src=src.ts video=$(scene_video 320x240 25) audio=$(scene_audio 48000 stereo "atrim=start=0.010")
        enc="-c:v mpeg2video -bf 2 -q:v 4 -c:a ac3 -b:a 192k" copied_in= ;;
    ts_h264_ac3_late)
        src=src.ts video=$(scene_video 320x240 25) audio=$(scene_audio 48000 stereo "atrim=start=0.010")
        enc="$h264 -bf 1 -c:a ac3 -b:a 192k" copied_in="GAVI AVI" ;;
    mkv_late_audio)  # the audio track starts 0.5 s after the video
        src=src.mkv video=$(scene_video 320x240 25) audio=$(scene_audio 48000 stereo "atrim=start=0.5")
        enc="$h264 -c:a libmp3lame -b:a 128k" ;;
    mp4_h264_ac3_transcode)  # codecs every container takes, re-encoded all the same
        src=src.mp4 video=$(scene_video 320x240 25) audio=$(scene_audio 48000 stereo)
        enc="$h264 -c:a ac3 -b:a 192k" mux=(--transcode) ;;
    # Sources a DivX player cannot take as they are ("DIVX" rows only).
    mp4_phone_portrait60)  # a phone held upright: 60 fps stored sideways, turned on playback
        src=src.mp4 video=$(scene_video 640x360 60) audio=$(scene_audio 48000 stereo)
        enc="$h264 -c:a aac -b:a 128k" post="turn_mp4_video src.mp4"
        divx_rate=30/1 divx_size=272x480
        divx_notes=("60 fps written at 30 fps" "360x640 scaled to 272x480") ;;
    mts_camera720p50)  # a camera's 720p50 clip: H.264 and AC-3 in an MPEG transport stream
        src=src.mts video=$(scene_video 1280x720 50) audio=$(scene_audio 48000 stereo)
        enc="$h264 -c:a ac3 -b:a 192k"
        divx_rate=25/1 divx_size=720x400
        divx_notes=("50 fps written at 25 fps" "1280x720 scaled to 720x400") ;;
    mkv_film1080_pcm96)  # a 29.97 fps 1080p film with 96 kHz 24-bit PCM
        src=src.mkv video=$(scene_video 1920x1080 30000/1001) audio=$(scene_audio 96000 stereo)
        enc="$h264 -c:a pcm_s24le"
        divx_rate=30000/1001 divx_size=720x400
        divx_notes=("1920x1080 scaled to 720x400" "resampled from 96000 Hz to 48000 Hz"
            "24-bit PCM written as 16-bit") ;;
    # Variable-rate H.264 with B-frames (two frames of reordering, 33 ms at 60 fps).
    mkv_vfr_jitter_bframes)  # a screen recording: 60 fps, each picture up to 1 ms late
        src=src.mkv video=$(scene_video 320x240 60 "setpts='(T+random(0)*0.001)/TB'")
        audio=$(scene_audio 48000 stereo)
        enc="-fps_mode:v passthrough -enc_time_base:v 1/1000 $h264 -c:a aac -b:a 128k" cfr=0
        divx_rate=30/1 divx_notes=("60 fps written at 30 fps") copied_in="GAVI AVI" ;;
    mkv_mpeg4_peaks)  # MPEG-4 at 3.3 Mbit/s on average whose key pictures of a still, grainy
        # shot (479 KB) overrun a player's buffer
        src=src.mkv audio=$(scene_audio 48000 stereo)
        video=$(scene_video 720x576 25 "" "color=c=0x404040:size=720x576:rate=25:duration=$SCENE_SECONDS,noise=alls=80")
        enc="-c:v mpeg4 -q:v 3 -g 50 -bf 0 -c:a libmp3lame -b:a 128k"
        divx_notes=("the MPEG-4 video's peaks overrun the 384 KiB buffer at 4854 kbit/s") ;;
    mkv_xvid_gmc_qpel)  # an XviD encode of the 2000s: global motion compensation, quarter-pixel motion
        src=src.mkv video=$(scene_video 320x240 25) audio=$(scene_audio 44100 stereo)
        enc="-c:v libxvid -gmc 1 -flags +qpel -b:v 800k -c:a libmp3lame -b:a 128k"
        divx_notes=("the MPEG-4 video uses global motion compensation, which DivX players do not decode: encoded") ;;
    mp4_vfr_drops_bframes)  # a phone that drops a picture now and then: 60 fps, one in 7 missing
        src=src.mp4 video=$(scene_video 320x240 60 "select='not(eq(mod(n\,7)\,3))'")
        audio=$(scene_audio 48000 stereo)
        enc="-fps_mode:v passthrough $h264 -c:a aac -b:a 128k" cfr=0
        divx_rate=30/1 divx_notes=("60 fps written at 30 fps") copied_in= ;;
    mkv_three_audio | mkv_three_audio_transcode)
        # A film in three languages, each beeping at its own pitch: MP3 mono at 22.05 kHz, AC-3
        # 5.1 (the default track, so the AVI's first) and AAC; copied where the container takes
        # the codec, or all encoded.
        src=src.mkv video=$(scene_video 320x240 25)
        audio=$(scene_audio 22050 mono "" 440)
        more_audio=("$(scene_audio 48000 5.1 "" 1000)" "$(scene_audio 44100 stereo "" 2500)")
        enc="$h264 -bf 0 -c:a:0 libmp3lame -b:a:0 64k -c:a:1 ac3 -b:a:1 384k -c:a:2 aac -b:a:2 128k"
        enc+=" -metadata:s:a:0 language=deu -metadata:s:a:1 language=eng -metadata:s:a:2 language=fra"
        enc+=" -disposition:a:0 0 -disposition:a:1 default -disposition:a:2 0"
        pitches=(1000 440 2500) languages=(English German French)
        [ "$1" = mkv_three_audio ] || mux=(--transcode) ;;
    *)
        fail "unknown input $1" ;;
    esac
}

# The input NAME's made source file: input_spec NAME, then src its path under TRANSCODE_SOURCES.
made_source() {
    input_spec "$1"
    src=${TRANSCODE_SOURCES:?TRANSCODE_SOURCES names the directory of the sources}/$1/$src
    [ -r "$src" ] || fail "no source $src (transcode_source.sh makes it)"
}

# Makes the input NAME's source file in the current directory (never an AVI).
make_source() {
    input_spec "$1"
    local graph="${video}[out0];${audio}[out1]" i=2 a maps=()
    for a in "${more_audio[@]}"; do
        graph+=";${a}[out$i]"
        i=$((i + 1))
    done
    [ ${#more_audio[@]} -eq 0 ] || maps=(-map 0)  # every track, not ffmpeg's pick of one
    # shellcheck disable=SC2086  # enc holds words
    ffmpeg -nostdin -v error -y -f lavfi -i "$graph" "${maps[@]}" $enc "$src" ||
        fail "ffmpeg could not make $src for $1"
    $post
}

# What lies outside the DivX Home Theater profile in an AVI, one line each: video MPEG-4 Part 2
# at most 720x480 up to 30 fps or 720x576 up to 25 fps; audio at 48 kHz or less, MP3 of at
# most two channels, AC-3 of at most 5.1, PCM of 16 bits and two channels at most.
divx_profile_problems() {
    local file=$1 codec w h rate acodec arate ach abits
    IFS=, read -r codec w h rate <<<"$(ffprobe -v error -select_streams v:0 \
        -show_entries stream=codec_name,width,height,avg_frame_rate -of csv=p=0 "$file")"
    [ "$codec" = mpeg4 ] || echo "video $codec, not MPEG-4 Part 2"
    # Coding tools such players do not decode, as libavcodec's decoder reports each picture:
    # quarter-pixel motion ("qpel"), sprite warping points of global motion compensation ("w:").
    [ "$codec" != mpeg4 ] || ffmpeg -nostdin -hide_banner -debug pict -i "$file" -map 0:v:0 \
        -f null - 2>&1 | awk '/\] qp:[0-9]+ fc:/ {
            if ($0 ~ / qpel /) q++
            if (match($0, / w:[0-9]+/) && substr($0, RSTART + 3, RLENGTH - 3) + 0 > 0) g++ }
        END { if (q) printf "%d pictures with quarter-pixel motion\n", q
              if (g) printf "%d pictures with global motion compensation\n", g }'
    # The peaks: a player's 384 KiB buffer, filled at 4854 kbit/s from full, holds each picture
    # whole when its turn comes.
    ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$file" |
        awk -v r="$rate" 'BEGIN { split(r, q, "/"); fill = 4854000 * q[2] / q[1]; b = 3145728; held = b }
            { bits = 8 * $1; if (bits > held) over++; held += fill - bits
              if (held > b) held = b; if (held < 0) held = 0 }
            END { if (over) printf "%d pictures overrun the 384 KiB buffer at 4854 kbit/s\n", over }'
    awk -v w="$w" -v h="$h" -v r="$rate" 'BEGIN {
        split(r, q, "/"); fps = q[1] / q[2]; lines = fps <= 25 ? 576 : 480
        if (fps > 30) printf "%s fps, above 30 fps\n", r
        if (w > 720 || h > lines) printf "%dx%d at %s fps, above %dx%d\n", w, h, r, 720, lines }'
    # Every audio stream: a player may be switched to any of them.
    while IFS=, read -r acodec arate ach abits; do
        [ "${arate:-0}" -le 48000 ] || echo "audio at $arate Hz, above 48 kHz"
        case $acodec in
        mp3) [ "$ach" -le 2 ] || echo "MP3 of $ach channels" ;;
        ac3) [ "$ach" -le 6 ] || echo "AC-3 of $ach channels" ;;
        pcm_s16le | pcm_u8) [ "$ach" -le 2 ] || echo "PCM of $ach channels" ;;
        adpcm_ima_wav) ;;
        *) echo "audio $acodec ($abits bits), not MP3, AC-3, 8- or 16-bit PCM or IMA ADPCM" ;;
        esac
    done < <(ffprobe -v error -select_streams a \
        -show_entries stream=codec_name,sample_rate,channels,bits_per_sample -of csv=p=0 "$file")
}

# SSIM of the video of FILE against that of SOURCE scaled to WxH (bicubic, as vore-mux scales),
# picture for picture: both are numbered afresh, as a source's times rounded to milliseconds
# (Matroska's) would pair a picture with the one before it.
ssim_to_source() { # FILE SOURCE WxH
    ffmpeg -nostdin -hide_banner -i "$1" -i "$2" -lavfi \
        "[1:v]scale=${3/x/:}:flags=bicubic,format=yuv420p,settb=AVTB,setpts=N*1000[r];[0:v]format=yuv420p,settb=AVTB,setpts=N*1000[d];[d][r]ssim" \
        -f null - 2>&1 | sed -n 's/.*SSIM .* All:\([0-9.]*\).*/\1/p' | tail -1
}

# One encoder for the whole of SOURCE as vore-mux's "DIVX" encodes its pieces: libavcodec's
# mpeg4 at WxH, FPS (NUM/DEN), KBIT kbit/s, the DivX peak and 384 KiB buffer, 4MV, AC
# prediction, mbd=rd, trellis, one slice a picture, a key picture every KEYS pictures; video
# only, into Matroska OUT.
divx_whole_encode() { # SOURCE OUT WxH FPS KBIT KEYS
    ffmpeg -nostdin -v error -y -i "$1" -map 0:v:0 -vf "scale=${3/x/:}:flags=bicubic,fps=$4" \
        -pix_fmt yuv420p -c:v mpeg4 -threads 1 -bf 0 -g "$6" -b:v "${5}k" -flags +mv4+aic \
        -mbd rd -trellis 1 -maxrate 4854k -bufsize 3145728 -tag:v XVID -f matroska "$2"
}

# Two frame rates (NUM/DEN) alike within a millionth: the AVI header holds frames per 10^6 s
# (29970029/1000000 for 30000/1001).
same_rate() {
    awk -v a="$1" -v b="$2" 'BEGIN {split(a, p, "/"); split(b, q, "/"); x = p[1] / p[2]; y = q[1] / q[2]
        d = x - y; if (d < 0) d = -d; exit !(d <= y * 1e-6)}'
}

# One word of the oracle's line: oracle_field LINE KEY.
oracle_field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

# The pitch of the input's (pitches) within 5 % of HZ, or "none".
nearest_pitch() {
    local p
    for p in "${pitches[@]}"; do
        if awk -v a="$1" -v b="$p" 'BEGIN {d = a - b; if (d < 0) d = -d; exit !(d <= 0.05 * b)}'; then
            echo "$p"
            return
        fi
    done
    echo none
}

# The largest |offset| of the oracle's offsets_ms list, and a check that it holds exactly one
# offset per scene event.
max_offset_ms() {
    awk -v list="$1" -v want="$(wc -w <<<"$SCENE_EVENTS")" 'BEGIN {
        n = split(list, o, ","); if (n != want) { print "none"; exit }
        m = 0; for (i = 1; i <= n; i++) { d = o[i] < 0 ? -o[i] : o[i]; if (d > m) m = d }
        print m }'
}

# GStreamer's playback timing of an AVI, kept for the oracle: the decoded pictures (as JPEG) and
# the samples of audio stream TRACK (from 0, default 0) with the time stamps GStreamer's AVI
# demuxer and decoders give them, in Matroska. It takes well under a second for a row's file; a
# pipeline that stalls is stopped after 30 s.
gst_retime() {
    local in=$1 out=$2 track=${3:-0}
    # Unbounded queues: streams whose stamps run apart (a wrong audio header) must still come
    # through, to be measured, instead of stalling the muxer.
    local q=(queue max-size-time=0 max-size-buffers=0 max-size-bytes=0)
    timeout 30 gst-launch-1.0 -q filesrc "location=$in" ! avidemux name=d matroskamux name=m ! \
        filesink "location=$out" d.video_0 ! "${q[@]}" ! decodebin ! videoconvert ! jpegenc ! m. \
        "d.audio_$track" ! "${q[@]}" ! decodebin ! audioconvert ! audio/x-raw,format=S16LE ! m. 2>&1
}

# What a script found wrong, told as it is found and gathered for its end.
problems=()
problem() {
    echo "PROBLEM: $*" >&2
    problems+=("$*")
}
# The end of a script that gathers problems: each on a FAIL line and exit 1, or the PASS line.
pass_unless_problems() {
    if [ ${#problems[@]} -gt 0 ]; then
        printf 'FAIL: %s\n' "${problems[@]}" >&2
        exit 1
    fi
    echo "PASS: $1"
}
