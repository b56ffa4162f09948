#!/usr/bin/env bash
# Sync oracle: finds the flashes (white frames on dark video) and the beeps (a tone in silence)
# of a file and reports when each starts, as a player shows them: a frame at the time stamp its
# container gives it (an AVI: frame k at k / rate), a sample at the time of the first sample
# plus its index / sample rate.
#   usage: sync_oracle.sh FILE
# Prints one line of key=value words:
#   frames=N v_first=T v_last=T a_first=T a_end=T flashes=T,T.. beeps=T,T.. offsets_ms=D,D..
# offsets_ms pairs the i-th beep with the i-th flash: beep minus flash, positive when the sound
# comes late. Times in seconds. Exits 1 with a message when the file has no video or audio.
# The video is decoded with ffmpeg's reader (the movie source of libavfilter); a flash starts at
# the first frame whose mean luma crosses half way from the darkest frame to the brightest. The
# audio is measured in windows of 48 samples (1 ms at 48 kHz); a beep starts at the first window
# whose RMS level is within 15 dB of the loudest, after at least 30 quieter windows.
set -euo pipefail

file=$1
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

rate=$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate \
    -of default=nw=1:nk=1 "$tmp/in" | sed -n 1p)
[ -n "$rate" ] || {
    echo "sync_oracle: $file has no audio stream" >&2
    exit 1
}

graph="movie=in:s=dv+da[v][a];[v]signalstats[out0];"
graph+="[a]asetnsamples=n=48:p=0,astats=metadata=1:reset=1:measure_perchannel=none:measure_overall=RMS_level[out1]"
(cd "$tmp" && ffprobe -v error -f lavfi -i "$graph" \
    -show_entries frame=stream_index,pts_time,nb_samples:frame_tags=lavfi.signalstats.YAVG,lavfi.astats.Overall.RMS_level \
    -of compact) |
    awk -v rate="$rate" '
    function val(key,   i, kv) {
        for (i = 2; i <= NF; i++) {
            split($i, kv, "=")
            if (kv[1] == key) return kv[2]
        }
        return ""
    }
    BEGIN { FS = "|"; nv = 0; na = 0 }
    val("stream_index") == 0 {
        t = val("pts_time")
        if (t == "N/A") next
        vt[nv] = t + 0; vy[nv] = val("tag:lavfi.signalstats.YAVG") + 0; nv++
    }
    val("stream_index") == 1 {
        t = val("pts_time")
        if (t == "N/A") next
        r = val("tag:lavfi.astats.Overall.RMS_level")
        at[na] = t + 0; ar[na] = (r == "-inf" || r == "") ? -200 : r + 0
        an[na] = val("nb_samples") + 0; na++
    }
    END {
        if (nv == 0) { print "sync_oracle: no video frame decoded" > "/dev/stderr"; exit 1 }
        if (na == 0) { print "sync_oracle: no audio decoded" > "/dev/stderr"; exit 1 }
        lo = hi = vy[0]
        for (i = 1; i < nv; i++) { if (vy[i] < lo) lo = vy[i]; if (vy[i] > hi) hi = vy[i] }
        mid = (lo + hi) / 2
        flashes = ""; nf = 0; on = 0; nb = 0
        # A flash is a jump, not a bright scene: it needs a real contrast.
        if (hi - lo >= 40)
            for (i = 0; i < nv; i++) {
                if (!on && vy[i] > mid) { flashes = flashes (nf ? "," : "") sprintf("%.4f", vt[i]); f[nf++] = vt[i]; on = 1 }
                else if (on && vy[i] < mid) on = 0
            }
        top = ar[0]
        for (i = 1; i < na; i++) if (ar[i] > top) top = ar[i]
        beeps = ""; nb = 0; quiet = 30
        if (top > -60)
            for (i = 0; i < na; i++) {
                if (ar[i] >= top - 15) {
                    if (quiet >= 30) { beeps = beeps (nb ? "," : "") sprintf("%.4f", at[i]); b[nb++] = at[i] }
                    quiet = 0
                } else quiet++
            }
        offsets = ""
        for (i = 0; i < nf && i < nb; i++) offsets = offsets (i ? "," : "") sprintf("%.1f", (b[i] - f[i]) * 1000)
        printf "frames=%d v_first=%.4f v_last=%.4f a_first=%.4f a_end=%.4f flashes=%s beeps=%s offsets_ms=%s\n",
            nv, vt[0], vt[nv - 1], at[0], at[na - 1] + an[na - 1] / rate, flashes, beeps, offsets
    }'
