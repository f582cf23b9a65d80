#!/usr/bin/env bash
# Generates a sample Emberfall release for the demo and the end-to-end test:
#   scripts/demo/make-release.sh OUT [LARGE_MIB]
# OUT/game-files: a few dozen files in sub-folders, data/world.pak of
# LARGE_MIB MiB (default 300), and system/ef.exe, a stand-in for the game
# client: a script that writes ef-started.marker into the installation folder
# and sleeps. OUT/updates: a few patch files, one replacing a game file.
# OUT/news: three articles as Markdown with front matter.
# The content is pseudo-random but reproducible (AES-CTR over zeros, keyed
# by each file's name), so two runs give the same hashes.
set -euo pipefail
out=${1:?usage: make-release.sh OUT [LARGE_MIB]}
large_mib=${2:-300}

rm -rf "$out"
mkdir -p "$out/game-files" "$out/updates" "$out/news"

# bytes FILE SIZE: SIZE reproducible bytes derived from FILE's name.
bytes() {
  local file=$1 size=$2 key
  mkdir -p "$(dirname "$file")"
  key=$(printf '%s' "${file#"$out"/}" | openssl dgst -sha256 -r | cut -c1-32)
  head -c "$size" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$key" -iv 00000000000000000000000000000000 > "$file"
}

g=$out/game-files
# The one large file.
bytes "$g/data/world.pak" $((large_mib * 1024 * 1024))
# Archives, maps, sounds, textures, configuration: sizes from 0 to ~2 MiB.
for i in 01 02 03 04 05 06; do bytes "$g/data/textures/terrain_$i.pak" $((137 * 1024 * 10#$i + 11)); done
for name in "Ashen Coast" "Emberwatch Keep" "Hollow Crest" "Cinder Marsh"; do
  bytes "$g/data/maps/$name.map" $((300 * 1024 + ${#name} * 997))
done
for i in 1 2 3 4 5; do bytes "$g/data/sound/ambience_$i.ogg" $((211 * 1024 * i + 5)); done
for i in 1 2 3; do bytes "$g/data/sound/music/theme_$i.ogg" $((640 * 1024 + i * 4099)); done
for lib in render audio net physics; do bytes "$g/system/ef_$lib.dll" $((96 * 1024 + ${#lib} * 512)); done
bytes "$g/system/locale/en.dat" 48123
bytes "$g/system/locale/de.dat" 51007
mkdir -p "$g/config"
printf '[video]\nwidth=1280\nheight=720\nvsync=1\n' > "$g/config/client.ini"
printf '[audio]\nvolume=80\n' > "$g/config/audio.ini"
: > "$g/config/user-overrides.ini"
printf 'Emberfall client files. Do not edit.\n' > "$g/README.txt"

# The stand-in client. The launcher starts system/ef.exe from the
# installation folder; this one proves it ran and then stays alive a while
# like a game would.
cat > "$g/system/ef.exe" <<'SCRIPT'
#!/bin/sh
# Stand-in for the Emberfall client (demo release).
install_dir=$(cd "$(dirname "$0")/.." && pwd)
printf 'started %s pid %s cwd %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$$" "$PWD" > "$install_dir/ef-started.marker"
exec sleep "${EF_STAND_IN_SECONDS:-60}"
SCRIPT
chmod 755 "$g/system/ef.exe"

u=$out/updates
bytes "$u/data/textures/terrain_07.pak" $((150 * 1024))
bytes "$u/data/patch/patch_1_4.pak" $((512 * 1024 + 3))
bytes "$u/data/maps/Sunken Forge.map" $((280 * 1024))
mkdir -p "$u/config"
printf '[video]\nwidth=1920\nheight=1080\nvsync=1\n' > "$u/config/hd-preset.ini"

cat > "$out/news/01-patch.md" <<'MD'
---
title: Patch 1.4 — the Sunken Forge
badge: Update
link: https://emberfall.example/news/patch-1-4
order: 1
---
The **Sunken Forge** opens below Cinder Marsh.

- new map: *Sunken Forge*
- terrain textures refreshed
- 1080p is the new default
MD
cat > "$out/news/02-event.md" <<'MD'
---
title: Ember Festival this weekend
badge: Event
link: https://emberfall.example/news/ember-festival
order: 2
---
Double rewards from Friday to Sunday. See you at **Emberwatch Keep**.
MD
cat > "$out/news/03-maintenance.md" <<'MD'
---
title: Maintenance on Tuesday
badge:
link: https://emberfall.example/status
order: 3
---
The servers are down from 06:00 to 08:00 UTC.
MD

files=$(find "$out/game-files" "$out/updates" -type f | wc -l)
size=$(du -sm "$out/game-files" "$out/updates" | awk '{s+=$1} END {print s}')
echo "release $out: $files files, $size MiB"
