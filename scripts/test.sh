#!/usr/bin/env bash
# Builds everything and runs every test: the back end's tests (plain build
# with warnings as errors, then AddressSanitizer + UndefinedBehaviorSanitizer,
# then ThreadSanitizer for the concurrent parts; the Windows build under
# Wine), the page's unit and browser
# tests, the window tests under Xvfb, and a short fuzzing pass.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
started=$SECONDS

# Compiler results are cached by content relative to the checkout, so a
# fresh clone in another folder reuses what an earlier build compiled.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

bash scripts/install-deps.sh

step() { printf '\n==== [%4ds] %s\n' "$((SECONDS - started))" "$*"; }

# The page is built first: the window embeds its output.
if [ -f ui/package.json ]; then
  step "page build"
  (cd ui && npm run --silent build)
fi

run_with_display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; fi
}

configure_and_test() {
  local dir=$1; shift
  step "build $dir"
  cmake -S . -B "$dir" -G Ninja -DQL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  step "tests $dir"
  (cd "$dir" && run_with_display ctest --output-on-failure -j "$jobs" --timeout 600 ${CTEST_ARGS:-})
}

configure_and_test build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure_and_test build/asan -DCMAKE_BUILD_TYPE=Debug -DQL_SANITIZE=address,undefined \
  -DQL_BUILD_WINDOW=OFF -DQL_BUILD_BENCH=OFF
CTEST_ARGS="-L concurrency" configure_and_test build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQL_SANITIZE=thread -DQL_BUILD_WINDOW=OFF -DQL_BUILD_BENCH=OFF

# The back end cross-built for Windows, its tests under Wine.
step "windows build and tests (Wine)"
JOBS=$jobs bash scripts/windows-test.sh

if [ -f ui/package.json ]; then
  step "page tests"
  (cd ui && npm test --silent)
fi

if [ -f fuzz/CMakeLists.txt ]; then
  step "fuzz smoke"
  bash bench/fuzz.sh 20
fi

# Last, the whole system: the launcher window under Xvfb against a published
# sample release on a loopback HTTPS server.
if [ -x build/release/src/main/launcher_under_test ]; then
  step "end-to-end"
  bash tests/e2e/run.sh build/release
fi

step "all tests passed"
