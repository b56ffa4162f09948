#!/usr/bin/env bash
# The Debian package on a clean Debian: a minimal root of this machine's release (debootstrap
# --variant=minbase, made once and kept as a tarball in the build tree, unpacked fresh for each
# run), in which `apt-get install ./mx-vore_*.deb` installs the package and the libraries it
# depends on from the Debian mirror; there vore-mux copies a file into "GAVI" and encodes one
# into "DIVX", vore-inspect --check --strict accepts both, and `man vore-mux` and
# `man vore-inspect` show their pages. Needs root (chroot), debootstrap and the mirror
# (MX_VORE_DEBIAN_MIRROR, default http://deb.debian.org/debian); about a minute the first time,
# half that later.
# usage: debian_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
skip() {
    [ "${CI:-}" = true ] && fail "$* in CI"
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root: chroot needs it"
for tool in debootstrap dpkg-deb dpkg-shlibdeps file ffmpeg; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (bash scripts/setup.sh test installs it)"
done
# shellcheck disable=SC1091
. /etc/os-release
[ "${ID:-}" = debian ] && [ -n "${VERSION_CODENAME:-}" ] || skip "not a Debian release: ${PRETTY_NAME:-unknown}"
mirror=${MX_VORE_DEBIAN_MIRROR:-http://deb.debian.org/debian}

cache=$build/debian-root
base=$cache/$VERSION_CODENAME-minbase.tar
if [ ! -f "$base" ]; then
    mkdir -p "$cache"
    made=$(mktemp -d "$cache/debootstrap.XXXXXX")
    if ! debootstrap --variant=minbase "$VERSION_CODENAME" "$made/root" "$mirror" >"$made/log" 2>&1; then
        tail -3 "$made/log" >&2
        rm -rf "$made"
        skip "debootstrap of $VERSION_CODENAME from $mirror failed (no network?)"
    fi
    tar -C "$made/root" -cf "$base.new" . && mv "$base.new" "$base"
    rm -rf "$made"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/debian_install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
(cd "$build" && cpack -G DEB -B "$tmp/package" >"$tmp/cpack.log" 2>&1) ||
    fail "cpack -G DEB failed: $(tail -3 "$tmp/cpack.log")"
deb=$(ls "$tmp"/package/mx-vore_*.deb)
root=$tmp/root
mkdir "$root"
tar -C "$root" -xf "$base"
cp "$deb" "$root/tmp/"
# A source vore-mux copies into "GAVI" (H.264 + AC-3) and has to encode for "DIVX".
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 \
    -f lavfi -i sine=sample_rate=48000:duration=2 -c:v libx264 -bf 0 -c:a ac3 "$root/tmp/src.mkv"

cat >"$root/tmp/run.sh" <<'EOF'
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C MANWIDTH=80
apt-get update -qq >/tmp/apt.log 2>&1 || { tail -3 /tmp/apt.log; echo "apt-get update failed"; exit 3; }
apt-get install -y -qq --no-install-recommends "/tmp/$(basename /tmp/mx-vore_*.deb)" man-db \
    >>/tmp/apt.log 2>&1 || { tail -5 /tmp/apt.log; echo "apt-get install failed"; exit 1; }
[ "$(command -v vore-mux)" = /usr/bin/vore-mux ] || { echo "vore-mux is not /usr/bin/vore-mux"; exit 1; }
vore-mux /tmp/src.mkv -o /tmp/copy.avi >/dev/null
vore-inspect --check --strict /tmp/copy.avi >/dev/null
vore-mux /tmp/src.mkv -o /tmp/player.divx --container DIVX >/dev/null
vore-inspect --check --strict /tmp/player.divx >/dev/null
vore-inspect /tmp/player.divx | grep "fccHandler 'DX50'" >/dev/null || { echo "player.divx holds no MPEG-4 Part 2"; exit 1; }
for tool in vore-mux vore-inspect; do
    man -P cat "$tool" 2>/dev/null | grep "^ *$tool - " >/dev/null || { echo "man $tool shows no page"; exit 1; }
done
echo "installed, converted, checked, man pages shown"
EOF
status=0
out=$(chroot "$root" /bin/sh /tmp/run.sh 2>&1) || status=$?
[ "$status" -eq 3 ] && skip "the mirror cannot be reached from the root: $out"
[ "$status" -eq 0 ] || fail "in a clean $PRETTY_NAME: $out"
echo "$(basename "$deb") in a clean $PRETTY_NAME: $out"
