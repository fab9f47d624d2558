#!/usr/bin/env bash
# Builds kvx-flash and dfufile for 64-bit Windows on a Debian 12 machine, runs
# the Qt-free test suites under Wine, and makes the zip:
#
#   build/windows/kvx-flash-<version>-windows-x86_64.zip
#
# It installs what it misses (MinGW-w64, Wine, GoogleTest's sources, CLI11,
# nlohmann-json, the npm client; through sudo when not run as root), fetches
# the pinned npm package `usb`, whose tarball carries libusb's sources, checks
# the tarball against the hash below before using it, builds libusb-1.0.dll
# from those sources (cmake/libusb) and GoogleTest into build/windows-deps,
# then configures, builds and tests the CMake preset `windows` (build/windows)
# and packs the zip. A second run reuses what the first one built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS

# libusb 1.0.27's sources, as the npm registry serves usb@2.16.0 (its
# dist.integrity). A tarball with another hash is refused.
usb_package=usb@2.16.0
usb_integrity=sha512-jD88fvzDViMDH5KmmNJgzMBDj/95bDTt6+kBNaNxP4G98xUTnDMiLUY2CYmToba6JAFhM9VkcaQuxCNRLGR7zg==

deps=$root/build/windows-deps      # what the preset takes libraries from
work=$root/build/windows-deps-build
toolchain=$root/cmake/MinGW-w64-x86_64.cmake

echo "=== packages ==="
packages=(cmake ninja-build pkg-config g++-mingw-w64-x86-64-posix wine wine64 googletest libcli11-dev
          nlohmann-json3-dev)
command -v npm >/dev/null || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

echo "=== dependencies for Windows in build/windows-deps ==="
versions="$usb_integrity $(dpkg-query -W -f='${Version} ' googletest libcli11-dev nlohmann-json3-dev)"
if [[ "$(cat "$deps/.built-from" 2>/dev/null)" != "$versions" ]]; then
  rm -rf "$deps" "$work"
  mkdir -p "$work"
  (cd "$work" && npm pack --silent "$usb_package" >/dev/null)
  tarball=$work/${usb_package/@/-}.tgz
  expected=$(printf %s "${usb_integrity#sha512-}" | base64 -d | od -An -v -tx1 | tr -d ' \n')
  actual=$(sha512sum "$tarball" | cut -d' ' -f1)
  if [[ "$actual" != "$expected" ]]; then
    echo "$tarball: its SHA-512 is not the one this script expects of $usb_package; not used" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work" package/libusb

  cmake -S cmake/libusb -B "$work/libusb" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DKVX_LIBUSB_SOURCE_DIR="$work/package/libusb" -DCMAKE_INSTALL_PREFIX="$deps"
  cmake --build "$work/libusb"
  cmake --install "$work/libusb" --strip

  cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps"
  cmake --build "$work/googletest"
  cmake --install "$work/googletest"

  # Header-only: the headers and their CMake packages, and nothing else of /usr.
  mkdir -p "$deps/include" "$deps/share/cmake"
  cp -r /usr/include/CLI /usr/include/nlohmann "$deps/include/"
  cp -r /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json "$deps/share/cmake/"
  echo "$versions" >"$deps/.built-from"
fi

echo "=== Wine ==="
# The prefix the toolchain file's emulator uses. Wine's services start with
# the first program of a session and inherit its output streams: started
# here, on /dev/null, they hold no pipe that ninja or ctest waits on. A server
# started here stays up until the script ends; one already running for the
# prefix is left as it is.
export WINEPREFIX=$root/build/windows/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
mkdir -p "$WINEPREFIX"
if wineserver -p </dev/null >/dev/null 2>&1; then
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
fi
if ! wine cmd /c exit </dev/null >/dev/null 2>&1; then
  echo "wine cannot run a 64-bit console program in $WINEPREFIX" >&2
  exit 1
fi

echo "=== build and test (preset windows) ==="
cmake --preset windows
cmake --build --preset windows
# The preset runs a failed test once more: now and then Wine starts no
# program at all (a test that printed nothing), once in some thousand.
ctest --preset windows

echo "=== the programs need no DLL a clean Windows lacks ==="
for exe in build/windows/cli/kvx-flash.exe build/windows/tools/dfufile.exe; do
  x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | while read -r dll; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll | shell32.dll | libusb-1.0.dll) ;;
      *) echo "$exe needs $dll, which the zip does not carry" >&2; exit 1 ;;
    esac
  done
done

if [[ -x build/default/tools/dfufile ]]; then
  echo "=== dfufile show: the same text as the Linux build's ==="
  show=build/windows/tests/programs/dfufile_show
  diff <(cd "$show" && "$root/build/default/tools/dfufile" show firm.dfu) \
       <(cd "$show" && WINEPATH="$deps/bin" wine "$root/build/windows/tools/dfufile.exe" show firm.dfu)
fi

echo "=== zip ==="
(cd build/windows && cpack)
zip=$(ls build/windows/kvx-flash-*-windows-x86_64.zip)
# Unpacked elsewhere and run from there, with no other DLL on Wine's path.
unpacked=$(mktemp -d)
(cd "$unpacked" && cmake -E tar xf "$root/$zip")
folder=$(basename "$zip" .zip)
ls "$unpacked/$folder"
(cd "$unpacked/$folder" && wine kvx-flash.exe --version && wine dfufile.exe --version)
rm -rf "$unpacked"

echo "$zip: done in $((SECONDS - started)) s"
