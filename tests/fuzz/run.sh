#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time, each on its
# seed corpus (corpus/<name> for fuzz_<name>), under AddressSanitizer and
# UndefinedBehaviorSanitizer. Fails on any finding; the input that caused it
# is kept in <build-dir>/fuzz-artifacts/.
#
# The targets: fuzz_container (package files), fuzz_layout (memory-layout
# strings) and fuzz_device (a device that answers whatever the input says;
# its seeds are written by <build-dir>/tests/fuzz/make_device_corpus).
#
#   cmake --preset fuzz && cmake --build --preset fuzz
#   tests/fuzz/run.sh build/fuzz 60
set -euo pipefail

if [[ $# -ne 2 || ! $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 <build-dir> <seconds-per-target>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
artifacts="$build/fuzz-artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

shopt -s nullglob
targets=("$build"/tests/fuzz/fuzz_*)
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "no fuzz targets in $build/tests/fuzz (build the fuzz preset first)" >&2
  exit 1
fi

failed=0
for exe in "${targets[@]}"; do
  [[ -x $exe && -f $exe ]] || continue
  name=$(basename "$exe")
  seeds="$here/corpus/${name#fuzz_}"
  # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
  mkdir -p "$work/$name"
  corpora=("$work/$name")
  [[ -d $seeds ]] && corpora+=("$seeds")
  echo "== $name: ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
       -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "${corpora[@]}" \
       > "$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log"
    echo "== $name FAILED; input kept in $artifacts/" >&2
    failed=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$work/$name.log" || true
  fi
done
exit $failed
