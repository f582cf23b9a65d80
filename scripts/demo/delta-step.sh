#!/usr/bin/env bash
# The demo's update step: after `bash scripts/demo.sh` has installed the
# release, change a few bytes of its large file, publish it again (same signing
# key, the serial one more), update the demo installation with launcher-cli and
# show how much of the file came from the server.
#
#   bash scripts/demo/delta-step.sh [BUILD_DIR]     (default build/release)
#
# `bash scripts/demo.sh --delta` runs it at the end of the demo, while the
# demo's server still runs; run alone, it starts the server again on the
# demo's folders and points the installation's settings at its new port.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-${DEMO_BUILD_DIR:-build/release}}
publish_bin=$root/$build/tools/publish/launcher-publish
cli_bin=$root/$build/tools/cli/launcher-cli
demo=$root/build/demo
release=$demo/release
published=$demo/www/launcher-files
server_state=$demo/server
install=$demo/install
keys=$demo/keys
large=game-files/data/world.pak

for need in "$publish_bin" "$cli_bin" "$release/$large" "$published/release.sig" "$install/launcher-settings.json"; do
  [ -e "$need" ] || { echo "delta step: $need is missing: run bash scripts/demo.sh first"; exit 1; }
done

started_server=no
settings_url=$(jq -r .fileServerBaseUrl "$install/launcher-settings.json")
if ! curl -s -o /dev/null --fail --cacert "$install/ca.pem" "$settings_url/version.xq"; then
  base_url=$(bash scripts/demo/server.sh start "$server_state" "$published")
  started_server=yes
  jq --arg url "$base_url" '.fileServerBaseUrl = $url' "$install/launcher-settings.json" >"$install/launcher-settings.json.new"
  mv "$install/launcher-settings.json.new" "$install/launcher-settings.json"
  echo "delta step: started the demo server again at $base_url"
fi
stop_server() { [ $started_server = yes ] && bash scripts/demo/server.sh stop "$server_state" || true; }
trap stop_server EXIT

# Each step publishes a version of its own: an unchanged version would let the
# launcher's cheap check say "up to date" without looking at the files.
count_file=$demo/delta-step.count
count=$(($(cat "$count_file" 2>/dev/null || echo 0) + 1))
echo "$count" >"$count_file"
version=1.4.0-delta.$count

size=$(stat -c %s "$release/$large")
offset=$((size / 2 + count * 4099))
head -c 64 /dev/urandom | dd of="$release/$large" bs=64 seek="$offset" oflag=seek_bytes conv=notrunc status=none
echo "delta step: changed 64 bytes at offset $offset of $large ($size bytes)"

"$publish_bin" "$release" "$published" --version "$version" --news "$release/news" \
  --settings "$install/launcher-settings.json" --signing-key "$keys/release-private.pem" >/dev/null 2>&1 ||
  { echo "delta step: publishing $version failed"; exit 1; }
echo "delta step: published $version, signed with the demo's key (the serial follows the last release.sig)"

log=$server_state/access.log
mark=$(wc -l <"$log")
check=$("$cli_bin" --install-dir "$install" check_for_updates | tail -n1)
payload=$(jq -c '{args: {filesToDownload: .ok.filesToDownload}}' <<<"$check")
echo "delta step: check_for_updates lists $(jq '.args.filesToDownload | length' <<<"$payload") file(s) to fetch"
echo "$payload" | "$cli_bin" --install-dir "$install" download_updates - | grep -E '^\{"(ok|error)"'

# access.log: METHOD URI STATUS BYTES, one line per request.
tail -n +$((mark + 1)) "$log" | awk -v size="$size" -v name="$large" '
  { n++; bytes += $4; if ($2 ~ /\/block-index\//) index_bytes += $4
    else if ($2 ~ /world\.pak$/) { file_bytes += $4; ranges++ } }
  END {
    printf "delta step: %d requests, %.0f bytes from the server in all\n", n, bytes
    printf "  %s: %.0f bytes fetched in %d range request(s) + %.0f bytes of block index, of %.0f (%.3f %%)\n",
      name, file_bytes, ranges, index_bytes, size, (file_bytes + index_bytes) * 100 / size
  }'
"$publish_bin" verify "$published" --settings "$install/launcher-settings.json" --client "$install" \
  --public-key "$keys/release-public.pem"
