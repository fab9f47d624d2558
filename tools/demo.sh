#!/usr/bin/env bash
# Builds the program (preset "default"), puts lang.ini, lang.en.ini (for
# --lang lang.en.ini) and three demo package files beside it, and starts it
# on a simulated DFU device (--demo), so that
# you see discovery, the loaded package and, with the upgrade button, a whole
# run. The simulated device is the "ostrel" device and works at the speed of
# real flash, so a run takes a few seconds.
#
# Usage: tools/demo.sh [ARGS...]    ARGS go to the program as they are.
# Without a display ($DISPLAY and $WAYLAND_DISPLAY empty) the program runs
# under xvfb-run when there is one, otherwise on Qt's offscreen platform; the
# window is then invisible, but discovery still shows on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

tools/install-deps.sh

build=build/default
[[ -f $build/CMakeCache.txt ]] || cmake --preset default
cmake --build --preset default --target kvx_downloader dfufile

exe=$root/$build/app/kvx_downloader
dfufile=$root/$build/tools/dfufile
appdir=$(dirname "$exe")
work=$root/$build/demo
mkdir -p "$work"

# Data for the device's three memories (alternate settings):
#   0 "ostrel"       flash at 0x08000000, sectors of 16 KiB and up
#   1 "Data Flash"   0x90000000, 4 KiB sectors
#   2 "File System"  0x90100000, 4 KiB sectors
fill() { yes "$1" | head -c "$2" || true; }  # yes ends on SIGPIPE
fill "kvx demo firmware image " 40960 >"$work/firm.bin"
fill "kvx demo data " 16384 >"$work/fdata.bin"
fill "kvx demo file system " 12288 >"$work/file3.bin"

"$dfufile" build -o "$appdir/firm.dfu" --target 0 "ostrel" --element 0x08000000 "$work/firm.bin"
"$dfufile" build -o "$appdir/fdata.dfu" --target 1 "Data Flash" --element 0x90000000 "$work/fdata.bin"
"$dfufile" build -o "$appdir/file3.dfu" --target 2 "File System" --element 0x90100000 "$work/file3.bin"
cp res/lang.ini "$appdir/lang.ini"
cp res/lang.en.ini "$appdir/lang.en.ini"

# The default demo device, with the timing of real flash.
cat >"$work/ostrel.sim" <<'EOF'
preset ostrel
timing realistic
EOF

echo "Package files and lang.ini are in $appdir"
run=("$exe" "--demo=$work/ostrel.sim" "$@")
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  if command -v xvfb-run >/dev/null; then
    echo "No display: running under xvfb-run (the window is not visible; end it with Ctrl+C)."
    exec xvfb-run -a "${run[@]}"
  fi
  echo "No display and no xvfb-run: running with QT_QPA_PLATFORM=offscreen (the window is not visible; end it with Ctrl+C)."
  export QT_QPA_PLATFORM=offscreen
fi
exec "${run[@]}"
