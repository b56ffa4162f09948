# Shared helpers of the interop checks: tool lookup, failure reporting and the reader checks.
# Sourced by the row scripts; VORE_MUX and VORE_INSPECT name the built tools.

SKIP=77  # CTest's skip code for these tests

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

note() { echo "-- $*"; }

# Outside CI a missing reader skips the test; with CI=true it fails it.
need_tools() {
    local t missing=()
    for t in "$@"; do command -v "$t" >/dev/null 2>&1 || missing+=("$t"); done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "${CI:-}" = true ]; then fail "missing tools in CI: ${missing[*]}"; fi
    echo "SKIP: missing tools: ${missing[*]} (bash scripts/setup.sh installs them)"
    exit $SKIP
}

need_built_tools() {
    [ -x "${VORE_MUX:-}" ] || fail "vore-mux is not built (VORE_MUX=${VORE_MUX:-unset})"
    [ -x "${VORE_INSPECT:-}" ] || fail "vore-inspect is not built (VORE_INSPECT=${VORE_INSPECT:-unset})"
}

# Runs a command that must exit 0 and print nothing on standard error.
quiet_ok() {
    local what=$1
    shift
    local err
    err=$("$@" 2>&1 >/dev/null) || fail "$what: exit status $? ($err)"
    [ -z "$err" ] || fail "$what printed: $err"
}

# Decoded-frame hashes of one stream type (v or a) in order, without timestamps.
frame_hashes() {
    local file=$1 type=$2
    shift 2
    ffmpeg -nostdin -v error "$@" -i "$file" -map "0:$type" -f framemd5 - |
        awk -F', *' '!/^#/ {print $NF}'
}

# One hash of all decoded audio samples: chunking may differ between containers, the samples
# may not.
sample_hash() {
    ffmpeg -nostdin -v error "$@" -map 0:a -c:a pcm_s32le -f md5 - 2>&1
}

# ffprobe's value of one entry of the first stream of a type.
probe_stream() {
    local file=$1 type=$2 entry=$3
    ffprobe -v error -select_streams "$type:0" -show_entries "stream=$entry" \
        -of default=nw=1:nk=1 "$file" | sed -n 1p
}

probe_count() {
    local file=$1 type=$2
    ffprobe -v error -count_packets -select_streams "$type:0" \
        -show_entries stream=nb_read_packets -of default=nw=1:nk=1 "$file" | sed -n 1p
}

# Seconds from gst-discoverer-1.0's "Duration: H:MM:SS.nnnnnnnnn".
gst_duration() {
    gst-discoverer-1.0 "$1" 2>&1 | awk '/Duration:/ && !done {split($2, t, ":"); print t[1] * 3600 + t[2] * 60 + t[3]; done = 1}'
}

# |a - b| <= tolerance, all in seconds.
near() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN {d = a - b; if (d < 0) d = -d; exit !(d <= t)}'; }

# Decodes one pad of the AVI demuxer (audio_0, video_0) with decodebin.
gst_decode_pad() {
    local out
    out=$(timeout 120 gst-launch-1.0 -q filesrc "location=$1" ! avidemux name=d "d.$2" ! queue ! decodebin ! fakesink sync=false 2>&1) ||
        fail "gst-launch ($2): exit status $? ($out)"
    if grep -qE 'ERROR|WARNING|CRITICAL' <<<"$out"; then fail "gst-launch ($2): $out"; fi
}

# Decodes every stream of the file with GStreamer's decodebin into fake sinks.
gst_decode() {
    local file=$1 streams=$2 limit=${3:-120} i out
    local pipeline=(filesrc "location=$file" ! decodebin name=d)
    for ((i = 0; i < streams; i++)); do pipeline+=(d. ! queue ! fakesink sync=false); done
    out=$(timeout "$limit" gst-launch-1.0 -q "${pipeline[@]}" 2>&1) || fail "gst-launch: exit status $? ($out)"
    if grep -qE 'ERROR|WARNING|CRITICAL' <<<"$out"; then fail "gst-launch: $out"; fi
}

# Number of top-level RIFF chunks of a file, walked by their sizes.
riff_segments() {
    local f=$1 off=0 n=0 total id size
    total=$(stat -c %s "$f")
    while [ $((off + 8)) -le "$total" ]; do
        id=$(od -An -c -j "$off" -N 4 "$f" | tr -d ' ')
        size=$(od -An -tu4 -j $((off + 4)) -N 4 "$f" | tr -d ' ')
        [ "$id" = RIFF ] && n=$((n + 1))
        off=$((off + 8 + size + (size & 1)))
    done
    echo "$n"
}

# Turns the video of an MP4 made by ffmpeg by 90 degrees clockwise on playback, as a phone stores
# portrait video: the first track header's matrix (ISO/IEC 14496-12 tkhd, version 0: 40 bytes
# after the box type; the video track comes first) set to {0, 1, 0; -1, 0, 0; 0, 0, 1} in 16.16
# and 2.30.
turn_mp4_video() {
    local file=$1 tkhd rotation
    tkhd=$(grep -obUa tkhd "$file" | head -1 | cut -d: -f1)
    [ -n "$tkhd" ] || fail "no tkhd box in $file"
    printf '\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00' |
        dd of="$file" bs=1 seek=$((tkhd + 44)) conv=notrunc status=none
    rotation=$(ffprobe -v error -select_streams v:0 -show_entries stream_side_data=rotation -of csv=p=0 "$file")
    [ "$rotation" = -90 ] || fail "the display matrix of $file reads as a rotation of '$rotation', not -90"
}
