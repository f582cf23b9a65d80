#!/usr/bin/env bash
# Downloads through a simulated player's line: how close each client comes to
# what the line allows. nginx (TLS 1.3) serves a published release on loopback
# twice, one port offering HTTP/2 and HTTP/1.1, one offering HTTP/1.1 only;
# bench/line_sim.py puts a line (fixed one-way delay each way, one rate cap per
# direction shared by all connections) in front of both. In one run and on
# the same sets:
#   launcher-h2  launcher-cli download_updates, server offering HTTP/2
#   launcher-h1  the same, server offering HTTP/1.1 only
#   curl-seq     curl --http1.1, one process, one connection, one file after another
#   curl-par     curl -Z --http2, one process, transfers in parallel
#   curl-par-h1  curl -Z --http1.1, the same over HTTP/1.1 (a connection per
#                transfer, up to 50)
# Each is printed as a ratio to the line's limit: bytes / rate + 3 round trips
# (TCP handshake, TLS handshake, first request).
#
#   bench/line_bench.sh [--quick] [BUILD_DIR]      (default build/release)
#
# Sets: at 40 ms / 100 Mbit/s 1 x 256 MiB, 200 x 1 MiB, 2,000 x 64 KiB; at
# 150 ms / 20 Mbit/s 1 x 32 MiB, 30 x 1 MiB, 300 x 64 KiB. --quick: smaller
# sets for trying. QL_LINE_CLIENTS="launcher-h2 curl-par" picks clients,
# QL_LINE_PROFILES=slow the lines, QL_LINE_SETS="small" the sets,
# QL_LINE_REQUESTS_AHEAD=N the launcher's
# "requestsAhead" setting (default: the launcher's own).
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
if [ "${1:-}" = --quick ]; then quick=1; shift; fi
build=${1:-build/release}
case $build in /*) ;; *) build=$PWD/$build ;; esac
clients=${QL_LINE_CLIENTS:-launcher-h2 launcher-h1 curl-seq curl-par curl-par-h1}
profiles=${QL_LINE_PROFILES:-fast slow}

# profile: NAME RTT_MS MBIT, then sets: PROFILE SET COUNT SIZE
if [ $quick = 1 ]; then
  sets="fast big 1 33554432
fast mid 30 1048576
fast small 200 65536
slow big 1 8388608
slow mid 8 1048576
slow small 50 65536"
else
  sets="fast big 1 268435456
fast mid 200 1048576
fast small 2000 65536
slow big 1 33554432
slow mid 30 1048576
slow small 300 65536"
fi
declare -A rtt_ms=([fast]=40 [slow]=150) mbit=([fast]=100 [slow]=20)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQL_BUILD_WINDOW=OFF >/dev/null
fi
cmake --build "$build" -j2 --target launcher-cli launcher-publish >/dev/null
cli=$build/tools/cli/launcher-cli
publish=$build/tools/publish/launcher-publish

work=$(mktemp -d /tmp/ql-line-bench-XXXXXX)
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

# The release: game-files/SET-SIZE/fNNNN.bin, as many as the largest set of
# that shape needs, plus one byte for the idle run. Published as a release is.
release=$work/release/game-files
mkdir -p "$release"
head -c 1 /dev/zero >"$release/idle.bin"
while read -r _ set count size; do
  dir=$release/$set-$size
  mkdir -p "$dir"
  for ((n = 0; n < count; n++)); do
    name=$(printf '%s/f%04d.bin' "$dir" "$n")
    [ -e "$name" ] || head -c "$size" /dev/urandom >"$name"
  done
done <<<"$sets"
key=line-bench-content-key-32-bytes!
"$publish" "$work/release" "$work/www/launcher-files" --version 1.0 --key "$key" >/dev/null
# The lists name each file's hash (XXH32, as the release lists do): only
# such items are asked for ahead.
declare -A hashes
while read -r hash name; do hashes[${name#"$release"/}]=$hash; done < <(find "$release" -type f -exec xxh32sum {} +)
rm -rf "$work/release"

port_h2=$((20000 + RANDOM % 20000))
port_h1=$((port_h2 + 1))
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  ssl_certificate $work/server.pem;
  ssl_certificate_key $work/server.key;
  ssl_protocols TLSv1.3;
  root $work/www;
  server { listen 127.0.0.1:$port_h2 ssl http2; }
  server { listen 127.0.0.1:$port_h1 ssl; }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx.conf" &
pids+=($!)
for _ in $(seq 50); do
  curl -s -o /dev/null --cacert "$work/ca.pem" "https://127.0.0.1:$port_h1/launcher-files/version.xq" && break
  sleep 0.1
done

# Lists per set: the launcher's payload and a curl config.
while read -r profile set count size; do
  {
    printf '{"args":{"filesToDownload":['
    for ((n = 0; n < count; n++)); do
      [ $n = 0 ] || printf ','
      path=$(printf '%s-%s/f%04d.bin' "$set" "$size" "$n")
      printf '{"path":"%s","source":"game-files","size":%s,"hash":"%s"}' "$path" "$size" "${hashes[$path]}"
    done
    printf ']}}'
  } >"$work/$profile-$set.json"
  for ((n = 0; n < count; n++)); do
    printf 'url = "https://127.0.0.1:LINE_PORT/launcher-files/game-files/%s-%s/f%04d.bin"\n' "$set" "$size" "$n"
    printf 'output = "%s/out/%s-%s/f%04d.bin"\n' "$work" "$set" "$size" "$n"
  done >"$work/$profile-$set.curl"
done <<<"$sets"
printf '{"args":{"filesToDownload":[{"path":"idle.bin","source":"game-files","size":1,"hash":"%s"}]}}' \
  "${hashes[idle.bin]}" >"$work/idle.json"

results=$work/results
: >"$results"
line_pid=
start_line() {  # PROFILE: the line in front of both ports
  if [ -n "$line_pid" ]; then kill "$line_pid"; wait "$line_pid" 2>/dev/null || true; fi
  line_h2=$((port_h2 + 2))
  line_h1=$((port_h2 + 3))
  coproc LINE { exec python3 bench/line_sim.py --rtt-ms "${rtt_ms[$1]}" --mbit "${mbit[$1]}" \
    "$line_h2:$port_h2" "$line_h1:$port_h1" 2>>"$work/line.log"; }
  line_pid=$LINE_PID
  pids+=("$line_pid")
  read -r ready <&"${LINE[0]}"
  [ "$ready" = ready ]
}

settings() {  # PORT -> settings file for the launcher
  local ahead=
  [ -n "${QL_LINE_REQUESTS_AHEAD:-}" ] && ahead=",\"requestsAhead\":$QL_LINE_REQUESTS_AHEAD"
  printf '{"fileServerBaseUrl":"https://127.0.0.1:%s/launcher-files","contentKey":"%s","caFile":"%s"%s}' \
    "$1" "$key" "$work/ca.pem" "$ahead" >"$work/settings-$1.json"
  echo "$work/settings-$1.json"
}

# run PROFILE SET CLIENT BYTES FILES: times one client and checks its output.
run() {
  local profile=$1 set=$2 client=$3 bytes=$4 count=$5
  local out=$work/out
  rm -rf "$out"; mkdir -p "$out"
  sync
  local command
  case $client in
    launcher-h2 | launcher-h1 | idle)
      local port=$line_h2
      [ "$client" = launcher-h1 ] && port=$line_h1
      local list=$work/$profile-$set.json
      [ "$client" = idle ] && list=$work/idle.json
      command=("$cli" --install-dir "$out" --settings "$(settings "$port")" download_updates -)
      ;;
    curl-seq)
      sed "s/LINE_PORT/$line_h1/" "$work/$profile-$set.curl" >"$work/list.curl"
      command=(curl --http1.1 -s -S --fail --create-dirs --cacert "$work/ca.pem" -K "$work/list.curl")
      list=/dev/null
      ;;
    curl-par)
      sed "s/LINE_PORT/$line_h2/" "$work/$profile-$set.curl" >"$work/list.curl"
      command=(curl -Z --http2 -s -S --fail --create-dirs --cacert "$work/ca.pem" -K "$work/list.curl")
      list=/dev/null
      ;;
    curl-par-h1)
      # curl's own parallel mode over HTTP/1.1: up to 50 transfers at once,
      # each on a connection of its own.
      sed "s/LINE_PORT/$line_h1/" "$work/$profile-$set.curl" >"$work/list.curl"
      command=(curl -Z --http1.1 -s -S --fail --create-dirs --cacert "$work/ca.pem" -K "$work/list.curl")
      list=/dev/null
      ;;
  esac
  /usr/bin/time -f '%e %M' -o "$work/time" "${command[@]}" <"$list" >"$work/stdout" 2>"$work/stderr" || {
    echo "$client failed on $profile $set:"; tail -3 "$work/stdout"; cat "$work/stderr" "$work/time"; exit 1; }
  local written
  written=$(find "$out" -type f -name '*.bin' -printf '%s\n' | awk '{s += $1} END {printf "%.0f\n", s}')
  if [ "$written" != "$bytes" ]; then echo "$client wrote $written bytes on $profile $set, expected $bytes"; exit 1; fi
  read -r wall rss <"$work/time"
  echo "$profile $set $client $bytes $wall $rss $count" >>"$results"
  rm -rf "$out"
}

for profile in $profiles; do
  start_line "$profile"
  run "$profile" idle idle 1 1
  while read -r p set count size; do
    [ "$p" = "$profile" ] || continue
    case " ${QL_LINE_SETS:-$set} " in *" $set "*) ;; *) continue ;; esac
    for client in $clients; do run "$profile" "$set" "$client" $((count * size)) "$count"; done
  done <<<"$sets"
done

echo "line bench: nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), TLS 1.3, through bench/line_sim.py; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
echo "fast = 40 ms RTT, 100 Mbit/s; slow = 150 ms RTT, 20 Mbit/s; limit = bytes / rate + 3 RTT"
awk -v fast_rtt=0.040 -v fast_rate=12500000 -v slow_rtt=0.150 -v slow_rate=2500000 '
  function limit(p, b) { return p == "fast" ? b / fast_rate + 3 * fast_rtt : b / slow_rate + 3 * slow_rtt }
  $2 == "idle" { idle[$1] = $6; next }
  { n++; row[n] = $0 }
  END {
    printf "%-5s %-6s %5s %-12s %8s %8s %7s %10s %10s\n", "line", "set", "files", "client", "wall s", "limit s", "ratio", "peak RSS", "over idle"
    for (i = 1; i <= n; i++) {
      split(row[i], f, " "); p = f[1]; lim = limit(p, f[4]); ratio = f[5] / lim
      over = f[3] ~ /^launcher/ ? sprintf("%7.1f MiB", (f[6] - idle[p]) / 1024) : "-"
      printf "%-5s %-6s %5s %-12s %8.2f %8.2f %6.2fx %6.1f MiB %10s\n", p, f[2], f[7], f[3], f[5], lim, ratio, f[6] / 1024, over
      if (f[3] ~ /^launcher/) {
        aim = f[3] == "launcher-h1" ? 1.25 : (p == "fast" ? 1.10 : 1.15)
        if (ratio > aim) miss = miss sprintf("  %s %s %s %.2fx > %.2fx\n", p, f[2], f[3], ratio, aim)
        if (f[6] - idle[p] > 48 * 1024) miss = miss sprintf("  %s %s %s RSS %.1f MiB over idle > 48\n", p, f[2], f[3], (f[6] - idle[p]) / 1024)
      }
    }
    for (p in idle) printf "idle launcher RSS (%s): %.1f MiB\n", p, idle[p] / 1024
    printf "aims: launcher-h2 <= 1.10x (fast), <= 1.15x (slow); launcher-h1 <= 1.25x; RSS <= idle + 48 MiB\n"
    if (miss != "") printf "missed:\n%s", miss; else print "all aims met"
  }' "$results"
