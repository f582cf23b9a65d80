#!/usr/bin/env bash
# The end-to-end test, as scripts/test.sh runs it last:
#   bash tests/e2e/run.sh [BUILD_DIR]     (default build/release)
# Needs the launcher's test build (launcher_under_test), launcher-publish,
# Xvfb, openbox, WebKitWebDriver, nginx and Node.js; brings its own display.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec node tests/e2e/launcher_e2e.mjs --build "${1:-build/release}" "${@:2}"
