#!/usr/bin/env bash
# The transcode matrix as a table, from the lines the rows leave in a results directory (by
# default the build's, build/tests/transcode/results): input, container, interface, result,
# beep-minus-flash offsets (by the AVI's chunk times, as GStreamer plays it, by ffmpeg's
# stamping), duration, frames, rate and what failed.
# usage: transcode_summary.sh [RESULTS_DIR]
set -euo pipefail
dir=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build/tests/transcode/results}
[ -d "$dir" ] || {
    echo "transcode_summary: no results in $dir (run ctest -L transcode first)" >&2
    exit 1
}
echo "| input | container | interface | result | offsets ms | GStreamer ms | ffmpeg ms | duration s | frames | rate | problems |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
cat "$dir"/* | sort | while IFS= read -r line; do
    what=${line%% | *}
    why=
    [ "$what" = "$line" ] || why=${line#* | }
    read -r input container ifc status offsets duration frames rate ffoffsets gstoffsets <<<"$what"
    echo "| $input | $container | $ifc | $status | ${offsets#*=} | ${gstoffsets#*=} | ${ffoffsets#*=} | ${duration#*=} | ${frames#*=} | ${rate#*=} | ${why%; } |"
done
