#!/usr/bin/env bash
# Installs on a Debian machine what a job needs:
#   bash scripts/setup.sh demo   the demo (scripts/demo.sh): the compilers and build tools, ffmpeg
#                                and the media libraries vore-mux is built on
#   bash scripts/setup.sh test   everything (scripts/test.sh, CI): the demo's, and GoogleTest,
#                                the benchmark library, clang with its sanitizer runtimes and
#                                libc++, valgrind, GStreamer and MediaInfo (the readers of the
#                                interop tests), LLVM 19 and npm (the macOS build), groff and
#                                man-db (the man pages), file (cpack -G DEB finds the binaries
#                                with it), debootstrap (the package's install on a clean Debian),
#                                GNU time (the transcode benchmark's peak memory);
#                                the default
# Safe to run again: it installs only what is missing. Needs root (or sudo) when something is.
set -euo pipefail

demo_packages=(
  build-essential cmake ninja-build pkg-config
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
)
test_packages=(
  "${demo_packages[@]}" git
  clang clang-format libclang-rt-14-dev libc++-14-dev libc++abi-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev valgrind
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-libav mediainfo
  lld-19 llvm-19 groff-base man-db debootstrap time file
)

job=${1:-test}
case $job in
demo) packages=("${demo_packages[@]}") ;;
test) packages=("${test_packages[@]}") ;;
*)
  echo "usage: setup.sh [demo|test]" >&2
  exit 2
  ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm brings the macOS cross compiler (scripts/macos-cross.sh); Node.js may come from elsewhere.
[ "$job" = test ] && ! command -v npm >/dev/null && missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then sudo=sudo; else
    echo "setup: missing packages (${missing[*]}) and not root: install them first" >&2
    exit 1
  fi
fi
echo "setup ($job): installing ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
