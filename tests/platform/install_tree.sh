#!/usr/bin/env bash
# The install tree at work. Installs the build into a fresh prefix and checks:
#   - the tree: bin/vore-mux, bin/vore-inspect, lib/libmx_vore.so, lib/libRZ_Log.so, the tools'
#     man pages and the README with the guides of docs/, nothing else;
#   - the installed man pages are found under the prefix and name their tool;
#   - the installed vore-mux, without --plugin, loads the installed plug-in (../lib beside it),
#     which loads the installed stand-in through its run-path; the file it writes passes the
#     installed vore-inspect --check --strict;
#   - the "plugin" component alone installs lib/libmx_vore.so alone;
#   - cpack -G TGZ packs the same tree.
# usage: install_tree.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source_dir=$2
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
want=$({
    printf '%s\n' bin/vore-inspect bin/vore-mux lib/libRZ_Log.so lib/libmx_vore.so \
        share/doc/mx-vore/README.md share/man/man1/vore-inspect.1.gz share/man/man1/vore-mux.1.gz
    (cd "$source_dir/docs" && ls -- *.md | sed 's|^|share/doc/mx-vore/|')
} | LC_ALL=C sort)
got=$(tree "$prefix" | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "installed tree differs:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
# man reads the pages where a user's MANPATH would point: PREFIX/share/man.
for tool in vore-mux vore-inspect; do
    page=$(gzip -dc "$prefix/share/man/man1/$tool.1.gz")
    grep -q "^\.TH ${tool^^} 1 " <<<"$page" || fail "share/man/man1/$tool.1.gz is not $tool's page"
    if command -v man >/dev/null 2>&1; then
        MANWIDTH=80 man -M "$prefix/share/man" -P cat "$tool" 2>/dev/null | grep "^ *${tool} - " >/dev/null ||
            fail "man -M PREFIX/share/man $tool does not show $tool's page"
    fi
done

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
packed=$(tar -tzf "$tarball" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort)
[ "$packed" = "$want" ] || fail "the tarball's tree differs:"$'\n'"$packed"
echo "install tree, installed tools and tarball: ok"
