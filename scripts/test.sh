#!/usr/bin/env bash
# Builds everything and runs every test: bash scripts/test.sh [-j N] [CTEST ARGUMENTS]
#   -j N, -jN, --parallel N   N jobs for the build and N tests at a time (default: every core);
#                             without it CMAKE_BUILD_PARALLEL_LEVEL sets the build's and
#                             CTEST_PARALLEL_LEVEL the tests', each defaulting to every core
#   anything else             goes to ctest: -L unit, -R install_tree, -LE 'large|interop', ...
# The builds that tests make themselves (the libc++ and macOS trees) take the build's number too.
# BUILD_DIR overrides build/.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=""
ctest_args=()
while [ $# -gt 0 ]; do
    case $1 in
    -j | --parallel)
        [ $# -ge 2 ] || { echo "test.sh: $1 needs a number" >&2; exit 2; }
        jobs=$2
        shift 2
        ;;
    -j*)
        jobs=${1#-j}
        shift
        ;;
    --parallel=*)
        jobs=${1#--parallel=}
        shift
        ;;
    *)
        ctest_args+=("$1")
        shift
        ;;
    esac
done
# The cores this process may use (nproc follows taskset and cpusets; getconf counts them all).
cores=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
positive() { [[ $1 =~ ^[1-9][0-9]*$ ]]; }
if [ -n "$jobs" ]; then
    positive "$jobs" || { echo "test.sh: -j takes a number of jobs, not \"$jobs\"" >&2; exit 2; }
    build_jobs=$jobs test_jobs=$jobs
else
    build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$cores} test_jobs=${CTEST_PARALLEL_LEVEL:-$cores}
    positive "$build_jobs" || { echo "test.sh: CMAKE_BUILD_PARALLEL_LEVEL=\"$build_jobs\" is not a number" >&2; exit 2; }
    positive "$test_jobs" || { echo "test.sh: CTEST_PARALLEL_LEVEL=\"$test_jobs\" is not a number" >&2; exit 2; }
fi
export CMAKE_BUILD_PARALLEL_LEVEL=$build_jobs

bash scripts/setup.sh test
build=${BUILD_DIR:-build}
echo "== build with $build_jobs jobs, tests $test_jobs at a time"
# The tests and benchmarks on, also in a tree scripts/demo.sh made without them.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMX_VORE_TESTS=ON -DMX_VORE_BENCH=ON
cmake --build "$build" -j "$build_jobs"
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" ${ctest_args[@]+"${ctest_args[@]}"}
