#!/usr/bin/env bash
# Makes a development PKI for the client and the stand-in service under DIR:
#   dev-pki.sh DIR [SERVICE_NAME [cn-only]]
# (cn-only: the server certificate names the service in its common name alone, no DNS name)
#   DIR/cert/root_ca.crt              service CA (trusted by the client and the service)
#   DIR/cert/client.crt, client.key   client leaf + intermediate chain, RSA key ("RSA PRIVATE KEY")
#   DIR/server/server.crt, server.key server certificate for NAME (default localhost)
# DIR is laid out as a default certificate set, so TESMOR_CERT_DIR=DIR works as it is.
set -euo pipefail
dir=${1:?usage: dev-pki.sh DIR [SERVICE_NAME]}
name=${2:-localhost}
san="subjectAltName=DNS:$name"
[ "${3:-}" = cn-only ] && san=""
mkdir -p "$dir/cert" "$dir/server" "$dir/work"
w=$dir/work
cd "$w"

cat > ext.cnf <<CNF
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[server]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
$san
[client]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth
CNF

quiet() { "$@" >/dev/null 2>&1 || { echo "dev-pki: failed: $*" >&2; exit 1; }; }

# Service CA (self-signed root).
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout root_ca.key -out root_ca.crt \
  -days 3650 -subj "/CN=tesmor dev root CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"

# Intermediate CA for client certificates.
quiet openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj "/CN=tesmor dev client CA"
quiet openssl x509 -req -in inter.csr -CA root_ca.crt -CAkey root_ca.key -CAcreateserial \
  -out inter.crt -days 3650 -extfile ext.cnf -extensions ca

# Server certificate for the service name.
quiet openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=$name"
quiet openssl x509 -req -in server.csr -CA root_ca.crt -CAkey root_ca.key -CAcreateserial \
  -out server.crt -days 3650 -extfile ext.cnf -extensions server

# Client leaf, its key in the RSA-specific PEM form.
quiet openssl genrsa -traditional -out client.key 2048
quiet openssl req -new -key client.key -out client.csr -subj "/CN=tesmor dev client"
quiet openssl x509 -req -in client.csr -CA inter.crt -CAkey inter.key -CAcreateserial \
  -out client_leaf.crt -days 3650 -extfile ext.cnf -extensions client

cat client_leaf.crt inter.crt > "$dir/cert/client.crt"
cp client.key "$dir/cert/client.key"
cp root_ca.crt "$dir/cert/root_ca.crt"
cp server.crt server.key "$dir/server/"
cp root_ca.key inter.crt inter.key "$dir/server/"
chmod 600 "$dir/cert/client.key" "$dir/server/server.key" "$dir/server/root_ca.key" "$dir/server/inter.key"
cd / && rm -rf "$w"
