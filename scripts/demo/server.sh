#!/usr/bin/env bash
# The demo's file server: nginx (Debian's nginx-light) on 127.0.0.1 over HTTPS,
# serving a published folder as /launcher-files.
#   scripts/demo/server.sh start STATE_DIR PUBLISHED_DIR   prints the base URL
#   scripts/demo/server.sh stop STATE_DIR
# STATE_DIR receives the certificates (make-ca.sh), nginx.conf, the pid file,
# error.log and access.log: one line per request, "METHOD URI STATUS BYTES",
# which the end-to-end test counts. A free port is found by trying.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command=${1:?usage: server.sh start STATE_DIR PUBLISHED_DIR | stop STATE_DIR}
state=${2:?state folder missing}
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

stop() {
  [ -f "$state/nginx.pid" ] || return 0
  local pid
  pid=$(cat "$state/nginx.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -TERM "$pid" 2>/dev/null || true
  fi
  rm -f "$state/nginx.pid"
}

write_config() {
  local port=$1 published=$2
  # nginx starts its workers as another user only when it runs as root; they
  # must read the published folder wherever it is, so keep the caller's user.
  local user_line=""
  if [ "$(id -u)" = 0 ]; then user_line="user root;"; fi
  cat > "$state/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon on;
pid $state/nginx.pid;
error_log $state/error.log warn;
events { worker_connections 64; }
http {
  log_format demo '\$request_method \$request_uri \$status \$body_bytes_sent';
  access_log $state/access.log demo;
  client_body_temp_path $state/tmp/body;
  proxy_temp_path $state/tmp/proxy;
  fastcgi_temp_path $state/tmp/fastcgi;
  uwsgi_temp_path $state/tmp/uwsgi;
  scgi_temp_path $state/tmp/scgi;
  types { application/json json; text/plain txt; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $state/server.pem;
    ssl_certificate_key $state/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location /launcher-files/ {
      alias $published/;
    }
  }
}
CONF
}

case $command in
  start)
    published=$(cd "${3:?published folder missing}" && pwd)
    mkdir -p "$state/tmp"
    state=$(cd "$state" && pwd)
    stop
    bash "$here/make-ca.sh" "$state"
    : > "$state/access.log"
    for _ in $(seq 20); do
      port=$((20000 + RANDOM % 40000))
      write_config "$port" "$published"
      : > "$state/error.log"
      if "$nginx_bin" -e "$state/error.log" -c "$state/nginx.conf" -p "$state" 2>>"$state/error.log"; then
        for _ in $(seq 50); do [ -s "$state/nginx.pid" ] && break; sleep 0.1; done
        echo "$port" > "$state/port"
        echo "https://127.0.0.1:$port/launcher-files"
        exit 0
      fi
      grep -q "Address already in use" "$state/error.log" || { cat "$state/error.log" >&2; exit 1; }
    done
    echo "server.sh: no free port found" >&2
    exit 1
    ;;
  stop)
    [ -d "$state" ] && state=$(cd "$state" && pwd) && stop
    ;;
  *)
    echo "usage: server.sh start STATE_DIR PUBLISHED_DIR | stop STATE_DIR" >&2
    exit 2
    ;;
esac
