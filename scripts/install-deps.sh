#!/usr/bin/env bash
# Installs what building, running and testing the launcher needs, from Debian's
# packages and the npm registry only. Idempotent: anything already present is skipped.
#   scripts/install-deps.sh            build + tests
#   scripts/install-deps.sh --demo     also what the demo needs
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev libxxhash-dev xxhash libbrotli-dev libasio-dev rapidjson-dev
  libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth x11-utils xdotool openbox imagemagick python3
  gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  clang-14 libclang-rt-14-dev clang-format
  nginx-light openssl curl
  python3-gi dbus-daemon
  chromium
  ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node.js and npm come with the machine image; Debian's npm conflicts with it.
if ! command -v npm >/dev/null 2>&1; then
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# The page's own tools, pinned by ui/package-lock.json.
if [ -f ui/package.json ]; then
  if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
    (cd ui && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
