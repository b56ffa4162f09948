#!/usr/bin/env bash
# The crash table of docs/vore-inspect.md: the reference host (vore-mux) is killed at points of a
# file's life — by SIGKILL after some seconds, or by a file-size limit (ulimit -f: SIGXFSZ at an
# exact byte) — and `vore-inspect --repair` finishes the file. Each row: where the writer died,
# the size it left, what the repair kept, its time with the file's pages evicted from the page
# cache (read back from the disk) and warm, and the strict check of the result. (Byte identity
# with the file the writer would have closed is what the crash tests check: two vore-mux runs
# differ in their payloads, so they cannot show it here.)
#   - a 2.3 GB MJPEG + PCM file of three RIFF segments ("AVI "), copied from a looped source;
#   - a GAVI file of H.264 (libx264) + AC-3 transcoded from a test pattern, whose key flags the
#     repair reads from the payloads.
# usage: crash_table.sh [BUILD_DIR] [SCRATCH_DIR]   (default build, then TMPDIR or /tmp: a disk)
set -euo pipefail
build=${1:-build}
scratch=${2:-${TMPDIR:-/tmp}}
mux=$build/bin/vore-mux
inspect=$build/bin/vore-inspect
[ -x "$mux" ] && [ -x "$inspect" ] || { echo "build first: $mux, $inspect" >&2; exit 2; }
for t in ffmpeg python3; do command -v $t >/dev/null || { echo "needs $t" >&2; exit 2; }; done
work=$(mktemp -d "$scratch/crash_table.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Writes the file's dirty pages and drops its cached ones (only this file's).
evict() {
    python3 - "$1" <<'EOF'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.close(fd)
EOF
}
# Offset of the n-th RIFF chunk (from 0), by their sizes.
riff_at() {
    python3 - "$1" "$2" <<'EOF'
import struct, sys
pos, n = 0, int(sys.argv[2])
with open(sys.argv[1], 'rb') as f:
    for _ in range(n):
        f.seek(pos + 4)
        pos += 8 + struct.unpack('<I', f.read(4))[0]
print(pos)
EOF
}
idx1_at() { python3 -c "
import sys
data = open(sys.argv[1], 'rb').read()
print(data.rfind(b'idx1'))" "$1"; }
now() { date +%s.%N; }
# The key flags of the video idx1 entries of a repaired file against the complete file's first.
keys_match() {
    python3 - "$1" "$2" <<'EOF'
import struct, sys
def video_flags(path):
    with open(path, 'rb') as f:
        data = f.read()
    at = data.rfind(b'idx1')
    n = struct.unpack('<I', data[at + 4:at + 8])[0] // 16
    flags = []
    for i in range(n):
        ckid, fl = struct.unpack('<4sI', data[at + 8 + 16 * i:at + 16 + 16 * i])
        if ckid == b'00dc':
            flags.append(fl & 0x10 != 0)
    return flags
got, want = video_flags(sys.argv[1]), video_flags(sys.argv[2])
same = got == want[:len(got)]
print('%d of %d video key flags %s' % (sum(got), len(got),
      'as the host set them' if same else 'DIFFERENT from the host\'s'))
EOF
}

row() {  # row WHERE FILE
    local where=$1 file=$2 size out t0 t1 cold warm check
    size=$(stat -c %s "$file")
    cp --sparse=never "$file" "$file.warm"
    evict "$file"
    t0=$(now)
    out=$("$inspect" --repair "$file" 2>&1) || true
    t1=$(now)
    cold=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
    evict "$file.warm"  # its pages written back: the repair's own fsync then costs no copy
    cat "$file.warm" >/dev/null
    t0=$(now)
    "$inspect" --repair "$file.warm" >/dev/null 2>&1 || true
    t1=$(now)
    warm=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
    rm -f "$file.warm"
    check=$("$inspect" --check --strict "$file" >/dev/null 2>&1 && echo accepted || echo REFUSED)
    echo "| $where | $size | ${out#*: } | $cold / $warm s | $check |"
}

echo "| Where the writer died | Size left (bytes) | What --repair did | Time, cold / warm | --check --strict |"
echo "|---|---|---|---|---|"

# 2.3 GB, three segments.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=25:duration=1 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 \
    -c:v mjpeg -q:v 1 -c:a pcm_s16le -ac 2 "$work/one.mkv"
bytes=$(stat -c %s "$work/one.mkv")
loops=$(((2300000000 + bytes - 1) / bytes))
big() {  # big OUT [ulimit KiB] [kill after seconds]
    local out=$1 limit=${2:-unlimited} after=${3:-}
    (
        ulimit -f "$limit"
        ffmpeg -nostdin -v error -stream_loop $((loops - 1)) -i "$work/one.mkv" -c copy \
            -f matroska pipe:1 2>/dev/null |
            if [ -n "$after" ]; then timeout -s KILL "$after" "$mux" pipe:0 -o "$out"; else
                "$mux" pipe:0 -o "$out"; fi
    ) >/dev/null 2>&1 || true
}
big "$work/complete.avi"
complete=$(stat -c %s "$work/complete.avi")
second=$(riff_at "$work/complete.avi" 1)
third=$(riff_at "$work/complete.avi" 2)
idx1=$(idx1_at "$work/complete.avi")
kib() { echo $(($1 / 1024)); }  # ulimit -f counts 1024-byte blocks: cuts at a multiple of 1 KiB
big "$work/k.avi" unlimited 2
row "MJPEG + PCM, SIGKILL 2 s into the mux (first segment)" "$work/k.avi"
big "$work/k.avi" "$(kib $((second + 24 + 4096)))"
row "MJPEG + PCM, file-size limit 4 KiB into segment 2 (inside its first chunk)" "$work/k.avi"
big "$work/k.avi" "$(kib $((second + 1048576)))"
row "MJPEG + PCM, file-size limit 1 MiB into segment 2" "$work/k.avi"
big "$work/k.avi" "$(kib $(((third + complete) / 2)))"
row "MJPEG + PCM, file-size limit in the third segment" "$work/k.avi"
big "$work/k.avi" "$(kib $((idx1 + 200000)))"
row "MJPEG + PCM, file-size limit inside idx1 (the close)" "$work/k.avi"
row "MJPEG + PCM, complete file" "$work/complete.avi"
rm -f "$work/k.avi" "$work/complete.avi" "$work/one.mkv"

# H.264 + AC-3 in GAVI, transcoded.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=25:duration=60 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 \
    -c:v rawvideo -pix_fmt yuv420p -c:a pcm_s16le -f nut "$work/src.nut"
gavi() {  # gavi OUT [ulimit KiB] [kill after seconds]
    local out=$1 limit=${2:-unlimited} after=${3:-}
    (
        ulimit -f "$limit"
        if [ -n "$after" ]; then timeout -s KILL "$after" "$mux" "$work/src.nut" -o "$out"; else
            "$mux" "$work/src.nut" -o "$out"; fi
    ) >/dev/null 2>&1 || true
}
gavi "$work/g.avi"
gsize=$(stat -c %s "$work/g.avi")
gavi "$work/k.avi" unlimited 3
row "H.264 + AC-3 (GAVI), SIGKILL 3 s into the transcode" "$work/k.avi"
echo "| (its key flags, read from the payloads) | | $(keys_match "$work/k.avi" "$work/g.avi") | | |"
gavi "$work/k.avi" "$(kib $((gsize / 2)))"
row "H.264 + AC-3 (GAVI), file-size limit half-way" "$work/k.avi"
echo "| (its key flags, read from the payloads) | | $(keys_match "$work/k.avi" "$work/g.avi") | | |"
