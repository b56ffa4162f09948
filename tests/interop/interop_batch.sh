#!/usr/bin/env bash
# Batches: several inputs, or the media files of a folder, converted into one output folder.
#   - a folder of three sources, a broken one and a note: the good outputs are the bytes a single
#     conversion writes and pass the check, the broken one's error is in the table, the note
#     left out, exit 1;
#   - one progress line on a terminal (script gives one), none when standard error is a file;
#   - a second run skips what is complete, converts again a damaged or cut-short output, and
#     --overwrite converts everything again;
#   - a folder INPUT: media files only, sub-folders with --recursive (their structure kept), the
#     output folder inside it never read;
#   - two inputs of one name (in any case): the batch refused in one line, nothing written;
#   - SIGINT in a batch: the file being written is finished and valid, no other is begun.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"
need_tools ffmpeg ffprobe timeout
need_built_tools

work=$(mktemp -d "${TMPDIR:-/tmp}/interop.batch.XXXXXX")
feeder=
trap '[ -n "$feeder" ] && kill "$feeder" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"

# Tiny MPEG-4 video (copied) and AAC audio (encoded to MP3) of LEN seconds (default 1) at RATE
# pictures a second (default 10), in the container OUT's extension names.
tiny() {
    local out=$1 len=${2:-1} rate=${3:-10}
    ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=64x48:rate=$rate:duration=$len" \
        -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=$len" \
        -c:v mpeg4 -c:a aac -b:a 32k "$out"
}
checked() {
    "$VORE_INSPECT" --check --strict "$1" >inspect.txt || fail "$1 fails the check: $(cat inspect.txt)"
}
mtime() { stat -c %Y "$1" 2>/dev/null || stat -f %m "$1"; }
old() { touch -t 200001010000 "$@"; }
is_old() { [ "$(mtime "$1")" = "$(mtime stamp)" ]; }
touch -t 200001010000 stamp

mkdir -p src
tiny src/a.mkv
tiny src/b.ts 2
tiny src/c.mp4
printf 'these bytes are no media file\n' >src/broken.mkv
printf 'a note beside the films\n' >src/notes.txt
for f in a.mkv b.ts c.mp4; do "$VORE_MUX" "src/$f" -o "single_${f%.*}.avi" >/dev/null; done

note "a folder of three sources, a broken file and a note"
set +e
"$VORE_MUX" src -o out/ >stdout.txt 2>stderr.txt
rc=$?
set -e
cat stdout.txt stderr.txt
[ "$rc" = 1 ] || fail "exit status $rc with a failed input, not 1"
for n in a b c; do
    cmp -s "out/$n.avi" "single_$n.avi" || fail "out/$n.avi differs from the single conversion"
    checked "out/$n.avi"
done
[ ! -e out/broken.avi ] || fail "out/broken.avi was created for a source that cannot be read"
[ ! -e out/notes.avi ] || fail "the note was taken for a media file"
grep -q "^  src/broken.mkv  *failed: .*src/broken.mkv" stderr.txt ||
    fail "the table has no error line for src/broken.mkv"
grep -Eq "^  src/b.ts  +AVI  +0:02  +[0-9.]+ KiB  +[0-9.]+ s$" stderr.txt ||
    fail "the table has no container, duration, size and time for src/b.ts"
grep -q "4 inputs: 3 converted, 0 complete already, 1 failed" stderr.txt ||
    fail "the table's first line does not count the outcomes"
[ "$(grep -c "^vore-mux: out/.*\.avi (" stdout.txt)" = 3 ] ||
    fail "standard output does not hold one report per written file"

note "one progress line for the batch on a terminal, none elsewhere"
! grep -q $'\r' stderr.txt || fail "a progress line was drawn on standard error that is no terminal"
# The batch on a terminal (util-linux or BSD script): its line counts the files done.
if script --version 2>/dev/null | grep -q util-linux; then
    script -qec "'$VORE_MUX' src/a.mkv src/b.ts -o tty/" /dev/null >typescript.txt
else
    script -q /dev/null "$VORE_MUX" src/a.mkv src/b.ts -o tty/ >typescript.txt
fi
grep -q $'\r1/2 done' typescript.txt && grep -q $'\r2/2 done' typescript.txt ||
    fail "no progress line counting the files on a terminal: $(tr '\r' '\n' <typescript.txt)"
grep -q "2 inputs: 2 converted" typescript.txt || fail "no table on the terminal"

note "a second run: complete outputs skipped; damaged, cut short or --overwrite converted again"
old out/a.avi out/c.avi
"$VORE_MUX" src/a.mkv src/c.mp4 -o out/ >stdout.txt 2>stderr.txt || fail "second run: $(cat stderr.txt)"
is_old out/a.avi && is_old out/c.avi || fail "a complete output was written again"
grep -q "2 inputs: 0 converted, 2 complete already" stderr.txt || fail "$(cat stderr.txt)"
# A damaged file (it fails the check) and a valid file of the first half second (what a Ctrl-C
# leaves) are both converted again.
head -c 20000 single_a.avi >out/a.avi
tiny half.mkv 0.5
"$VORE_MUX" half.mkv -o out/c.avi >/dev/null
checked out/c.avi
old out/a.avi out/c.avi
"$VORE_MUX" src/a.mkv src/c.mp4 -o out/ >stdout.txt 2>stderr.txt || fail "third run: $(cat stderr.txt)"
cmp -s out/a.avi single_a.avi || fail "a damaged output was not converted again"
cmp -s out/c.avi single_c.avi || fail "an output cut short was not converted again"
old out/a.avi out/c.avi
"$VORE_MUX" src/a.mkv src/c.mp4 -o out/ --overwrite >stdout.txt 2>stderr.txt || fail "--overwrite: $(cat stderr.txt)"
! is_old out/a.avi && ! is_old out/c.avi || fail "--overwrite left a complete output as it was"
cmp -s out/a.avi single_a.avi || fail "--overwrite wrote other bytes"

note "a folder INPUT"
mkdir -p lib/Kids/Deeper
cp src/a.mkv lib/film.MKV
cp src/a.mkv lib/.hidden.mkv
cp src/c.mp4 lib/Kids/cartoon.mp4
cp src/c.mp4 lib/Kids/Deeper/more.mp4
printf 'a note\n' >lib/readme.txt
"$VORE_MUX" lib -o flat/ -v >stdout.txt 2>stderr.txt || fail "folder: $(cat stderr.txt)"
[ "$(cd flat && find . -type f | sort)" = "./film.avi" ] ||
    fail "the folder without --recursive wrote: $(cd flat && find . -type f | sort)"
grep -q "lib/readme.txt: not a media file" stderr.txt || fail "-v does not name the file left out"
grep -q "lib/Kids: a folder, left out" stderr.txt || fail "-v does not name the folder left out"
"$VORE_MUX" lib --recursive -o lib/converted/ >stdout.txt 2>stderr.txt || fail "--recursive: $(cat stderr.txt)"
got=$(cd lib/converted && find . -type f | sort | tr '\n' ' ')
[ "$got" = "./Kids/Deeper/more.avi ./Kids/cartoon.avi ./film.avi " ] ||
    fail "--recursive wrote: $got"
cmp -s lib/converted/Kids/Deeper/more.avi single_c.avi || fail "the sub-folder's file differs"
# Again: the output folder inside the folder INPUT is not read as input.
"$VORE_MUX" lib --recursive -o lib/converted/ >stdout.txt 2>stderr.txt || fail "--recursive again: $(cat stderr.txt)"
grep -q "3 inputs: 0 converted, 3 complete already" stderr.txt || fail "$(cat stderr.txt)"
[ ! -e lib/converted/converted ] || fail "the output folder was read as an input"
# A folder with no media file at all: one line, exit 1.
mkdir -p empty && printf 'x\n' >empty/notes.txt
set +e
err=$("$VORE_MUX" empty -o none/ 2>&1 >/dev/null)
rc=$?
set -e
[ "$rc" = 1 ] && [ "$(wc -l <<<"$err")" = 1 ] && [ ! -e none ] ||
    fail "an empty folder: exit status $rc, '$err'"

note "two inputs of one name"
mkdir -p one two
cp src/a.mkv one/film.mkv
cp src/c.mp4 two/FILM.mp4
set +e
"$VORE_MUX" src/a.mkv one/film.mkv two/FILM.mp4 -o same/ >stdout.txt 2>stderr.txt
rc=$?
set -e
[ "$rc" = 2 ] || fail "exit status $rc with two inputs of one name, not 2"
[ ! -e same ] || fail "a batch with two inputs of one name wrote: $(ls same)"
[ "$(wc -l <stderr.txt)" = 1 ] &&
    grep -q "one/film.mkv and two/FILM.mp4 would both be written to same/film.avi" stderr.txt ||
    fail "the refusal is not one line naming both inputs: $(cat stderr.txt)"

note "SIGINT in a batch"
# The first input is a FIFO the test feeds: the run waits on it, so the signal comes while it is
# being written. Forty seconds of tiny video; the first half goes in before the signal (more than
# the pictures the plan reads ahead).
tiny long.ts 40 25
mkfifo feed.ts
exec 3<>feed.ts
head -c $(($(wc -c <long.ts) / 2)) long.ts >&3 &
feeder=$!
# --jobs 1: one file at a time, so the others are still to begin when the signal comes.
"$VORE_MUX" feed.ts src/a.mkv src/c.mp4 -o stopped/ --jobs 1 >stdout.txt 2>stderr.txt 3>&- &
pid=$!
for _ in $(seq 200); do [ -s stopped/feed.avi ] && break; sleep 0.05; done
[ -e stopped/feed.avi ] || fail "the FIFO's output was never created"
kill -INT "$pid"
sleep 0.2
exec 3>&-  # the end of the input, should the run wait on it
kill "$feeder" 2>/dev/null || true  # blocked on a pipe nobody reads
wait "$feeder" 2>/dev/null || true
feeder=
set +e
wait "$pid"
rc=$?
set -e
cat stdout.txt stderr.txt
[ "$rc" = 130 ] || fail "exit status $rc after SIGINT, not 130"
after=$(ls stopped | tr '\n' ' ')
for f in stopped/*.avi; do checked "$f"; done
grep -q "^  feed.ts  .*interrupted" stderr.txt || fail "the table does not show feed.ts interrupted"
for f in src/a.mkv src/c.mp4; do
    grep -q "^  $f  *not started" stderr.txt || fail "$f is not 'not started' in the table"
done
[ "$after" = "feed.avi " ] || fail "files begun after the signal: $after"
vd=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 stopped/feed.avi)
awk -v v="$vd" 'BEGIN {exit !(v > 0 && v < 39)}' || fail "the interrupted output holds $vd s, not a part"

echo "PASS: batches"
