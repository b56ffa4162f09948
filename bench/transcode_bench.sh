#!/usr/bin/env bash
# Transcode benchmark: vore-mux side by side with ffmpeg's own command line doing the same encode,
# and a batch of short files against converting them one after another.
#   usage: bash bench/transcode_bench.sh [--seconds N] [--pairs N] [--container DIVX|AVI|GAVI|none]...
#              [--batch-files N] [--batch-seconds N] [--batch-container C] [--dir DIR] [--dry-run]
# Builds vore-mux and the plug-in (RelWithDebInfo, in build-bench unless BUILD_DIR is set) and
# makes the sources once with ffmpeg's encoders: a 1080p30 phone video (HEVC + AAC, testsrc2 with
# grain, N seconds, default 10) and --batch-files short ones (default 8 of 4 s, 0: no batch).
# Each job is a pair of commands, A and B, run A B A B ... (--pairs N, default 3) after one
# warm-up run of A, whose -v plan gives B the same settings (encoder, size, bit rate, key-picture
# interval, audio codec and rate):
#   DIVX  vore-mux --container DIVX           ffmpeg: mpeg4 at the plan's size and rate, the DivX
#                                             peak and buffer, 4MV, AC prediction, mbd=rd,
#                                             trellis, libmp3lame, into Matroska
#   AVI   vore-mux --container AVI --vcodec DIVX (MPEG-4 Part 2: libxvid; "AVI " alone encodes
#                                             H.264, as GAVI does)   ffmpeg: libxvid, the same
#   GAVI  vore-mux --container GAVI           ffmpeg: libx264, the same preset, CRF, cap, no B
#   each at vore-mux --jobs 1 and at its default (rows left out, with a line, where vore-mux has
#   no --jobs), ffmpeg with -threads 0 (every processor it may use);
#   batch vore-mux F1 ... FN -o DIR/ --container C (default DIVX) against N vore-mux runs in a row.
# Prints the commands, then a table: each job's medians of wall time (A, B), the median and range
# of the per-pair ratio A / B, the processors each kept busy ((user + system) / wall), the peak
# resident memory (of the largest process), the output sizes and vore-mux's plug-in time; the
# load average before and after. --dry-run: the commands only. Files go to /dev/shm (else /tmp,
# or --dir DIR). Needs ffmpeg, ffprobe and GNU time (bash scripts/setup.sh).
set -euo pipefail
# The whole script is read before it runs, so that a checkout changing it mid-run cannot.
{
cd "$(dirname "$0")/.."
export LC_ALL=C # a point in the clock's seconds and in awk's numbers

usage() { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
fail() {
    echo "transcode_bench: $*" >&2
    exit 1
}

seconds=10 pairs=3 containers=() batch_files=8 batch_seconds=4 batch_container=DIVX dir= dry=0
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --container) containers+=("$2"); shift 2 ;;
    --batch-files) batch_files=$2; shift 2 ;;
    --batch-seconds) batch_seconds=$2; shift 2 ;;
    --batch-container) batch_container=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --dry-run) dry=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "transcode_bench: unknown option $1 (--help lists them)" >&2; exit 2 ;;
    esac
done
for n in "$seconds" "$pairs" "$batch_files" "$batch_seconds"; do
    [[ $n =~ ^[0-9]+$ ]] || { echo "transcode_bench: $n is not a whole number" >&2; exit 2; }
done
[ "$pairs" -ge 1 ] && [ "$seconds" -ge 1 ] && [ "$batch_seconds" -ge 1 ] ||
    { echo "transcode_bench: --pairs, --seconds and --batch-seconds take 1 or more" >&2; exit 2; }
[ ${#containers[@]} -gt 0 ] || containers=(DIVX AVI GAVI)
for c in "${containers[@]}" "$batch_container"; do
    case $c in DIVX | AVI | GAVI | none) ;; *) echo "transcode_bench: no container $c" >&2; exit 2 ;; esac
done
if [ -z "$dir" ]; then
    dir=/tmp
    [ -d /dev/shm ] && [ -w /dev/shm ] && dir=/dev/shm
fi
for t in ffmpeg ffprobe; do
    command -v "$t" >/dev/null || fail "$t is needed (bash scripts/setup.sh)"
done
gnutime=/usr/bin/time
"$gnutime" -f %M -o /dev/null true 2>/dev/null ||
    fail "GNU time ($gnutime) is needed for the peak memory (bash scripts/setup.sh)"

build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vore-mux mx_vore >/dev/null
vm=$(cd "$build/bin" && pwd)/vore-mux
help=$("$vm" --help)
has_jobs=0 has_batch=0
grep -q -- '--jobs N' <<<"$help" && has_jobs=1
grep -q -- '-o DIR/' <<<"$help" && has_batch=1

# A phone video: HEVC + AAC, 1920x1080, 30 fps; `grain` sets the noise, so that the short files of
# a batch differ.
make_source() { # PATH SECONDS GRAIN
    [ -s "$1" ] && return
    mkdir -p "$(dirname "$1")"
    echo "transcode_bench: making $1 (HEVC + AAC, 1920x1080, 30 fps, $2 s)" >&2
    ffmpeg -nostdin -v error -y \
        -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$2,noise=alls=$3:allf=t" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$2" \
        -c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p -tag:v hvc1 \
        -c:a aac -b:a 160k -ac 2 "$1.part.mp4"
    mv "$1.part.mp4" "$1"
}
sources=$build/bench-sources
src=$sources/phone1080p30_${seconds}s.mp4
[ "${containers[0]}" = none ] || make_source "$src" "$seconds" 8
clips=()
if [ "$batch_files" -gt 0 ] && [ "$has_batch" = 1 ]; then
    for ((k = 1; k <= batch_files; ++k)); do
        clips+=("$sources/batch_${batch_seconds}s/clip$k.mp4")
        make_source "${clips[-1]}" "$batch_seconds" $((2 + 2 * k))
    done
fi

work=$dir/vore_transcode_bench.$$
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

q() {
    local s
    s=$(printf '%q ' "$@")
    printf '%s' "${s% }"
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ffmpeg's command for what vore-mux's plan ($plan: its -v lines) encodes, from SOURCE into OUT
# (Matroska), with a key picture every KEYS frames as in vore-mux's file.
ffmpeg_command() { # CONTAINER SOURCE OUT KEYS
    local video audio encoder size rate crf cap args
    video=$(grep -m1 '^vore-mux: video .*encoded with' <<<"$plan") || fail "no video plan in vore-mux -v"
    audio=$(grep -m1 '^vore-mux: audio .*encoded with' <<<"$plan") || fail "no audio plan in vore-mux -v"
    encoder=$(sed -n 's/.*encoded with \([^ ]*\) at .*/\1/p' <<<"$video")
    size=$(sed -n 's/.*encoded with [^ ]* at \([0-9]*x[0-9]*\),.*/\1/p' <<<"$video")
    args=(ffmpeg -nostdin -v error -y -i "$2" -map 0:v:0 -map 0:a:0 -threads 0
        -vf "scale=${size/x/:}:flags=bicubic" -pix_fmt yuv420p -c:v "$encoder" -bf 0 -g "$4")
    case $encoder in
    mpeg4)
        rate=$(sed -n 's/.*, \([0-9]*\) kbit\/s, .*/\1/p' <<<"$video")
        args+=(-b:v "${rate}k" -flags +mv4+aic -mbd rd -trellis 1)
        # "DIVX": the DivX Home Theater profile's peak rate and 384 KiB buffer (DivxProfile.h).
        [ "$1" = DIVX ] && args+=(-maxrate 4854k -bufsize 3145728)
        ;;
    libxvid)
        rate=$(sed -n 's/.*, \([0-9]*\) kbit\/s, .*/\1/p' <<<"$video")
        # vore-mux gives Xvid a thread for each processor (at most 16); ffmpeg's auto gives it one.
        local n
        n=$(nproc)
        args+=(-b:v "${rate}k" -threads $((n < 16 ? n : 16)))
        ;;
    libx264)
        crf=$(sed -n 's/.*CRF \([0-9]*\),.*/\1/p' <<<"$video")
        cap=$(sed -n 's/.*at most \([0-9]*\) kbit\/s.*/\1/p' <<<"$video")
        [ -n "$crf" ] && [ -n "$cap" ] || fail "no CRF and cap in vore-mux's plan: $video"
        args+=(-preset faster -profile:v high -crf "$crf" -maxrate "${cap}k" -bufsize "$((2 * cap))k"
            -x264-params bframes=0:b-pyramid=none)
        ;;
    *) fail "no ffmpeg command for vore-mux's $encoder encoder" ;;
    esac
    [ -n "$size" ] && [ -n "${rate:-$crf}" ] || fail "cannot read vore-mux's plan: $video"
    case $audio in
    *'"MP3 "'*) args+=(-c:a libmp3lame) ;;
    *'"AC3 "'*) args+=(-c:a ac3) ;;
    *) fail "no ffmpeg audio encoder for vore-mux's plan: $audio" ;;
    esac
    args+=($(sed -n 's/.* \([0-9]*\) Hz \([0-9]*\) ch \([0-9]*\) bit\/s.*/-ar \1 -ac \2 -b:a \3/p' <<<"$audio"))
    args+=(-f matroska "$3")
    q "${args[@]}"
}

# The longest run of FILE's video from a key picture to the next (or to the end): the encoder's
# key-picture interval, where the shorter runs are its scene cuts or pieces cut early.
key_interval() {
    ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 "$1" |
        awk '/K/ && n { if (n > g) g = n; n = 0 } { ++n } END { print (n > g ? n : g) }'
}

# Job rows: name, command A, its outputs, command B, its outputs; B's label.
names=() cmd_a=() out_a=() cmd_b=() out_b=() label_b=()
add_job() { names+=("$1"); cmd_a+=("$2"); out_a+=("$3"); cmd_b+=("$4"); out_b+=("$5"); label_b+=("$6"); }

if [ "${containers[0]}" != none ]; then
    for c in "${containers[@]}"; do
        extra=()
        [ "$c" = AVI ] && extra=(--vcodec DIVX)
        a=$work/$c.avi b=$work/$c.mkv
        plan=$("$vm" "$src" -o "$a" --container "$c" "${extra[@]}" -v 2>&1 >/dev/null) ||
            fail "vore-mux failed on $src into \"$c\": $(tail -n1 <<<"$plan")"
        cmd=$(ffmpeg_command "$c" "$src" "$b" "$(key_interval "$a")")
        rm -f "$a"
        if [ "$has_jobs" = 1 ]; then
            add_job "$c --jobs 1" "$(q "$vm" "$src" -o "$a" --container "$c" "${extra[@]}" --jobs 1)" "$a" "$cmd" "$b" ffmpeg
        fi
        add_job "$c" "$(q "$vm" "$src" -o "$a" --container "$c" "${extra[@]}")" "$a" "$cmd" "$b" ffmpeg
    done
fi
if [ ${#clips[@]} -gt 0 ]; then
    one=$work/one/ all=$work/all/
    files="$(q "$(dirname "${clips[0]}")")/clip{1..${#clips[@]}}.mp4"
    add_job "batch of ${#clips[@]} x ${batch_seconds} s, $batch_container" \
        "$(q "$vm") $files -o $(q "$all" --container "$batch_container")" "$all" \
        "mkdir -p $(q "$one"); for f in $files; do $(q "$vm") \"\$f\" -o $(q "$one")\"\$(basename \"\$f\" .mp4).avi\" --container $batch_container || exit; done" \
        "$one" "one by one"
fi

echo "transcode_bench: $(nproc) processors, $pairs pairs (A B A B ...) after a warm-up, files in $dir"
[ "${containers[0]}" = none ] || echo "  source: $src ($seconds s, 1920x1080 30 fps HEVC + AAC)"
[ "$has_jobs" = 1 ] || echo "  vore-mux has no --jobs: the --jobs 1 rows are left out"
[ "$batch_files" -eq 0 ] || [ "$has_batch" = 1 ] || echo "  vore-mux takes no batches: the batch row is left out"
for i in "${!names[@]}"; do
    echo "  ${names[$i]}"
    echo "    A: ${cmd_a[$i]}"
    echo "    B: ${cmd_b[$i]}"
done
[ "$dry" = 1 ] && exit 0
[ ${#names[@]} -gt 0 ] || fail "no job to run"

# Runs a command once: its wall time, processors kept busy, peak resident memory (MiB), output
# size (bytes, a folder's files added up) and the plug-in seconds vore-mux's summaries report.
run() { # COMMAND OUTPUT
    rm -rf "$2"
    local t0 t1 rc=0
    t0=$EPOCHREALTIME
    "$gnutime" -f '%M %U %S' -o "$work/time" bash -c "$1" >"$work/stdout" 2>"$work/stderr" || rc=$?
    t1=$EPOCHREALTIME
    [ "$rc" = 0 ] || fail "exit $rc from $1: $(tail -n1 "$work/stderr")"
    local size plugin
    size=$(find "$2" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    plugin=$(sed -n 's/.*plug-in \([0-9.]*\) s.*/\1/p' "$work/stdout" | awk '{ s += $1 } END { print NR ? s : "-" }')
    read -r rss user sys <"$work/time"
    awk -v t0="$t0" -v t1="$t1" -v r="$rss" -v u="$user" -v s="$sys" -v b="$size" -v p="$plugin" \
        'BEGIN { w = t1 - t0; printf "%.3f %.1f %.0f %d %s\n", w, (u + s) / w, r / 1024, b, p }'
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
results=()
for i in "${!names[@]}"; do
    echo "transcode_bench: ${names[$i]} ..." >&2
    run "${cmd_a[$i]}" "${out_a[$i]}" >/dev/null # warm-up
    ra=() rb=()
    for ((p = 0; p < pairs; ++p)); do
        ra+=("$(run "${cmd_a[$i]}" "${out_a[$i]}")")
        rb+=("$(run "${cmd_b[$i]}" "${out_b[$i]}")")
    done
    # The batch's outputs beside those of the single runs, file by file.
    same=
    if [ "${label_b[$i]}" = "one by one" ]; then
        same=" (outputs differ from the single runs')"
        diff -rq "${out_a[$i]}" "${out_b[$i]}" >/dev/null && same=" (the same bytes as the single runs)"
    fi
    col() { printf '%s\n' "$@" | awk -v k="$1" 'NR > 1 { print $k }' | median; }
    ratios=$(for ((p = 0; p < pairs; ++p)); do
        awk -v a="${ra[$p]%% *}" -v b="${rb[$p]%% *}" 'BEGIN { print a / b }'
    done)
    rmin=$(sort -g <<<"$ratios" | head -n1) rmax=$(sort -g <<<"$ratios" | tail -n1)
    results+=("$(printf '%-24s %7.2f %7.2f %6.2f %5.2f-%-5.2f %5.1f %5.1f %6s %6s %7.1f %7.1f %8s  B: %s%s' \
        "${names[$i]}" "$(col 1 "${ra[@]}")" "$(col 1 "${rb[@]}")" "$(median <<<"$ratios")" \
        "$rmin" "$rmax" "$(col 2 "${ra[@]}")" "$(col 2 "${rb[@]}")" \
        "$(col 3 "${ra[@]}")" "$(col 3 "${rb[@]}")" \
        "$(awk -v b="${ra[0]}" 'BEGIN { split(b, f, " "); print f[4] / 1e6 }')" \
        "$(awk -v b="${rb[0]}" 'BEGIN { split(b, f, " "); print f[4] / 1e6 }')" \
        "$(col 5 "${ra[@]}")" "${label_b[$i]}" "$same")")
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "A: vore-mux; B: ffmpeg's CLI doing the same encode, or the batch's files one by one"
printf '%-24s %7s %7s %6s %11s %5s %5s %6s %6s %7s %7s %8s\n' job "A s" "B s" "A/B" "A/B range" \
    "A cpu" "B cpu" "A MiB" "B MiB" "A MB" "B MB" "plug-in"
printf '%s\n' "${results[@]}"
echo "(medians of $pairs pairs; cpu: processors kept busy; MiB: peak resident memory of the largest"
echo " process; MB: output size; plug-in: seconds inside the plug-in's slots, median)"
echo "load average: $load_before before, $load_after after, on $(nproc) processors"
exit
}
