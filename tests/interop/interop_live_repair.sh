#!/usr/bin/env bash
# A repair beside a live vore-mux, the race of a converter writing slowly from a pipe: the source
# reaches vore-mux through a FIFO that this script feeds, first half of it and the rest only when
# told, so the writer is alive, its file open and moving, for exactly as long as the script wants.
#  - While vore-mux writes, `vore-inspect --repair` in place and into a copy refuse the file in
#    one line on standard error, exit 2, and write nothing: the finished file is byte for byte
#    the one vore-mux writes when nothing runs beside it, and no copy exists.
#  - A vore-mux killed with SIGKILL mid-write holds nothing: its file is repaired at once and
#    passes --check --strict.
# No sleep decides anything: the script waits for the writer's lock to show (--check says "being
# written"), with a deadline of a minute that only a broken build reaches.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interop_lib.sh"
need_tools ffmpeg cmp head tail mkfifo
need_built_tools

work=$(mktemp -d "${TMPDIR:-/tmp}/interop.live_repair.XXXXXX")
pid=''
cleanup() {
    exec 3>&-
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# 40 s of H.264 and AC-3 in a transport stream, which vore-mux reads from a pipe and copies; half
# of it is well past the ten seconds vore-mux reads ahead before it writes.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=40 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=40 \
    -c:v libx264 -preset ultrafast -bf 0 -g 50 -c:a ac3 -b:a 192k -f mpegts src.ts ||
    fail "ffmpeg could not make the source"
size=$(wc -c <src.ts)
half=$((size / 2))

# The file vore-mux writes with nothing beside it.
"$VORE_MUX" - -o ref.avi <src.ts >/dev/null 2>ref.err || fail "vore-mux from a pipe: $(cat ref.err)"

# start OUT: vore-mux reading in.fifo into OUT in the background, fed the first half of the
# source; returns once the writer holds OUT.
start() {
    local out=$1
    rm -f in.fifo "$out"
    mkfifo in.fifo
    "$VORE_MUX" - -o "$out" <in.fifo >mux.out 2>mux.err &
    pid=$!
    exec 3>in.fifo
    head -c "$half" src.ts >&3 || fail "vore-mux stopped reading: $(cat mux.err)"
    local deadline=$((SECONDS + 60))
    while [ "$SECONDS" -lt "$deadline" ]; do
        if [ -e "$out" ]; then
            "$VORE_INSPECT" --check "$out" >probe.txt 2>&1 || true
            grep -q "being written" probe.txt && return 0
        fi
        kill -0 "$pid" 2>/dev/null || fail "vore-mux ended with half its input: $(cat mux.err)"
        sleep 0.01
    done
    fail "vore-mux did not hold $out within a minute"
}

# refused ARGS...: vore-inspect ARGS refuses in one line on standard error, exit 2.
refused() {
    local rc=0
    "$VORE_INSPECT" "$@" >inspect.out 2>inspect.err || rc=$?
    [ "$rc" = 2 ] || fail "vore-inspect $*: exit status $rc, not 2 ($(cat inspect.out inspect.err))"
    [ ! -s inspect.out ] || fail "vore-inspect $*: printed on standard output: $(cat inspect.out)"
    [ "$(wc -l <inspect.err)" = 1 ] || fail "vore-inspect $*: not one line: $(cat inspect.err)"
    grep -q "being written" inspect.err || fail "vore-inspect $*: $(cat inspect.err)"
}

start live.avi
refused --repair live.avi
refused --repair live.avi -o copy.avi
[ ! -e copy.avi ] || fail "a copy of the live file was made"
tail -c +"$((half + 1))" src.ts >&3
exec 3>&-
rc=0
wait "$pid" || rc=$?
pid=''
[ "$rc" = 0 ] || fail "vore-mux failed beside the repairs: $(cat mux.err)"
cmp ref.avi live.avi || fail "the file written beside the repairs differs from the one written alone"
"$VORE_INSPECT" --check --strict live.avi >check.txt || fail "live.avi: $(cat check.txt)"
note "refused while vore-mux wrote; its file is the one written alone ($(wc -c <live.avi) bytes)"

start killed.avi
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=''
exec 3>&-
"$VORE_INSPECT" --repair killed.avi >repair.txt 2>&1 || fail "killed.avi: $(cat repair.txt)"
grep -q "repaired" repair.txt || fail "killed.avi: $(cat repair.txt)"
"$VORE_INSPECT" --check --strict killed.avi >check.txt || fail "killed.avi repaired: $(cat check.txt)"
note "$(cat repair.txt)"
echo "PASS: repair beside a live vore-mux"
