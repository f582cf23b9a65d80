#!/usr/bin/env bash
# What an update costs on the wire when the installation already holds most of
# the new files. nginx on loopback serves every scenario twice, over TLS 1.3
# (HTTP/2 and HTTP/1.1) for the launcher and over plain HTTP for the peers; its
# access log (bytes of body sent per request, a log format of our own) counts
# what each client fetched. In one run, on the same old and new files:
#   launcher  launcher-publish publishes the old release, the installation gets
#             its files, the new release is published over it, then
#             launcher-cli check_for_updates + download_updates (repair_check
#             quick + download_updates for the damaged file)
#   zsync     zsyncmake on the new file, zsync -i OLD URL.zsync (control file
#             included in the bytes)
#   casync    casync make (a .caibx and a chunk store of the new file),
#             casync extract --seed=OLD over HTTP; skipped when casync cannot
#             run here
# Scenarios (full size; --quick divides the large files by 16):
#   edits     1 GiB, 16 scattered 64 KiB edits
#   insert    512 MiB, 100 bytes inserted at the front
#   append    512 MiB, 32 MiB appended
#   release   200 files of 2 MiB, 10 of them edited (64 KiB each); launcher only
#   rename    512 MiB file renamed (data/big.pak to data/world.pak) with 4
#             scattered 64 KiB edits; the old name stays in the installation
#   resume    1 GiB download killed at 70 % of its .NAME.ql-download, resumed:
#             the second run's bytes (the peers are seeded with the first 70 %,
#             what their own interrupted download would have left)
#   repair    1 GiB installed file with 3 damaged 4 KiB blocks, quick repair
#
#   bench/delta_bench.sh [--quick] [--line] [BUILD_DIR]   (default build/release)
#
# --line puts bench/line_sim.py (40 ms round trip, 100 Mbit/s) in front of
# both ports. QL_DELTA_HTTP1=1 offers the launcher HTTP/1.1 only;
# QL_DELTA_BIG_MIB sets the size of the 1 GiB files (edits, resume, repair). QL_DELTA_SCENARIOS="edits repair" picks scenarios. Everything is
# made under one temporary folder (several GiB at full size), removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
line=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1; shift ;;
    --line) line=1; shift ;;
    *) break ;;
  esac
done
build=${1:-build/release}
case $build in /*) ;; *) build=$PWD/$build ;; esac
scenarios=${QL_DELTA_SCENARIOS:-edits insert append release rename resume repair}

MiB=1048576
if [ $quick = 1 ]; then scale=16; else scale=1; fi
big=$((${QL_DELTA_BIG_MIB:-1024} * MiB / scale))
mid=$((512 * MiB / scale))
appended=$((32 * MiB / scale))
release_files=200
release_file_size=$((2 * MiB / (scale > 1 ? 4 : 1)))
release_changed=10

# The peers come from Debian (zsync 0.6.2, casync); only this bench uses them,
# so it installs them itself when it may.
missing=()
command -v zsyncmake >/dev/null || missing+=(zsync)
command -v casync >/dev/null || missing+=(casync)
if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1; } || true
fi
for tool in nginx zsync zsyncmake; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install nginx-light zsync"; exit 1; }
done
casync_state=ok
command -v casync >/dev/null || casync_state="not installed (apt-get install casync)"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQL_BUILD_WINDOW=OFF >/dev/null
fi
cmake --build "$build" -j2 --target launcher-cli launcher-publish >/dev/null
cli=$build/tools/cli/launcher-cli
publish=$build/tools/publish/launcher-publish

work=$(mktemp -d /tmp/ql-delta-bench-XXXXXX)
chmod 755 "$work"  # nginx's workers drop root and must read the served files
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null

www=$work/www
mkdir -p "$www" "$work/nginx"
port_tls=$((20000 + RANDOM % 20000))
port_http=$((port_tls + 1))
log=$work/nginx/access.log
tls_http2=" http2"
[ "${QL_DELTA_HTTP1:-0}" = 1 ] && tls_http2=""
# One line per request: status, body bytes sent, request line. Logged when the
# request ends, so once a client has all its answers their lines are written.
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  log_format delta '\$status \$body_bytes_sent "\$request"';
  access_log $log delta;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  root $www;
  server {
    listen 127.0.0.1:$port_tls ssl$tls_http2;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.3;
  }
  server { listen 127.0.0.1:$port_http; }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx.conf" &
pids+=($!)
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port_http/" && break
  sleep 0.1
done

# The ports clients use: nginx's own, or the line's in front of them.
client_tls=$port_tls
client_http=$port_http
if [ $line = 1 ]; then
  client_tls=$((port_tls + 2))
  client_http=$((port_tls + 3))
  coproc LINE { exec python3 bench/line_sim.py --rtt-ms 40 --mbit 100 \
    "$client_tls:$port_tls" "$client_http:$port_http" 2>>"$work/line.log"; }
  pids+=("$LINE_PID")
  read -r ready <&"${LINE[0]}"
  [ "$ready" = ready ]
fi

# casync needs nothing the sandbox lacks for a blob index and an HTTP store,
# but try it once on a small file before relying on it.
if [ "$casync_state" = ok ]; then
  mkdir -p "$www/casync-probe" "$work/casync-probe"
  head -c 300000 /dev/urandom >"$work/casync-probe/file"
  if ! casync make --store="$www/casync-probe/store" "$www/casync-probe/file.caibx" "$work/casync-probe/file" \
    >"$work/casync-probe/log" 2>&1 ||
    ! chmod -R a+rX "$www/casync-probe" ||
    ! casync extract --store="http://127.0.0.1:$client_http/casync-probe/store" \
      "http://127.0.0.1:$client_http/casync-probe/file.caibx" "$work/casync-probe/out" >>"$work/casync-probe/log" 2>&1 ||
    ! cmp -s "$work/casync-probe/file" "$work/casync-probe/out"; then
    casync_state="cannot run here: $(tail -1 "$work/casync-probe/log")"
  fi
  rm -rf "$www/casync-probe" "$work/casync-probe"
fi

key=delta-bench-content-key-32-byte!
results=$work/results
: >"$results"

publish_release() {  # RELEASE OUTPUT VERSION (its progress lines only when it fails)
  "$publish" "$1" "$2" --version "$3" --key "$key" >"$work/publish.log" 2>&1 || { cat "$work/publish.log"; exit 1; }
}

random_file() { head -c "$2" /dev/urandom >"$1"; }
# overwrite FILE OFFSET LENGTH: random bytes in place.
overwrite() {
  dd if=/dev/urandom of="$1" bs="$3" count=1 seek="$2" oflag=seek_bytes conv=notrunc status=none
}
log_mark() { wc -l <"$log"; }
# log_since MARK: "bytes requests" of the lines logged after MARK.
log_since() { tail -n +$(($1 + 1)) "$log" | awk '{ b += $2; n++ } END { printf "%.0f %d\n", b, n }'; }

# timed LABEL COMMAND...: runs it, adds its wall time and peak RSS to the run's.
run_wall=0
run_rss=0
timed() {
  local label=$1; shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/stdout" 2>"$work/stderr" || {
    echo "$label failed:"; tail -3 "$work/stdout"; cat "$work/stderr" "$work/time"; exit 1; }
  local wall rss
  read -r wall rss < <(tail -1 "$work/time")
  run_wall=$(awk -v a="$run_wall" -v b="$wall" 'BEGIN { print a + b }')
  ((rss > run_rss)) && run_rss=$rss
  return 0
}

record() {  # SCENARIO CLIENT MARK SIZE [INDEX_PER_GIB]
  echo "$1 $2 $(log_since "$3") $run_wall $run_rss $4 ${5:--}" >>"$results"
}

settings_for() {  # SCENARIO -> settings file
  local file=$work/$1/settings.json
  printf '{"fileServerBaseUrl":"https://127.0.0.1:%s/%s/launcher-files","contentKey":"%s","caFile":"%s"}' \
    "$client_tls" "$1" "$key" "$work/ca.pem" >"$file"
  echo "$file"
}

# The reply's filesToDownload as download_updates' payload.
payload_of() { tail -1 "$work/stdout" | jq -c '{args: {filesToDownload: .ok.filesToDownload}}'; }

index_per_gib() {  # PUBLISHED_DIR -> block index bytes per GiB of indexed files
  local index files
  index=$(find "$1/block-index" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }')
  files=$(find "$1/game-files" -type f -size +255k -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }')
  awk -v i="$index" -v f="$files" 'BEGIN { printf "%.0f", i / f * 1073741824 }'
}

# launcher_update SCENARIO INSTALL MODE SIZE: check (update or quick repair)
# then download, counted together.
launcher_update() {
  local scenario=$1 install=$2 mode=$3 size=$4
  local settings mark
  settings=$(settings_for "$scenario")
  run_wall=0 run_rss=0
  sync
  mark=$(log_mark)
  if [ "$mode" = repair ]; then
    timed "repair_check on $scenario" "$cli" --install-dir "$install" --settings "$settings" repair_check '{"args":{"mode":"quick"}}'
  else
    timed "check_for_updates on $scenario" "$cli" --install-dir "$install" --settings "$settings" check_for_updates
  fi
  payload_of >"$work/payload.json"
  timed "download_updates on $scenario" "$cli" --install-dir "$install" --settings "$settings" download_updates - \
    <"$work/payload.json"
  record "$scenario" launcher "$mark" "$size" "$(index_per_gib "$www/$scenario/launcher-files")"
}

# peers SCENARIO NEW SEED SIZE: zsync and casync rebuild NEW from SEED.
peers() {
  local scenario=$1 new=$2 seed=$3 size=$4
  local served=$www/$scenario/peers mark
  mkdir -p "$served"
  ln "$new" "$served/new.bin"
  (cd "$served" && zsyncmake -u "http://127.0.0.1:$client_http/$scenario/peers/new.bin" -o new.bin.zsync new.bin)
  chmod -R a+rX "$served"
  run_wall=0 run_rss=0
  rm -f "$work/peer.out"
  sync
  mark=$(log_mark)
  (cd "$work" && timed "zsync on $scenario" zsync -q -i "$seed" -o "$work/peer.out" \
    "http://127.0.0.1:$client_http/$scenario/peers/new.bin.zsync")
  read -r run_wall run_rss < <(tail -1 "$work/time")
  cmp -s "$new" "$work/peer.out" || { echo "zsync rebuilt a different file on $scenario"; exit 1; }
  record "$scenario" zsync "$mark" "$size"
  rm -f "$work/peer.out" "$work"/*.zs-old
  if [ "$casync_state" = ok ]; then
    casync make --store="$served/store" "$served/new.caibx" "$new" >/dev/null
    chmod -R a+rX "$served"
    run_wall=0 run_rss=0
    sync
    mark=$(log_mark)
    timed "casync on $scenario" casync extract --store="http://127.0.0.1:$client_http/$scenario/peers/store" \
      --seed="$seed" "http://127.0.0.1:$client_http/$scenario/peers/new.caibx" "$work/peer.out"
    cmp -s "$new" "$work/peer.out" || { echo "casync rebuilt a different file on $scenario"; exit 1; }
    record "$scenario" casync "$mark" "$size"
    rm -f "$work/peer.out"
  fi
  rm -rf "$served"
}

# single_file SCENARIO: OLD and NEW made by the caller in $work/SCENARIO; the
# release holds the one file data/big.pak.
single_file() {
  local scenario=$1 dir=$work/$1
  local published=$www/$1/launcher-files size
  size=$(stat -c %s "$dir/new")
  mkdir -p "$dir/release/game-files/data" "$dir/install"
  ln "$dir/old" "$dir/release/game-files/data/big.pak"
  publish_release "$dir/release" "$published" 1.0
  cp -r "$published/game-files/." "$dir/install/"
  rm "$dir/release/game-files/data/big.pak"
  ln "$dir/new" "$dir/release/game-files/data/big.pak"
  publish_release "$dir/release" "$published" 2.0
  chmod -R a+rX "$www"
  launcher_update "$scenario" "$dir/install" update "$size"
  cmp -s "$dir/new" "$dir/install/data/big.pak" || { echo "the launcher installed a different file on $scenario"; exit 1; }
  rm -rf "$dir/install" "$dir/release" "$published"
  peers "$scenario" "$dir/new" "$dir/old" "$size"
  rm -rf "$dir" "${www:?}/$scenario"
}

scenario_edits() {
  mkdir -p "$work/edits"
  random_file "$work/edits/old" "$big"
  cp "$work/edits/old" "$work/edits/new"
  for ((n = 0; n < 16; n++)); do overwrite "$work/edits/new" $((n * big / 16 + 12345 * n)) 65536; done
  single_file edits
}

scenario_insert() {
  mkdir -p "$work/insert"
  random_file "$work/insert/old" "$mid"
  { head -c 100 /dev/urandom; cat "$work/insert/old"; } >"$work/insert/new"
  single_file insert
}

scenario_append() {
  mkdir -p "$work/append"
  random_file "$work/append/old" "$mid"
  { cat "$work/append/old"; head -c "$appended" /dev/urandom; } >"$work/append/new"
  single_file append
}

scenario_release() {
  local dir=$work/release published=$www/release/launcher-files
  mkdir -p "$dir/release/game-files/data" "$dir/install"
  for ((n = 0; n < release_files; n++)); do
    random_file "$(printf '%s/release/game-files/data/f%03d.pak' "$dir" "$n")" "$release_file_size"
  done
  publish_release "$dir/release" "$published" 1.0
  cp -r "$published/game-files/." "$dir/install/"
  for ((n = 0; n < release_changed; n++)); do
    overwrite "$(printf '%s/release/game-files/data/f%03d.pak' "$dir" $((n * release_files / release_changed)))" \
      $((release_file_size / 3)) 65536
  done
  publish_release "$dir/release" "$published" 2.0
  chmod -R a+rX "$www"
  launcher_update release "$dir/install" update $((release_files * release_file_size))
  diff -r "$dir/release/game-files" "$dir/install" -x '*.json' -x 'version-cache.txt' -x '*.log' -q >/dev/null ||
    { echo "the launcher's installation differs from the release"; exit 1; }
  rm -rf "$dir" "${www:?}/release"
}

scenario_rename() {
  local dir=$work/rename published=$www/rename/launcher-files
  mkdir -p "$dir/release/game-files/data" "$dir/install"
  random_file "$dir/old" "$mid"
  cp "$dir/old" "$dir/new"
  for ((n = 0; n < 4; n++)); do overwrite "$dir/new" $((n * mid / 4 + 54321 * n + 999)) 65536; done
  ln "$dir/old" "$dir/release/game-files/data/big.pak"
  publish_release "$dir/release" "$published" 1.0
  cp -r "$published/game-files/." "$dir/install/"
  rm "$dir/release/game-files/data/big.pak"
  ln "$dir/new" "$dir/release/game-files/data/world.pak"
  publish_release "$dir/release" "$published" 2.0
  chmod -R a+rX "$www"
  launcher_update rename "$dir/install" update "$mid"
  cmp -s "$dir/new" "$dir/install/data/world.pak" || { echo "the launcher installed a different file on rename"; exit 1; }
  rm -rf "$dir/install" "$dir/release" "$published"
  peers rename "$dir/new" "$dir/old" "$mid"
  rm -rf "$dir" "${www:?}/rename"
}

scenario_resume() {
  local dir=$work/resume published=$www/resume/launcher-files settings
  mkdir -p "$dir/release/game-files/data" "$dir/install"
  random_file "$dir/new" "$big"
  ln "$dir/new" "$dir/release/game-files/data/big.pak"
  publish_release "$dir/release" "$published" 1.0
  chmod -R a+rX "$www"
  settings=$(settings_for resume)
  "$cli" --install-dir "$dir/install" --settings "$settings" check_for_updates >"$work/stdout"
  payload_of >"$work/payload.json"
  # The first run, killed once its download holds 70 % of the file.
  local partial=$dir/install/data/.big.pak.ql-download target=$((big * 7 / 10)) have=0 mark
  mark=$(log_mark)
  # Started and watched from one process: the poll must not lag behind a
  # loopback download (a fork per look, or the poller's own start, would).
  python3 - "$partial" "$target" "$work/payload.json" \
    "$cli" --install-dir "$dir/install" --settings "$settings" download_updates - <<'EOF'
import os, signal, subprocess, sys, time
path, target, payload, command = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
with open(payload) as stdin:
    run = subprocess.Popen(command, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while run.poll() is None:
    try:
        if os.stat(path).st_size >= target:
            break
    except FileNotFoundError:
        pass
    time.sleep(0.0002)
run.send_signal(signal.SIGKILL)
run.wait()
EOF
  have=$(stat -c %s "$partial" 2>/dev/null || echo 0)
  ((have > 0 && have < big)) || { echo "the first resume run was not caught before its end ($have bytes kept)"; exit 1; }
  # nginx logs the cut request once it notices the closed connection: wait
  # for that line so that it is not counted as the second run's.
  for _ in $(seq 200); do
    grep -q 'game-files/data/big.pak' < <(tail -n +$((mark + 1)) "$log") && break
    sleep 0.05
  done
  echo "resume: first run killed with $have of $big bytes ($((have * 100 / big)) %) in $(basename "$partial")" >>"$work/notes"
  launcher_update resume "$dir/install" update "$big"
  cmp -s "$dir/new" "$dir/install/data/big.pak" || { echo "the launcher installed a different file on resume"; exit 1; }
  rm -rf "$dir/install" "$dir/release" "$published"
  # The peers: seeded with what the launcher's first run kept, what their own
  # interrupted download would hold.
  head -c "$have" "$dir/new" >"$dir/seed"
  peers resume "$dir/new" "$dir/seed" "$big"
  rm -rf "$dir" "${www:?}/resume"
}

scenario_repair() {
  local dir=$work/repair published=$www/repair/launcher-files
  mkdir -p "$dir/release/game-files/data" "$dir/install/data"
  random_file "$dir/new" "$big"
  ln "$dir/new" "$dir/release/game-files/data/big.pak"
  publish_release "$dir/release" "$published" 1.0
  chmod -R a+rX "$www"
  cp "$dir/new" "$dir/install/data/big.pak"
  for n in 1 2 3; do overwrite "$dir/install/data/big.pak" $((n * big / 4 + 777)) 4096; done
  cp "$dir/install/data/big.pak" "$dir/damaged"
  launcher_update repair "$dir/install" repair "$big"
  cmp -s "$dir/new" "$dir/install/data/big.pak" || { echo "the launcher repaired to a different file"; exit 1; }
  rm -rf "$dir/install" "$dir/release" "$published"
  peers repair "$dir/new" "$dir/damaged" "$big"
  rm -rf "$dir" "${www:?}/repair"
}

: >"$work/notes"
for scenario in $scenarios; do
  echo "scenario $scenario ..." >&2
  "scenario_$scenario"
done

line_text="loopback"
[ $line = 1 ] && line_text="through bench/line_sim.py, 40 ms RTT, 100 Mbit/s"
http_text="HTTP/2"
[ -z "$tls_http2" ] && http_text="HTTP/1.1 only"
echo "delta bench: nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), launcher over TLS 1.3 ($http_text), zsync and casync over HTTP, $line_text; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
echo "zsync $(zsync -V 2>/dev/null | head -1 | awk '{print $2}'); casync: $casync_state"
cat "$work/notes"
echo "bytes = body bytes nginx sent for the run (file list, indexes, control files included); launcher wall s and peak RSS = check + download"
awk -v line="$line" '
  function human(b) { return b >= 1048576 ? sprintf("%.2f MiB", b / 1048576) : sprintf("%.1f KiB", b / 1024) }
  {
    printf "%-8s %-9s %12s %7.2f%% %9d %8.2f %9.1f MiB %12s", $1, $2, human($3), $3 / $7 * 100, $4, $5, $6 / 1024,
      $8 == "-" ? "-" : human($8)
    # On the line: the time its rate alone needs for the bytes fetched.
    if (line == 1) printf " %8.2f", $3 / 12500000
    printf "\n"
  }
  BEGIN {
    printf "%-8s %-9s %12s %8s %9s %8s %13s %12s", "scenario", "client", "fetched", "of size", "requests", "wall s", "peak RSS", "index/GiB"
    if (line == 1) printf " %8s", "wire s"
    printf "\n"
  }
' "$results"
