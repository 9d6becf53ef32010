#!/usr/bin/env bash
# Serves a kest-publish content root with nginx in the foreground until killed:
#   nginx-serve.sh ROOT STATE_DIR
# STATE_DIR receives the wrapping nginx.conf, the pid file, the logs and nginx's
# temporary folders; the address and port are those of ROOT/nginx-server.conf.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: nginx-serve.sh ROOT STATE_DIR" >&2; exit 2; }
root=$(cd "$1" && pwd)
[ -f "$root/nginx-server.conf" ] || { echo "nginx-serve.sh: $root has no nginx-server.conf" >&2; exit 1; }
mkdir -p "$2/tmp"
state=$(cd "$2" && pwd)
user_line=""
# As root nginx would drop its workers to "nobody", who may not read the root.
[ "$(id -u)" = 0 ] && user_line="user root;"
cat >"$state/nginx.conf" <<CONF
$user_line
worker_processes 2;
pid "$state/nginx.pid";
error_log "$state/error.log" warn;
events { worker_connections 512; }
http {
    access_log "$state/access.log";
    client_body_temp_path "$state/tmp/body";
    proxy_temp_path "$state/tmp/proxy";
    fastcgi_temp_path "$state/tmp/fastcgi";
    uwsgi_temp_path "$state/tmp/uwsgi";
    scgi_temp_path "$state/tmp/scgi";
    include "$root/nginx-server.conf";
}
CONF
exec nginx -p "$state" -c "$state/nginx.conf" -e "$state/error.log" -g 'daemon off;'
