#!/usr/bin/env bash
# README command (1): installs what is missing, builds the launcher and the
# publisher, generates a sample Emberfall release (a few dozen files and one
# of several hundred MiB), publishes it, serves it over HTTPS on 127.0.0.1
# with a locally made certificate authority (nginx), and starts the real
# launcher in a fresh demo installation folder whose settings point at that
# server. The release is signed with a key pair made for this run (in
# build/demo/keys, never committed), and the launcher checks the signature.
#
# With a display the window opens: watch the check and the download, then
# press PLAY. Without one it runs under Xvfb, waits for the download, saves
# screenshots of the window before and after, presses PLAY and reports.
# Either way it exits 0 only when the client files match the release.
#
#   bash scripts/demo.sh [--headless] [--delta]
# --delta: once the installation matches, scripts/demo/delta-step.sh changes a
# few bytes of the large file, publishes again and updates the installation
# with launcher-cli, printing the bytes fetched against the file's size.
# Environment: DEMO_LARGE_MIB (size of the large file, default 300),
# DEMO_BUILD_DIR (default build/release, shared with scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS
headless=no
delta=no
for arg in "$@"; do
  case $arg in
    --headless) headless=yes ;;
    --delta) delta=yes ;;
    *) echo "usage: bash scripts/demo.sh [--headless] [--delta]"; exit 2 ;;
  esac
done
[ -z "${DISPLAY:-}" ] && headless=yes

say() { printf '\n==== [%3ds] %s\n' "$((SECONDS - started))" "$*"; }

say "installing what is missing"
bash scripts/install-deps.sh

if [ -f ui/package.json ]; then
  say "building the page"
  (cd ui && npm run --silent build)
fi

say "building the launcher and the publisher"
build=${DEMO_BUILD_DIR:-build/release}
# The same configuration as scripts/test.sh's first build, so that the two
# commands share one build; an existing build keeps its own settings.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQL_WERROR=ON >/dev/null
fi
targets=(launcher-publish launcher-cli)
if cmake --build "$build" --target help | grep -q '^launcher:'; then targets+=(launcher); fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
publish_bin=$root/$build/tools/publish/launcher-publish
cli_bin=$root/$build/tools/cli/launcher-cli
launcher_bin=$root/$build/src/main/launcher

demo=$root/build/demo
release=$demo/release
published=$demo/www/launcher-files
server_state=$demo/server
install=$demo/install
shots=$demo/screenshots
mkdir -p "$demo"

launcher_pid=""
cleanup() {
  set +e
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null && wait "$launcher_pid" 2>/dev/null
  stop_stand_in
  type stop_private_display >/dev/null 2>&1 && stop_private_display
  bash "$root/scripts/demo/server.sh" stop "$server_state"
}
# The stand-in game writes its pid into its marker; it is ours to end.
stop_stand_in() {
  local pid
  pid=$(sed -n 's/.* pid \([0-9]*\) .*/\1/p' "$install/ef-started.marker" 2>/dev/null || true)
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
}
trap cleanup EXIT

# The optional update step, once the first installation matches the release.
delta_step() {
  [ "$delta" = yes ] || return 0
  say "update step: a few bytes of the large file change, published again, fetched by block"
  bash "$root/scripts/demo/delta-step.sh" "$build"
}

say "generating the sample release"
bash scripts/demo/make-release.sh "$release" "${DEMO_LARGE_MIB:-300}"

say "starting the file server"
# Each run signs with a key pair of its own, which an earlier run's release.sig
# does not verify with (the publisher would refuse to take its serial): every
# run publishes into a fresh folder.
rm -rf "$published"
mkdir -p "$published"
base_url=$(bash scripts/demo/server.sh start "$server_state" "$published")
echo "serving $published at $base_url"

say "preparing a fresh installation folder"
rm -rf "$install" "$shots"
mkdir -p "$install" "$shots"
cp "$server_state/ca.pem" "$install/ca.pem"

say "making this run's release signing key"
# A real publisher keeps the private key offline; the demo makes a fresh pair
# each run and gives the installation only the public half.
keys=$demo/keys
rm -rf "$keys"
mkdir -p "$keys"
"$publish_bin" keygen "$keys/release-private.pem" "$keys/release-public.pem"
cp "$keys/release-public.pem" "$install/release-public.pem"

# No "contentKey": the launcher and the publisher both use the built-in key.
cat > "$install/launcher-settings.json" <<JSON
{"fileServerBaseUrl": "$base_url", "caFile": "ca.pem", "releasePublicKeyFile": "release-public.pem"}
JSON
echo "$install/launcher-settings.json: $(cat "$install/launcher-settings.json")"

say "publishing version 1.4.0, signed"
"$publish_bin" "$release" "$published" --version 1.4.0 --news "$release/news" \
  --settings "$install/launcher-settings.json" --signing-key "$keys/release-private.pem"

verify_client() {
  "$publish_bin" verify "$published" --settings "$install/launcher-settings.json" --client "$install" \
    --public-key "$keys/release-public.pem"
}

# Without the window (not built here), the same commands run headless.
if [ ! -x "$launcher_bin" ]; then
  say "the window is not built: running the check and the download with launcher-cli"
  cp "$cli_bin" "$install/"
  check=$("$install/launcher-cli" check_for_updates | tail -n1)
  echo "check_for_updates: ${check:0:200}..."
  payload=$(node -e 'const r=JSON.parse(process.argv[1]).ok; process.stdout.write(JSON.stringify({args:{filesToDownload:r.filesToDownload}}))' "$check")
  echo "$payload" | "$install/launcher-cli" download_updates - | grep -E '"download-complete"|^\{"(ok|error)"'
  say "checking the client files against the release"
  verify_client
  delta_step
  say "done in $((SECONDS - started)) s (the window part needs the launcher executable)"
  exit 0
fi

cp "$launcher_bin" "$install/launcher"
# A profile of the demo's own: the page's stored settings start empty.
export XDG_DATA_HOME=$demo/profile/data XDG_CACHE_HOME=$demo/profile/cache
rm -rf "$demo/profile"

if [ "$headless" = no ]; then
  say "starting the launcher: watch the check and the download, then press PLAY; close the window to end the demo"
  (cd "$install" && ./launcher) || echo "launcher exited with status $?"
  say "checking the client files against the release"
  verify_client
  [ -f "$install/ef-started.marker" ] && echo "PLAY started the game: $(cat "$install/ef-started.marker")"
  delta_step
  say "done in $((SECONDS - started)) s"
  exit 0
fi

say "no display: running the window under Xvfb"
# shellcheck source=demo/window.sh
source scripts/demo/window.sh
start_private_display
echo "display $DISPLAY"
(cd "$install" && exec ./launcher >"$demo/launcher.log" 2>&1) &
launcher_pid=$!
window=$(wait_for_window 60) || { echo "the launcher window did not appear"; cat "$demo/launcher.log"; exit 1; }
echo "window $window is up"
sleep 2
screenshot "$window" "$shots/1-start.png"

say "waiting for the check and the download"
deadline=$((SECONDS + 900))
last_report=0
until [ -f "$install/version-cache.txt" ]; do
  if ! kill -0 "$launcher_pid" 2>/dev/null; then echo "the launcher ended early"; cat "$demo/launcher.log"; exit 1; fi
  if ((SECONDS > deadline)); then echo "the download did not finish in 15 minutes"; exit 1; fi
  if ((SECONDS - last_report >= 5)); then
    last_report=$SECONDS
    echo "  $(du -sm --exclude=launcher "$install" | cut -f1) MiB in the installation folder"
    [ -f "$shots/2-downloading.png" ] || screenshot "$window" "$shots/2-downloading.png"
  fi
  sleep 0.5
done
sleep 1.5  # the page turns PLAY ready on the completion event
screenshot "$window" "$shots/3-done.png"
echo "version cache: $(cat "$install/version-cache.txt")"

say "checking the client files against the release"
verified=0
verify_client || verified=$?

say "pressing PLAY"
press_play "$window"
for _ in $(seq 40); do [ -f "$install/ef-started.marker" ] && break; sleep 0.25; done
if [ -f "$install/ef-started.marker" ]; then
  echo "the stand-in game runs: $(cat "$install/ef-started.marker")"
else
  echo "the stand-in game did not start: the page's message is in $shots/4-after-play.png"
fi
sleep 1
echo "launcher window after PLAY: $(window_state "$window") (iconic = minimised)"
screenshot root "$shots/4-after-play.png"

say "requests the server answered"
awk '{ split($2, p, "/"); key = ($2 ~ /\.(xq|qx)$/) ? $2 : "/launcher-files/" p[3] "/..."; n[$1 " " key " " $3]++ }
     END { for (k in n) printf "  %4d  %s\n", n[k], k }' "$server_state/access.log" | sort -k2

say "screenshots"
ls -1 "$shots"/*.png | sed 's/^/  /'
if [ "$verified" = 0 ] && [ "$delta" = yes ]; then
  # The window is done with the installation; the update step runs headless.
  kill "$launcher_pid" 2>/dev/null || true
  wait "$launcher_pid" 2>/dev/null || true
  launcher_pid=""
  stop_stand_in
  delta_step || verified=$?
fi
if [ "$verified" = 0 ]; then
  say "done in $((SECONDS - started)) s: the client files match the release"
else
  say "done in $((SECONDS - started)) s: the client files DO NOT match the release"
fi
exit "$verified"
