#!/usr/bin/env bash
# Draws the launcher's artwork from Debian tools only (ImageMagick and ffmpeg):
#   ui/assets/logo.png              1254 x 1254 RGBA logo: the Emberfall name under an ember flame
#   ui/assets/bg_video.mp4          4.5 s seamless loop, H.264 1920 x 1080 + AAC, warm embers and smoke;
#                                   fragmented (moof) so that it also feeds Media Source Extensions as is
#   ui/artwork/icons/icon-N.png     application icons, N = 16 24 32 48 64 256 (the flame alone)
#   ui/artwork/icons/window-icon-32.rgba / .png   the 32 x 32 window icon as raw RGBA bytes and as PNG
# The outputs are committed; run this only to change the artwork:  bash ui/artwork/make-artwork.sh
# Random patterns are seeded, so a run on the same tool versions draws the same pictures.
set -euo pipefail
cd "$(dirname "$0")/.."
ui=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in convert ffmpeg; do
  command -v "$tool" >/dev/null || { echo "make-artwork: $tool is missing (apt-get install imagemagick ffmpeg)" >&2; exit 1; }
done

# A serif face for the name: URW's C059 (Century Schoolbook) when present, else DejaVu Serif.
font=""
for candidate in /usr/share/fonts/opentype/urw-base35/C059-Bold.otf \
                 /usr/share/fonts/X11/Type1/C059-Bold.pfb \
                 /usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf; do
  if [ -f "$candidate" ]; then font=$candidate; break; fi
done
[ -n "$font" ] || { echo "make-artwork: no serif font found (apt-get install fonts-dejavu-core)" >&2; exit 1; }

mkdir -p "$ui/assets" "$ui/artwork/icons"

# ---------------------------------------------------------------- logo ----
S=1254
# Flame outline: a tall teardrop with a licking tip, and a smaller core inside it.
flame='M 627,90 C 650,170 742,236 784,330 C 836,446 812,560 735,610 C 690,640 660,648 627,648 C 594,648 564,640 519,610 C 442,560 418,446 470,330 C 500,262 548,236 566,178 C 584,236 598,262 612,262 C 626,220 616,150 627,90 Z'
core='M 627,330 C 652,392 712,430 712,515 C 712,585 672,620 627,620 C 582,620 542,585 542,515 C 542,462 575,440 590,398 C 600,430 612,440 620,440 C 630,410 622,370 627,330 Z'

convert -size ${S}x${S} xc:none -fill white -draw "path '$flame'" "$work/flame-mask.png"
convert -size ${S}x${S} xc:none -fill white -draw "path '$core'" "$work/core-mask.png"

# Flame body: deep red at the bottom edge, orange, then gold towards the tip.
convert -size ${S}x${S} gradient:'#ffd77a'-'#b8300f' "$work/flame-grad.png"
convert "$work/flame-grad.png" "$work/flame-mask.png" -alpha off -compose CopyOpacity -composite "$work/flame.png"
# Core: pale, nearly white-hot.
convert -size ${S}x${S} radial-gradient:'#fffbe8'-'#ffb347' "$work/core-grad.png"
convert "$work/core-grad.png" "$work/core-mask.png" -alpha off -compose CopyOpacity -composite "$work/core.png"
# Glow around the flame: its mask blurred wide and tinted ember orange.
convert "$work/flame-mask.png" -channel A -blur 0x45 +channel -fill '#ff7a1a' -colorize 100 \
        -channel A -evaluate multiply 0.85 +channel "$work/glow.png"

# Sparks drifting up around the flame (fixed positions, so the logo is reproducible).
sparks=""
for s in "455,230,7" "812,205,6" "700,120,5" "520,120,4" "860,330,5" "398,360,4" "760,60,3" "580,40,3"; do
  IFS=, read -r x y r <<<"$s"
  sparks+="circle $x,$y $((x + r)),$y "
done
convert -size ${S}x${S} xc:none -fill '#ffcf70' -draw "$sparks" "$work/sparks-dots.png"
convert "$work/sparks-dots.png" \( +clone -channel A -blur 0x10 +channel -fill '#ff8a2a' -colorize 100 \) \
        -compose DstOver -composite "$work/sparks.png"

# The name: gold gradient letters with a dark rim and a soft warm glow.
name_args=(-font "$font" -pointsize 150 -kerning 4 -gravity north)
convert -size ${S}x${S} xc:none "${name_args[@]}" -fill white -annotate +0+780 'EMBERFALL' "$work/name-mask.png"
convert -size ${S}x${S} gradient:'#f8e6b8'-'#8a5a22' "$work/name-grad.png"
convert "$work/name-grad.png" "$work/name-mask.png" -alpha off -compose CopyOpacity -composite "$work/name-fill.png"
convert "$work/name-mask.png" -channel A -morphology Dilate Disk:7 +channel -fill '#1a0a02' -colorize 100 "$work/name-rim.png"
convert "$work/name-mask.png" -channel A -blur 0x22 -evaluate multiply 0.7 +channel -fill '#c9561a' -colorize 100 "$work/name-glow.png"

# A thin rule with a diamond under the name.
convert -size ${S}x${S} xc:none -stroke '#c9a45e' -strokewidth 5 -fill none \
        -draw 'line 250,1030 580,1030' -draw 'line 674,1030 1004,1030' \
        -stroke none -fill '#e4c98a' -draw 'polygon 627,1006 651,1030 627,1054 603,1030' "$work/rule.png"

convert -size ${S}x${S} xc:none \
        "$work/glow.png" -compose Over -composite \
        "$work/flame.png" -compose Over -composite \
        "$work/core.png" -compose Over -composite \
        "$work/sparks.png" -compose Over -composite \
        "$work/name-glow.png" -compose Over -composite \
        "$work/name-rim.png" -compose Over -composite \
        "$work/name-fill.png" -compose Over -composite \
        "$work/rule.png" -compose Over -composite \
        "$work/logo-full.png"
convert "$work/logo-full.png" -define png:color-type=6 -define png:bit-depth=8 -strip "$ui/assets/logo.png"

# ---------------------------------------------------------------- icons ---
# The flame with its glow, cropped square; the name is unreadable at icon sizes.
convert -size ${S}x${S} xc:none "$work/glow.png" -compose Over -composite "$work/flame.png" -compose Over -composite \
        "$work/core.png" -compose Over -composite -crop 700x700+277+20 +repage "$work/icon-src.png"
for n in 16 24 32 48 64 256; do
  convert "$work/icon-src.png" -filter Lanczos -resize ${n}x${n} -depth 8 -define png:color-type=6 -define png:bit-depth=8 -strip "$ui/artwork/icons/icon-$n.png"
done
cp "$ui/artwork/icons/icon-32.png" "$ui/artwork/icons/window-icon-32.png"
convert "$ui/artwork/icons/icon-32.png" -depth 8 RGBA:"$ui/artwork/icons/window-icon-32.rgba"

# ---------------------------------------------------------------- video ---
# Composed at 960 x 540, 24 frames per second, 108 frames = 4.5 s, then scaled to 1920 x 1080, the
# size the page's background is made for. Soft smoke and glowing embers lose nothing to the upscale,
# and the small composition keeps this script quick.
# Every moving layer is a vertically seamless tile scrolled up by a whole number of tiles per
# loop, and the flicker's period divides the loop, so the last frame runs into the first.
W=960; H=540; fps=24; frames=108; loop=4.5

# Smoke: wrapped noise blurred on a torus, so its tile edges meet.
convert -size ${W}x270 xc: -seed 11 +noise Random -colorspace Gray -virtual-pixel tile -blur 0x26 -auto-level \
        -sigmoidal-contrast 4x50% "$work/smoke-a.png"
convert -size ${W}x540 xc: -seed 23 +noise Random -colorspace Gray -virtual-pixel tile -blur 0x40 -auto-level \
        -sigmoidal-contrast 3x55% "$work/smoke-b.png"
convert "$work/smoke-a.png" "$work/smoke-a.png" "$work/smoke-a.png" -append "$work/smoke-a3.png"
convert "$work/smoke-b.png" "$work/smoke-b.png" -append "$work/smoke-b2.png"

# Embers: bright dots with a glow, on transparent tiles 40 px wider than the frame for a sideways sway.
ember_tile() { # out width height seed count max_radius
  local out=$1 w=$2 h=$3 seed=$4 count=$5 rmax=$6 draw="" i x y r
  RANDOM=$seed
  for ((i = 0; i < count; i++)); do
    x=$((RANDOM % (w - 8) + 4)); y=$((RANDOM % (h - 8) + 4)); r=$((RANDOM % rmax + 1))
    draw+="circle $x,$y $((x + r)),$y "
  done
  convert -size ${w}x${h} xc:none -fill '#ffd27a' -draw "$draw" "$work/dots.png"
  convert "$work/dots.png" \( +clone -virtual-pixel tile -channel A -blur 0x5 -evaluate multiply 2.2 +channel \
          -fill '#ff6a12' -colorize 100 \) -compose DstOver -composite "$out"
}
ember_tile "$work/embers-near.png" $((W + 40)) 540 7 34 3
ember_tile "$work/embers-far.png" $((W + 40)) 270 19 40 1
convert "$work/embers-near.png" "$work/embers-near.png" -append "$work/embers-near2.png"
convert "$work/embers-far.png" "$work/embers-far.png" "$work/embers-far.png" -append "$work/embers-far3.png"

# Warm light from below, dark above.
convert -size 1200x1200 radial-gradient:'rgba(255,120,30,0.45)'-'rgba(255,120,30,0)' \
        -crop ${W}x${H}+$(((1200 - W) / 2))+$((600 - H)) +repage "$work/underglow.png"

tau="2*PI*t/$loop"
ffmpeg -hide_banner -loglevel error -y \
  -loop 1 -framerate $fps -i "$work/smoke-a3.png" \
  -loop 1 -framerate $fps -i "$work/smoke-b2.png" \
  -loop 1 -framerate $fps -i "$work/embers-far3.png" \
  -loop 1 -framerate $fps -i "$work/embers-near2.png" \
  -loop 1 -framerate $fps -i "$work/underglow.png" \
  -f lavfi -i "anoisesrc=d=$loop:c=brown:r=48000:a=0.05:seed=5" \
  -filter_complex "
    [0:v]crop=$W:$H:0:'mod(t*270/$loop,270)',format=gray[sa];
    [1:v]crop=$W:$H:0:'mod(t*540/$loop,540)',format=gray[sb];
    [sa][sb]blend=all_mode=average,format=rgb24,
      colorchannelmixer=rr=0.34:gg=0.19:bb=0.10,
      eq=brightness='0.015*sin(3*$tau)':eval=frame[smoke];
    [4:v]format=rgba[glow];
    [smoke][glow]overlay=format=auto[lit];
    [2:v]crop=$W:$H:'20+10*sin($tau)':'mod(t*270/$loop,270)',format=rgba,colorchannelmixer=aa=0.7[far];
    [3:v]crop=$W:$H:'20+20*sin($tau+1)':'mod(t*540/$loop,540)',format=rgba[near];
    [lit][far]overlay=format=auto[l1];
    [l1][near]overlay=format=auto,scale=1920:1080:flags=lanczos,format=yuv420p[v];
    [5:a]lowpass=f=300,highpass=f=40,volume=0.6[a]" \
  -map '[v]' -map '[a]' -frames:v $frames -t $loop \
  -c:v libx264 -profile:v high -level 4.0 -preset slow -crf 27 -g $fps -keyint_min $fps -sc_threshold 0 \
  -c:a aac -b:a 64k -ar 48000 -ac 2 \
  -movflags frag_keyframe+empty_moov+default_base_moof \
  "$ui/assets/bg_video.mp4"

ls -l "$ui/assets/logo.png" "$ui/assets/bg_video.mp4" "$ui/artwork/icons"
