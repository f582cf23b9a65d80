#!/usr/bin/env bash
# Download throughput, CPU and memory of the launcher's download run against
# two peers, all three fetching from the same loopback HTTPS server (nginx,
# TLS 1.3, HTTP/1.1) in one run:
#   launcher   bench/download_bench.cpp: download_updates driven by a minimal host
#   reference  bench/reference_client.cpp: the launcher's pattern alone (one
#              connection, 64 KiB reads, write, fsync each file, next file)
#   curl       the curl tool: one process, one connection, files written, no fsync
# Workloads: one 2 GiB file, and 2,000 files of 1 MiB.
#
#   bench/download_bench.sh [BUILD_DIR]      (default build/release)
#
# QL_BENCH_SMALL_FILES and QL_BENCH_SMALL_SIZE set the small workload (for
# example 20000 and 65536), QL_BENCH_BIG_SIZE the big one.
# QL_BENCH_REQUESTS_AHEAD=0 runs the launcher with one request at a time (its
# "requestsAhead" setting), the way to compare both in the same conditions.
# QL_BENCH_BEFORE=PATH adds a fourth client, "before": the download_bench of
# another build (an earlier commit's), run just before the launcher on each
# workload, so that a change is measured against the same server, disk state
# and reference in one run.
#
# The server's files are sparse (no disk space); each client's output is
# deleted right after its run, so at most one 2 GiB copy is on disk at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
small_files=${QL_BENCH_SMALL_FILES:-2000}
small_size=${QL_BENCH_SMALL_SIZE:-1048576}
big_size=${QL_BENCH_BIG_SIZE:-2147483648}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQL_BUILD_WINDOW=OFF -DQL_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" -j2 --target download_bench reference_client >/dev/null
launcher_bin=$PWD/$build/bench/download_bench
reference_bin=$PWD/$build/bench/reference_client

work=$(mktemp -d /tmp/ql-download-bench-XXXXXX)
chmod 755 "$work"  # nginx's workers drop root and must read the served files
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Certificates: a throwaway authority and a server certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null

# The served tree: launcher-files/game-files/{big.bin,small/fNNNN.bin}.
files=$work/www/launcher-files/game-files
mkdir -p "$files/small"
truncate -s "$big_size" "$files/big.bin"
printf 'big.bin %s\n' "$big_size" >"$work/big.list"
: >"$work/small.list"
for ((n = 0; n < small_files; n++)); do
  name=$(printf 'small/f%05d.bin' "$n")
  truncate -s "$small_size" "$files/$name"
  printf '%s %s\n' "$name" "$small_size" >>"$work/small.list"
done

port=$((20000 + RANDOM % 20000))
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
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
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.3;
    root $work/www;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx.conf" &
nginx_pid=$!
base=https://127.0.0.1:$port/launcher-files
for _ in $(seq 50); do
  curl -s -o /dev/null --cacert "$work/ca.pem" "$base/game-files/small/f00000.bin" && break
  sleep 0.1
done

# run NAME WORKLOAD BYTES COMMAND...: times one client and checks its output.
results=$work/results
: >"$results"
run() {
  local name=$1 workload=$2 bytes=$3; shift 3
  local out=$work/out
  rm -rf "$out"; mkdir -p "$out"
  sync
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$work/stdout" 2>"$work/stderr" || {
    echo "$name failed on $workload:"; cat "$work/stderr"; exit 1; }
  local written
  written=$(find "$out" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f\n", s}')
  if [ "$written" != "$bytes" ]; then echo "$name wrote $written bytes on $workload, expected $bytes"; exit 1; fi
  local extra=""
  if [ "$name" = launcher ] || [ "$name" = before ]; then
    extra=$(sed -n 's/.*progress events, idle RSS \([0-9]*\) KiB, peak RSS \([0-9]*\) KiB/\1 \2/p' "$work/stdout")
  fi
  read -r wall user sys rss <"$work/time"
  echo "$workload $name $bytes $wall $user $sys $rss $extra" >>"$results"
  rm -rf "$out"
}

curl_config() {  # list -> curl config: url and output per file
  awk -v base="$base/game-files" -v out="$work/out" '{printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", base, $1, out, $1}' "$1"
}
curl_config "$work/big.list" >"$work/big.curl"
curl_config "$work/small.list" >"$work/small.curl"
cut -d' ' -f1 "$work/big.list" >"$work/big.paths"
cut -d' ' -f1 "$work/small.list" >"$work/small.paths"
small_bytes=$((small_files * small_size))

for workload in big small; do
  if [ $workload = big ]; then bytes=$big_size; else bytes=$small_bytes; fi
  if [ -n "${QL_BENCH_BEFORE:-}" ]; then
    run before $workload "$bytes" "$QL_BENCH_BEFORE" "$base" "$work/ca.pem" "$work/out" "$work/$workload.list"
  fi
  run launcher $workload "$bytes" "$launcher_bin" "$base" "$work/ca.pem" "$work/out" "$work/$workload.list"
  run reference $workload "$bytes" "$reference_bin" "$base/game-files" "$work/ca.pem" "$work/out" "$work/$workload.paths"
  run curl $workload "$bytes" curl --http1.1 -s -S --fail --create-dirs --cacert "$work/ca.pem" -K "$work/$workload.curl"
done

echo "download bench: nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), TLS 1.3, HTTP/1.1, loopback; $(nproc) cores"
echo "workloads: big = one file of $big_size B; small = $small_files files of $small_size B"
awk '
  { wl = $1; cl = $2; bytes[wl] = $3; wall[wl, cl] = $4; cpu[wl, cl] = $5 + $6; rss[wl, cl] = $7
    if (cl == "launcher") { idle[wl] = $8; peak[wl] = $9 } }
  END {
    printf "%-6s %-10s %9s %9s %8s %10s\n", "load", "client", "wall s", "MB/s", "CPU s", "peak RSS"
    n = split("big small", wls, " "); m = split("before launcher reference curl", cls, " ")
    for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) {
      w = wls[i]; c = cls[j]
      if (!((w, c) in wall)) continue
      printf "%-6s %-10s %9.2f %9.1f %8.2f %7.1f MiB\n", w, c, wall[w, c], bytes[w] / wall[w, c] / 1e6, cpu[w, c], rss[w, c] / 1024
    }
    for (i = 1; i <= n; i++) {
      w = wls[i]
      printf "%s: launcher/reference throughput %.2fx (aim >= 1.0), launcher/curl CPU %.2fx (aim <= 1.2), launcher/curl throughput %.2fx\n",
        w, wall[w, "reference"] / wall[w, "launcher"], cpu[w, "launcher"] / cpu[w, "curl"], wall[w, "curl"] / wall[w, "launcher"]
      if ((w, "before") in wall)
        printf "%s: time against the reference: before %.2fx, launcher %.2fx\n", w, wall[w, "before"] / wall[w, "reference"], wall[w, "launcher"] / wall[w, "reference"]
    }
    printf "big: launcher RSS idle %.1f MiB, peak %.1f MiB, growth %.1f MiB (aim <= 32)\n", idle["big"] / 1024, peak["big"] / 1024, (peak["big"] - idle["big"]) / 1024
  }' "$results"
