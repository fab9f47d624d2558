#!/usr/bin/env bash
# Makes the Debian package and the portable folder from a built tree and
# checks them as a distribution would: lintian (errors fail), the AppStream
# metadata and the desktop entry the package ships, the packaged program's
# --help and --version without a display, the shell completion it installs,
# and the portable folder's contents.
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

echo "--- bash completion, from where the package puts it"
completions=$work/deb/usr/share/bash-completion/completions
[[ -f $completions/kvx-flash && $(readlink "$completions/dfufile") == kvx-flash ]] ||
  { echo "the package has no completion for kvx-flash and dfufile in $completions" >&2; exit 1; }
bash tests/completion/completion_test.sh "$completions/kvx-flash" "$work/deb/usr/bin/kvx-flash" "$work/deb/usr/bin/dfufile"
# bash-completion's own loader finds each by the command's name, as it does
# on the first TAB after it.
XDG_DATA_DIRS=$work/deb/usr/share BASH_COMPLETION_USER_DIR=$work/none bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  for program in kvx-flash dfufile; do __load_completion $program && complete -p $program || exit 1; done
  COMP_WORDS=(kvx-flash wr) COMP_CWORD=1 COMP_LINE="kvx-flash wr" COMP_POINT=12
  _kvx_flash kvx-flash wr kvx-flash
  [[ ${COMPREPLY[*]} == write ]] || { echo "kvx-flash wr completes to \"${COMPREPLY[*]}\", not write" >&2; exit 1; }
  echo "kvx-flash wr: ${COMPREPLY[*]}"'

echo "--- portable folder $portable"
folder=$(basename "$portable" .tar.gz)
expected=$(printf '%s\n' "$folder/LICENSE" "$folder/README.txt" "$folder/kvx_downloader" "$folder/lang.en.ini" "$folder/lang.ini")
found=$(tar -tzf "$portable" | grep -v '/$' | LC_ALL=C sort)
if [[ $found != "$expected" ]]; then
  printf 'the portable folder holds:\n%s\nexpected:\n%s\n' "$found" "$expected" >&2
  exit 1
fi
echo "$found"
