#!/usr/bin/env bash
# Makes the Debian package and the portable folder from a built tree and
# checks them as a distribution would: lintian (errors fail), the AppStream
# metadata and the desktop entry the package ships, the packaged program's
# --help and --version without a display, and the portable folder's contents.
# Usage: packaging/check.sh [build-dir]    (default: build/default, built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

rm -f "$build"/kvx-downloader_*.deb "$build"/kvx-downloader-*-portable-*.tar.gz
(cd "$build" && cpack -G DEB && cpack -G TGZ)
deb=$(echo "$build"/kvx-downloader_*.deb)
portable=$(echo "$build"/kvx-downloader-*-portable-*.tar.gz)
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -f "$deb" Depends

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/deb"

echo "--- lintian $deb"
lintian --fail-on error --display-info "$deb"

echo "--- appstreamcli validate"
appstreamcli validate --no-net "$work"/deb/usr/share/metainfo/*.metainfo.xml

echo "--- desktop-file-validate"
desktop-file-validate "$work"/deb/usr/share/applications/*.desktop

echo "--- the packaged program's --help and --version, without a display"
run() { env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen "$work/deb/usr/bin/kvx_downloader" "$@"; }
run --help | tee "$work/help"
grep -q -- "--demo" "$work/help" || { echo "--help does not list --demo" >&2; exit 1; }
run --version | tee "$work/version"
[[ $(cat "$work/version") == "kvx_downloader $version" ]] || { echo "--version is not $version" >&2; exit 1; }

echo "--- portable folder $portable"
folder=$(basename "$portable" .tar.gz)
expected=$(printf '%s\n' "$folder/LICENSE" "$folder/README.txt" "$folder/kvx_downloader" "$folder/lang.en.ini" "$folder/lang.ini")
found=$(tar -tzf "$portable" | grep -v '/$' | LC_ALL=C sort)
if [[ $found != "$expected" ]]; then
  printf 'the portable folder holds:\n%s\nexpected:\n%s\n' "$found" "$expected" >&2
  exit 1
fi
echo "$found"
