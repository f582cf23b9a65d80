#!/usr/bin/env bash
# Window start-up and memory: the launcher and the shell beside a minimal
# WebKitGTK window with an empty page, measured in the same run on a private
# Xvfb display. Prints the figures and the ratios.
#   bench/window_bench.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/window}
runs=${2:-5}
mkdir -p "$build/bench"
cc -O2 -o "$build/bench/window_bench_peer" bench/window_bench_peer.c $(pkg-config --cflags --libs webkit2gtk-4.1)
cmake --build "$build" --target launcher shell_test_host >/dev/null
exec python3 bench/window_bench.py --runs "$runs" \
  --program "launcher=$build/src/main/launcher=Quorsan Launcher" \
  --program "shell (test page)=$build/tests/shell/shell_test_host=Shell Test=show" \
  --program "peer (empty page)=$build/bench/window_bench_peer=Peer Window"
