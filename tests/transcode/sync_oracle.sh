#!/usr/bin/env bash
# Sync oracle: finds the flashes (white frames on dark video) and the beeps (a tone in silence)
# of a file and reports when each starts, as a player shows them.
#   usage: sync_oracle.sh FILE [TRACK]
# TRACK: the audio stream to hear, counted among the audio streams from 0 (default 0).
# Prints one line of key=value words:
#   frames=N v_first=T v_last=T a_first=T a_end=T flashes=T,T.. beeps=T,T.. offsets_ms=D,D..
#   timing=pts|index ffmpeg_offsets_ms=D,D.. ffmpeg_beeps=T,T.. tone_hz=F
# offsets_ms pairs the i-th beep with the i-th flash: beep minus flash, positive when the sound
# comes late. Times in seconds. Exits 1 with a message when the file has no video or audio.
#
# Video timing. A container with presentation time stamps (MP4, Matroska, ...) gives each frame
# its own (timing=pts). An AVI has none (timing=index): its chunks are numbered, chunk k at
# k / rate in decoding order, and a player shows the pictures in display order at those times
# sorted, as an AVI decoder does with B-frames (the i-th picture out of the decoder at the i-th
# smallest chunk time; an empty chunk repeats a picture and keeps its slot free). ffmpeg itself
# stamps a picture with the time of the chunk that made the decoder release it, which shows
# B-frame video late by the decoder's delay, and stamps audio chunks by its reading of the audio
# header: ffmpeg_offsets_ms and ffmpeg_beeps give the figures by its stamps.
# A flash starts at the first frame whose mean luma crosses half way from the darkest frame to
# the brightest.
# Audio timing: in an AVI, which has no time stamps, a sample plays at the time of the first
# sample plus its index / sample rate; elsewhere at the time stamp of its decoded frame plus its
# index in the frame (ffmpeg_offsets_ms always takes that). The audio is measured in windows of
# 48 samples (1 ms at 48 kHz); a beep starts at the first window whose RMS level is within 15 dB
# of the loudest, after at least 30 quieter windows. tone_hz is the pitch of the first beep, from
# its sign changes (all channels mixed) from 20 to 80 ms after its start: each track of a file
# beeps at a pitch of its own, which tells the tracks apart.
set -euo pipefail

file=$1
track=${2:-0}
[ -r "$file" ] || {
    echo "sync_oracle: cannot read $file" >&2
    exit 1
}
# The movie source takes a file name inside a filter graph: it reads the file through a link of
# a plain name, whatever characters the real name has.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sync_oracle.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
case $file in
/*) ln -s "$file" "$tmp/in" ;;
*) ln -s "$PWD/$file" "$tmp/in" ;;
esac

rate=$(ffprobe -v error -select_streams "a:$track" -show_entries stream=sample_rate \
    -of default=nw=1:nk=1 "$tmp/in" | sed -n 1p)
[ -n "$rate" ] || {
    echo "sync_oracle: $file has no audio stream $track" >&2
    exit 1
}
# The video packets' time stamps; in an AVI the chunk times, sorted.
ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,dts_time -of csv=p=0 "$tmp/in" |
    sed -e 's/,*$//' -e '/^$/d' >"$tmp/packets"
timing=pts
format=$(ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 "$tmp/in")
[ "$format" = avi ] && timing=index
cut -d, -f2 "$tmp/packets" | grep -v 'N/A' | sort -g >"$tmp/slots" || true

graph="movie=in:s='dv+a\\:$track'[v][a];[v]signalstats[out0];"
graph+="[a]asettb=expr=1/sr,asetnsamples=n=48:p=0,astats=metadata=1:reset=1:measure_perchannel=none:measure_overall=RMS_level[out1]"
(cd "$tmp" && ffprobe -v error -f lavfi -i "$graph" \
    -show_entries frame=stream_index,pts_time,nb_samples:frame_tags=lavfi.signalstats.YAVG,lavfi.astats.Overall.RMS_level \
    -of compact) >"$tmp/frames"

line=$(awk -v rate="$rate" -v timing="$timing" '
    function val(key,   i, kv) {
        for (i = 2; i <= NF; i++) {
            split($i, kv, "=")
            if (kv[1] == key) return kv[2]
        }
        return ""
    }
    # Flash starts by the frame times t[]; fills f[] and returns the list.
    function flashes(t, f,   i, lo, hi, mid, on, list) {
        nf = 0; list = ""
        lo = hi = vy[0]
        for (i = 1; i < nv; i++) { if (vy[i] < lo) lo = vy[i]; if (vy[i] > hi) hi = vy[i] }
        mid = (lo + hi) / 2
        if (hi - lo < 40) return ""  # a flash is a jump of real contrast, not a bright scene
        on = 0
        for (i = 0; i < nv; i++) {
            if (!on && vy[i] > mid) { list = list (nf ? "," : "") sprintf("%.4f", t[i]); f[nf++] = t[i]; on = 1 }
            else if (on && vy[i] < mid) on = 0
        }
        return list
    }
    # Beep starts by the window times t[]; fills b[] and returns the list.
    function beeps(t, b,   i, top, quiet, list) {
        nb = 0; list = ""
        top = ar[0]
        for (i = 1; i < na; i++) if (ar[i] > top) top = ar[i]
        if (top <= -60) return ""
        quiet = 30
        for (i = 0; i < na; i++) {
            if (ar[i] >= top - 15) {
                if (quiet >= 30) { list = list (nb ? "," : "") sprintf("%.4f", t[i]); b[nb++] = t[i] }
                quiet = 0
            } else quiet++
        }
        return list
    }
    function offsets(f, n, b,   i, list) {
        list = ""
        for (i = 0; i < n && i < nb; i++) list = list (i ? "," : "") sprintf("%.1f", (b[i] - f[i]) * 1000)
        return list
    }
    BEGIN { FS = "|"; nv = 0; na = 0; ns = 0 }
    FILENAME ~ /slots$/ { slot[ns++] = $0 + 0; next }
    val("stream_index") == 0 {
        t = val("pts_time")
        if (t == "N/A") next
        vt[nv] = t + 0; vy[nv] = val("tag:lavfi.signalstats.YAVG") + 0; nv++
    }
    val("stream_index") == 1 {
        t = val("pts_time")
        if (t == "N/A") next
        if (na == 0) { a0 = t + 0; counted = 0 }
        r = val("tag:lavfi.astats.Overall.RMS_level")
        at[na] = t + 0; ac[na] = a0 + counted / rate; ar[na] = (r == "-inf" || r == "") ? -200 : r + 0
        an[na] = val("nb_samples") + 0; counted += an[na]; na++
    }
    END {
        if (nv == 0) { print "sync_oracle: no video frame decoded" > "/dev/stderr"; exit 1 }
        if (na == 0) { print "sync_oracle: no audio decoded" > "/dev/stderr"; exit 1 }
        if (timing == "index") {
            if (ns != nv) {
                printf "sync_oracle: %d pictures decoded from %d video chunks\n", nv, ns > "/dev/stderr"
                exit 1
            }
            for (i = 0; i < nv; i++) pt[i] = slot[i]
        } else
            for (i = 0; i < nv; i++) pt[i] = vt[i]
        shown = flashes(pt, f); nshown = nf
        flashes(vt, g); nff = nf
        if (timing == "index") heard = beeps(ac, b)
        else heard = beeps(at, b)
        mine = offsets(f, nshown, b)
        stamped = beeps(at, c)
        printf "frames=%d v_first=%.4f v_last=%.4f a_first=%.4f a_end=%.4f flashes=%s beeps=%s offsets_ms=%s timing=%s ffmpeg_offsets_ms=%s ffmpeg_beeps=%s\n",
            nv, pt[0], pt[nv - 1], a0, a0 + counted / rate, shown, heard, mine, timing, offsets(g, nff, c), stamped
    }' "$tmp/slots" "$tmp/frames")

# The pitch of the first beep, in the timing the beeps were found by: samples counted from the
# first (index), or the time stamps the file gives the samples (pts).
field() { tr ' ' '\n' <<<"$line" | sed -n "s/^$1=//p"; }
first_beep=$(field beeps | cut -d, -f1)
tone=
if [ -n "$first_beep" ]; then
    start=$(awk -v b="$first_beep" -v a0="$(field a_first)" -v t="$timing" \
        'BEGIN {printf "%.4f", (t == "index" ? b - a0 : b) + 0.02}')
    count=
    [ "$timing" = index ] && count=asetpts=N/SR/TB,
    tone=$(cd "$tmp" && ffmpeg -nostdin -v error -copyts -i in -map "0:a:$track" \
        -af "${count}atrim=start=$start:duration=0.06,aformat=sample_fmts=s16:channel_layouts=mono" \
        -f s16le - | od -An -td2 -v -w2 |
        awk -v r="$rate" '{x = $1 + 0; if (n && (x >= 0) != (p >= 0)) c++; p = x; n++}
            END {if (n > 0) printf "%.0f", c / 2 * r / n}')
fi
echo "$line tone_hz=${tone:-none}"
