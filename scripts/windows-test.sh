#!/usr/bin/env bash
# Cross-builds the back end for Windows (mingw-w64, docs/windows.md) and runs
# its tests under Wine, in a private Wine prefix that is removed afterwards.
# Installs the cross compiler, Wine, GoogleTest's sources and zlib for mingw
# when missing.
# A failing build or test fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${QL_WINDOWS_BUILD_DIR:-build/windows}
jobs=${JOBS:-$(nproc)}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

wine64=/usr/lib/wine/wine64
needed=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || needed+=(g++-mingw-w64-x86-64-posix)
[ -x "$wine64" ] || needed+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || needed+=(googletest)
[ -f /usr/x86_64-w64-mingw32/lib/libz.a ] || needed+=(libz-mingw-w64-dev)
if [ ${#needed[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  if ! "${as_root[@]}" apt-get install -y -q "${needed[@]}"; then
    "${as_root[@]}" apt-get update -q
    "${as_root[@]}" apt-get install -y -q "${needed[@]}"
  fi
fi

# The tests' HTTPS servers run natively, in the test server host of a Linux
# build (tests/support/test_server_wire.h): the release build's when there is
# one, else a small build of its own.
linux_build=${QL_LINUX_BUILD_DIR:-build/release}
if [ ! -f "$linux_build/CMakeCache.txt" ]; then
  linux_build=build/windows-peer
  cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQL_WERROR=ON \
    -DQL_BUILD_WINDOW=OFF -DQL_BUILD_BENCH=OFF >/dev/null
fi
echo "==== build $linux_build (the test server host)"
cmake --build "$linux_build" -j "$jobs" --target ql_test_server_host

echo "==== build $build (Windows x86_64)"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQL_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

# A private prefix, so nothing of a user's own Wine is touched or reused.
# No Mono or Gecko (their install dialogs would wait for a click), no debug
# chatter, no display needed by the console programs.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ql-wine.XXXXXX")
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
host_dir=$(mktemp -d "${TMPDIR:-/tmp}/ql-server-host.XXXXXX")
stop_wine() {
  [ -f "$host_dir/pid" ] && kill "$(cat "$host_dir/pid")" 2>/dev/null || true
  rm -rf "$host_dir"
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT

echo "==== Wine prefix $WINEPREFIX"
# One persistent server for the whole run: without it every test program
# starts and stops its own, several seconds each.
wineserver -p
"$wine64" wineboot --init >/dev/null 2>&1

"$linux_build/tests/support/ql_test_server_host" "$host_dir/port" &
echo $! >"$host_dir/pid"
for _ in $(seq 1 200); do [ -f "$host_dir/port" ] && break; sleep 0.05; done
[ -f "$host_dir/port" ] || { echo "the test server host did not start" >&2; exit 1; }
export QL_TEST_SERVER_HOST=127.0.0.1:$(cat "$host_dir/port")

echo "==== tests $build (under Wine)"
# A test that fails is run once more before it counts: now and then Wine
# fails to start a test program at all (no output, a hundredth of a second)
# or stalls its first TLS connection. Every failure stays in the log.
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2 ${CTEST_ARGS:-})

# launcher-cli.exe as a black box: the Linux build's runner tests start it
# through Wine (tests/tools/launcher_cli_under_wine.sh) against their own
# HTTPS test server, reached as "localhost"; the game they download and start
# is the Windows stand-in program of the platform tests.
echo "==== black-box runner tests: launcher-cli.exe under Wine"
cmake --build "$linux_build" -j "$jobs" --target launcher_cli_test
QL_LAUNCHER_CLI=$root/tests/tools/launcher_cli_under_wine.sh \
QL_WINDOWS_CLI=$root/$build/tools/cli/launcher-cli.exe \
QL_WINE64=$wine64 \
QL_STAND_IN_GAME=$root/$build/tests/platform/platform_test_child.exe \
QL_TEST_SERVER_NAME=localhost QL_CLI_UNDER_WINE=1 \
  "$linux_build/tests/tools/launcher_cli_test" --gtest_filter="${QL_WINE_CLI_TESTS:-*}"
