#!/usr/bin/env bash
# Builds the launcher and runs it on the built-in demo release.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
echo "demo: the sample release, its server and the window are not built yet."
exit 1
