#!/usr/bin/env bash
# Puts nginx or haproxy in front of a gRPC service as a TLS proxy, for the interoperability
# tests: it takes the client's mutual TLS on 127.0.0.1:6060 (certificates of the PKI that
# scripts/dev-pki.sh made under PKI) and carries each call over HTTP/2 and mutual TLS of its
# own, with the same client certificate, to the service on 127.0.0.1:6061.
#   front.sh nginx|haproxy PROXY_PATH DIR PKI
# Writes its configuration under DIR, prints "listening on 127.0.0.1:6060" once the port is
# open, and becomes the proxy in the foreground: SIGTERM ends it and leaves nothing behind.
set -euo pipefail
kind=$1 proxy=$2 dir=$3 pki=$4
listen=127.0.0.1:6060 service=127.0.0.1:6061
case $kind in
  nginx)
    mkdir -p "$dir/temp"
    cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  server {
    listen $listen ssl http2;
    ssl_certificate $pki/server/server.crt;
    ssl_certificate_key $pki/server/server.key;
    ssl_client_certificate $pki/cert/root_ca.crt;
    ssl_verify_client on;
    ssl_verify_depth 2;  # the client's leaf, its intermediate, the root
    location / {
      grpc_pass grpcs://$service;
      grpc_ssl_certificate $pki/cert/client.crt;
      grpc_ssl_certificate_key $pki/cert/client.key;
      grpc_ssl_trusted_certificate $pki/cert/root_ca.crt;
      grpc_ssl_verify on;
      grpc_ssl_name localhost;
      grpc_ssl_server_name on;
    }
  }
}
CONF
    command=("$proxy" -p "$dir" -c "$dir/nginx.conf" -e stderr)
    ;;
  haproxy)
    cat "$pki/server/server.crt" "$pki/server/server.key" >"$dir/server.pem"
    cat "$pki/cert/client.crt" "$pki/cert/client.key" >"$dir/client.pem"
    cat >"$dir/haproxy.cfg" <<CONF
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend grpc
  bind $listen ssl crt $dir/server.pem ca-file $pki/cert/root_ca.crt verify required alpn h2
  default_backend service
backend service
  server service $service ssl crt $dir/client.pem ca-file $pki/cert/root_ca.crt verify required verifyhost localhost sni str(localhost) alpn h2
CONF
    command=("$proxy" -db -f "$dir/haproxy.cfg")
    ;;
  *)
    echo "front.sh: unknown proxy $kind" >&2
    exit 2
    ;;
esac
# Says "listening" once the port is open; gives up after 10 s (the proxy says why on stderr).
(for _ in $(seq 200); do
   if [ -n "$(ss -Hltn "sport = :${listen##*:}")" ]; then
     echo "listening on $listen"
     exit 0
   fi
   sleep 0.05
 done) &
exec "${command[@]}"
