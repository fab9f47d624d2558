#!/bin/sh
# Builds and runs a benchmark (not part of ctest).
#   bench/run.sh [build-dir] [bench_transfer options...]   the transfer (--transfer-size N: another wTransferSize)
#   bench/run.sh [build-dir] cli [bench_cli options...]    kvx-flash: one device, eight with --all, a read-out,
#                                                          --wait arrival to first request (`cli --only wait`)
#   bench/run.sh [build-dir] plain [bench_plain options...] plain DFU devices: first write, read-back, unchanged,
#                                                          a run-time unit's switch, 256 MiB in bounded memory
# The transfer's runs of 1 MiB take about six minutes of real time (ROM
# loader and datasheet timing, a unit holding other data, a blank one and
# flash that takes one write per word); `bench/run.sh build/bench --kib 256`
# checks the same targets sooner, `--only datasheet` one timing alone.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build/bench"}
[ $# -gt 0 ] && shift
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVX_WITH_QT=OFF -DKVX_BENCH=ON >/dev/null
bench=bench_transfer
if [ "${1:-}" = cli ]; then
  bench=bench_cli
  shift
elif [ "${1:-}" = plain ]; then
  bench=bench_plain
  shift
fi
cmake --build "$build" --target "$bench"
exec "$build/bench/$bench" "$@"
