#!/usr/bin/env bash
# The install tree at work. Installs the build into a fresh prefix and checks:
#   - the tree: bin/vore-mux, bin/vore-inspect, lib/libmx_vore.so, lib/libRZ_Log.so, nothing else;
#   - the installed vore-mux, without --plugin, loads the installed plug-in (../lib beside it),
#     which loads the installed stand-in through its run-path; the file it writes passes the
#     installed vore-inspect --check --strict;
#   - the "plugin" component alone installs lib/libmx_vore.so alone;
#   - cpack -G TGZ packs the same tree.
# usage: install_tree.sh BUILD_DIR
set -euo pipefail
build=$1
if ! command -v ffmpeg >/dev/null 2>&1; then
    [ "${CI:-}" = true ] && { echo "FAIL: ffmpeg is missing in CI" >&2; exit 1; }
    echo "SKIP: ffmpeg is missing (bash scripts/setup.sh installs it)"
    exit 77
fi
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/install_tree.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
tree() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
want=$(printf '%s\n' bin/vore-inspect bin/vore-mux lib/libRZ_Log.so lib/libmx_vore.so)
got=$(tree "$prefix")
[ "$got" = "$want" ] || fail "installed tree differs:"$'\n'"$got"

ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x120:rate=10:duration=1 \
    -f lavfi -i sine=sample_rate=44100:duration=1 -c:v mpeg4 -c:a libmp3lame "$tmp/src.mkv"
LD_DEBUG=files LD_DEBUG_OUTPUT="$tmp/loader" "$prefix/bin/vore-mux" "$tmp/src.mkv" -o "$tmp/out.avi" \
    >/dev/null || fail "installed vore-mux failed"
loaded=$(grep -h "file=/" "$tmp"/loader.* | grep -o 'file=[^ ]*\(libmx_vore\|libRZ_Log\)\.so' | sort -u)
[ "$loaded" = "$(printf 'file=%s\n' "$prefix/bin/../lib/libRZ_Log.so" "$prefix/bin/../lib/libmx_vore.so")" ] ||
    fail "vore-mux did not load the installed plug-in and stand-in:"$'\n'"$loaded"
"$prefix/bin/vore-inspect" --check --strict "$tmp/out.avi" >/dev/null || fail "vore-inspect --check --strict refused the file"

cmake --install "$build" --prefix "$tmp/plugin-only" --component plugin >/dev/null
[ "$(tree "$tmp/plugin-only")" = lib/libmx_vore.so ] || fail "component plugin: $(tree "$tmp/plugin-only")"

(cd "$build" && cpack -G TGZ -B "$tmp/package" >/dev/null) || fail "cpack failed"
tarball=$(ls "$tmp"/package/*.tar.gz)
packed=$(tar -tzf "$tarball" | grep -v '/$' | sed 's|^[^/]*/||' | sort)
[ "$packed" = "$want" ] || fail "the tarball's tree differs:"$'\n'"$packed"
echo "install tree, installed tools and tarball: ok"
