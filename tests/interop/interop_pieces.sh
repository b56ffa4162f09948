#!/usr/bin/env bash
# Video encoded in pieces on the workers: the same bytes whatever the workers.
#   For every encoder the pieces serve ("DIVX" MPEG-4, Xvid, MS MPEG-4 v3, Motion JPEG, MPEG-2),
#   --jobs 1, 2 and 16 write byte-identical files, and a second run with 16 the same again; read
#   from a pipe (one reader decodes, the workers encode) --jobs 1 and 16 agree too.
#   The source has B-frames, a group of pictures long enough to be cut twice and key pictures
#   that start new ones, at 50 fps (brought to 25 in "DIVX"), so pieces start at source key
#   pictures and within one group, and the pictures are placed after reordering and decimation.
#   Each file holds every frame of the source's length (none lost or repeated at a join, as
#   vore-inspect and ffmpeg count them), passes vore-inspect --check, and "DIVX" keeps the
#   player's 384 KiB buffer at 4854 kbit/s over every picture, across the joins; pieces encoded
#   again for the buffer come out the same for any workers too, and so does a long source whose
#   sound reads far faster than its pictures encode. (Their quality: interop_pieces_quality.sh.)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"
. "$here/../transcode/transcode_lib.sh"

need_tools ffmpeg ffprobe
need_built_tools
work=$(mktemp -d "${TMPDIR:-/tmp}/pieces.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# 10 s at 50 fps, key pictures at 0, 5.5 and 7.7 s only: pieces start at 0, at 2.75 s (the first
# group halved), and at the key pictures at 5.5 and 7.7 s.
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=352x288:r=50:d=10,noise=alls=12:allf=t" \
    -f lavfi -i "sine=f=440:d=10" -c:v libx264 -preset ultrafast -bf 3 \
    -x264-params keyint=1000:min-keyint=1000:scenecut=0 -force_key_frames 0,5.5,7.7 \
    -pix_fmt yuv420p -c:a aac -b:a 96k -y src.mkv || fail "ffmpeg could not make the source"
[ "$(ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 src.mkv |
    grep -c K)" = 3 ] || fail "the source has not the three key pictures it was made with"


# container, FourCC (- for the container's own), frames the 10 s hold at the rate written
rows=("DIVX - 250" "AVI Xvid 500" "AVI MP43 500" "AVI MJPG 500" "AVI IMP2 500")
for row in "${rows[@]}"; do
    read -r container fourcc frames <<<"$row"
    codec=()
    [ "$fourcc" = - ] || codec=(--vcodec "$fourcc")
    tag=$container.$fourcc
    for run in j1 j2 j16 j16again pipe1 pipe16; do
        jobs=${run#j}
        jobs=${jobs#pipe}
        jobs=${jobs%again}
        if [ "${run#pipe}" != "$run" ]; then
            "$VORE_MUX" - -o "$tag.$run.avi" --container "$container" "${codec[@]}" \
                --jobs "$jobs" -v <src.mkv >/dev/null 2>"$tag.$run.err" ||
                { problem "$tag --jobs $jobs from a pipe: vore-mux failed: $(tail -1 "$tag.$run.err")"; continue; }
        else
            "$VORE_MUX" src.mkv -o "$tag.$run.avi" --container "$container" "${codec[@]}" \
                --jobs "$jobs" -v >/dev/null 2>"$tag.$run.err" ||
                { problem "$tag --jobs $jobs: vore-mux failed: $(tail -1 "$tag.$run.err")"; continue; }
        fi
        grep -q "in pieces of .* on $jobs worker" "$tag.$run.err" ||
            problem "$tag --jobs $jobs: -v does not tell the video encoded in pieces on $jobs workers"
    done
    for run in j2 j16 j16again; do
        cmp -s "$tag.j1.avi" "$tag.$run.avi" ||
            problem "$tag: --jobs ${run#j} differs from --jobs 1: $(cmp "$tag.j1.avi" "$tag.$run.avi" | head -1)"
    done
    cmp -s "$tag.pipe1.avi" "$tag.pipe16.avi" ||
        problem "$tag from a pipe: --jobs 16 differs from --jobs 1"
    for run in j1 pipe1; do
        f=$tag.$run.avi
        [ -s "$f" ] || continue
        "$VORE_INSPECT" --check --strict "$f" >/dev/null 2>&1 || problem "$f: vore-inspect --check fails"
        n=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
            -of default=nw=1:nk=1 "$f")
        [ "$n" = "$frames" ] || problem "$f: ffmpeg decodes $n pictures, the source's 10 s hold $frames"
        # Every source picture kept: with no repeats the decoded pictures all differ.
        d=$(frame_hashes "$f" v | sort -u | wc -l)
        [ "$d" = "$frames" ] || problem "$f: $d different pictures among $frames frames"
        if [ "$container" = DIVX ]; then
            while read -r line; do
                [ -z "$line" ] || problem "$f: $line"
            done < <(divx_profile_problems "$f")
        fi
    done
done

# A piece the one before leaves the player's buffer too low for is encoded again from the level
# it really starts from, which the bytes of the pieces before decide, the same for any workers:
# heavy noise across the join at 4 s, near the peak rate. (Such noise at 720x576 overruns the
# buffer whatever the encode: the rate control cannot go below its coarsest quantiser.)
ffmpeg -nostdin -v error -f lavfi \
    -i "testsrc2=s=720x576:r=25:d=5,noise=alls=90:allf=t:enable='between(t,3.6,4.4)'" \
    -c:v libx264 -preset ultrafast -crf 10 -x264-params keyint=100:min-keyint=100:scenecut=0 \
    -pix_fmt yuv420p -y burst.mkv || fail "ffmpeg could not make the noise burst"
for jobs in 1 16; do
    "$VORE_MUX" burst.mkv -o "burst.$jobs.avi" --container DIVX --vbitrate 4000k --jobs "$jobs" \
        -v >/dev/null 2>"burst.$jobs.err" ||
        problem "the noise burst --jobs $jobs: vore-mux failed: $(tail -1 "burst.$jobs.err")"
    grep -q "pieces\? encoded again from the buffer level" "burst.$jobs.err" ||
        problem "the noise burst --jobs $jobs: -v tells no piece encoded again"
done
cmp -s burst.1.avi burst.16.avi ||
    problem "the noise burst: --jobs 16 differs from --jobs 1 where pieces are encoded again"

# A long source whose copied sound reads far faster than the workers encode: reading stays within
# a minute of the join, so the sound never waits in the interleaver longer than it holds (about
# 100 s of MP3), and the layout of the file does not depend on how fast the workers are.
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=176x144:r=30:d=160" \
    -f lavfi -i "sine=f=440:d=160:sample_rate=48000" -c:v libx264 -preset ultrafast -g 250 \
    -c:a libmp3lame -b:a 64k -y long.mkv || fail "ffmpeg could not make the long source"
for jobs in 2 32; do
    "$VORE_MUX" long.mkv -o "long.$jobs.avi" --container DIVX --jobs "$jobs" >/dev/null 2>&1 ||
        problem "the long source --jobs $jobs: vore-mux failed"
done
cmp -s long.2.avi long.32.avi ||
    problem "the long source: --jobs 32 differs from --jobs 2: $(cmp long.2.avi long.32.avi | head -1)"

# A group of large pictures longer than what may wait for the encoders (0.75 GiB: 250 pictures of
# 1080p): with one worker, which decodes the whole group before any piece encodes, the decoding
# thread encodes the oldest pieces itself, and a piece it finishes so still has a step queued,
# which must find it there (it was freed under the join before: a use after free under ASan).
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=1920x1080:r=30:d=9" -c:v libx264 \
    -preset ultrafast -x264-params keyint=1000:min-keyint=1000:scenecut=0 -pix_fmt yuv420p \
    -y large.mkv || fail "ffmpeg could not make the group of large pictures"
for jobs in 1 4; do
    "$VORE_MUX" large.mkv -o "large.$jobs.avi" --container AVI --vcodec MJPG --jobs "$jobs" \
        >/dev/null 2>"large.$jobs.err" ||
        problem "the group of large pictures --jobs $jobs: vore-mux failed: $(tail -1 "large.$jobs.err")"
done
cmp -s large.1.avi large.4.avi ||
    problem "the group of large pictures: --jobs 4 differs from --jobs 1"

pass_unless_problems "every encoder in pieces writes the same file for 1, 2 and 16 workers"
