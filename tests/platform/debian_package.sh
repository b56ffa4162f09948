#!/usr/bin/env bash
# The Debian package at work. Builds it with cpack -G DEB from the build tree and checks:
#   - its name, version and architecture, and the file name apt-get is given (mx-vore_*.deb);
#   - its files: the plug-in and the stand-in in /usr/lib, the tools in /usr/bin, their man
#     pages, the README and the guides, nothing else; the binaries stripped;
#   - its Depends: the package of every library the binaries link, as this system has it (what
#     dpkg-shlibdeps derives), and nothing for the stand-in, which the package holds itself;
#   - unpacked into a root of its own, its vore-mux loads the packaged plug-in and stand-in (not
#     the build tree's) and converts a file that its vore-inspect --check --strict accepts.
# Installing it on a clean Debian is tests/platform/debian_install.sh.
# usage: debian_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$2
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
skip() {
    [ "${CI:-}" = true ] && fail "$* in CI"
    echo "SKIP: $* (bash scripts/setup.sh test installs it)"
    exit 77
}
# file: CPack finds the binaries for dpkg-shlibdeps with it.
for tool in dpkg-deb dpkg-shlibdeps file ffmpeg readelf; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/debian_package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

(cd "$build" && cpack -G DEB -B "$tmp/package" >"$tmp/cpack.log" 2>&1) ||
    fail "cpack -G DEB failed: $(tail -3 "$tmp/cpack.log")"
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^project(mx_vore VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
deb=$tmp/package/mx-vore_${version}_$arch.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$tmp/package")"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = mx-vore ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"

want=$({
    printf '%s\n' usr/bin/vore-inspect usr/bin/vore-mux usr/lib/libRZ_Log.so usr/lib/libmx_vore.so \
        usr/share/doc/mx-vore/README.md usr/share/man/man1/vore-inspect.1.gz \
        usr/share/man/man1/vore-mux.1.gz
    (cd "$source_dir/docs" && ls -- *.md | sed 's|^|usr/share/doc/mx-vore/|')
} | LC_ALL=C sort)
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "the package's files differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/vore-mux usr/bin/vore-inspect usr/lib/libmx_vore.so usr/lib/libRZ_Log.so; do
    if readelf -S "$root/$f" | grep '\.debug_info' >/dev/null; then fail "$f is not stripped"; fi
done
# The plug-in's interface survives the stripping: the dynamic symbols are kept.
readelf --dyn-syms "$root/usr/lib/libmx_vore.so" | grep ' GetFileFormats$' >/dev/null ||
    fail "the packaged plug-in lost its exports"

# Every library the binaries link, but the package's own, is some package's: that package is a
# dependency.
depends=$(field Depends)
[ -n "$depends" ] || fail "the package declares no dependencies"
# The package names of "a (>= 1), b | c (>= 2)", one a line.
depended=$(sed -e 's/ *([^)]*)//g' -e 's/ *[,|] */\n/g' <<<"$depends")
needed=$(for f in usr/bin/vore-mux usr/bin/vore-inspect usr/lib/libmx_vore.so usr/lib/libRZ_Log.so; do
    readelf -d "$root/$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
done | LC_ALL=C sort -u)
for lib in $needed; do
    case $lib in libmx_vore.so | libRZ_Log.so) continue ;; esac
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && !found { print $NF; found = 1 }')
    [ -n "$path" ] || fail "$lib, which the binaries link, is not on this system"
    # dpkg knows a file by the path its package put it at: /lib/... or the resolved /usr/lib/...
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path")
    owner=${owner%%:*}
    grep -qxF -- "$owner" <<<"$depended" ||
        fail "Depends lacks $owner, whose $lib the binaries link: $depends"
done
if grep -q -i rz_log <<<"$depends"; then fail "Depends names the stand-in the package holds: $depends"; fi

# The unpacked tree works from where it lies: vore-mux finds ../lib/libmx_vore.so beside itself
# and the plug-in its stand-in through $ORIGIN, not the build tree's copies.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x120:rate=10:duration=1 \
    -f lavfi -i sine=sample_rate=44100:duration=1 -c:v libx264 -c:a aac "$tmp/src.mp4"
LD_DEBUG=files LD_DEBUG_OUTPUT="$tmp/loader" "$root/usr/bin/vore-mux" "$tmp/src.mp4" \
    -o "$tmp/out.avi" >/dev/null || fail "the packaged vore-mux failed"
loaded=$(grep -h "file=/" "$tmp"/loader.* | grep -o 'file=[^ ]*\(libmx_vore\|libRZ_Log\)\.so' | sort -u)
[ "$loaded" = "$(printf 'file=%s\n' "$root/usr/bin/../lib/libRZ_Log.so" "$root/usr/bin/../lib/libmx_vore.so")" ] ||
    fail "the packaged vore-mux did not load the packaged plug-in and stand-in:"$'\n'"$loaded"
"$root/usr/bin/vore-inspect" --check --strict "$tmp/out.avi" >/dev/null ||
    fail "the packaged vore-inspect --check --strict refused the file"
echo "$(basename "$deb"): files, dependencies ($depends) and the unpacked tools: ok"
