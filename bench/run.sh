#!/bin/sh
# Builds and runs the transfer benchmark (not part of ctest).
#   bench/run.sh [build-dir] [bench_transfer options...]
# The realistic-timing run of 1 MiB takes about a minute of real time;
# `bench/run.sh build/bench --kib 128` gives the same ratio sooner.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build/bench"}
[ $# -gt 0 ] && shift
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVX_WITH_QT=OFF -DKVX_BENCH=ON >/dev/null
cmake --build "$build" --target bench_transfer
exec "$build/bench/bench_transfer" "$@"
