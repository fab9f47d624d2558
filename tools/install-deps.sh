#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the demo and
# `cpack -G DEB` (which needs `file`) need, and only when one is missing.
# Usage: tools/install-deps.sh [--ci]
#   --ci also installs clang for the fuzzers, and lintian, appstream,
#   desktop-file-utils and bash-completion for the package checks
#   (packaging/check.sh).
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config qt6-base-dev libusb-1.0-0-dev
          libgtest-dev libgmock-dev fonts-dejavu-core python3 xvfb xauth
          libcli11-dev nlohmann-json3-dev file
          dfu-util)  # dfuse-pack: containers made by another tool, for the tests
if [[ "${1:-}" == "--ci" ]]; then
  packages+=(clang libclang-rt-dev lintian appstream desktop-file-utils bash-completion)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
