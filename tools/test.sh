#!/usr/bin/env bash
# Builds everything with the default preset and runs the whole test suite.
# Usage: tools/test.sh [sanitize]   (sanitize: the ASan + UBSan build)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
tools/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
