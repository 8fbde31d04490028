#!/usr/bin/env bash
# Usage: make-certs.sh DIR
# Minimal throw-away test PKI for the benchmarks, used only when the test
# suite's tests/servers/make-certs.sh is absent: ca.pem/ca.key, server.pem/
# server.key (CN=localhost, SAN localhost, 127.0.0.1, ::1) and dh.pem.
# Idempotent: existing files are kept.
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$1"
cd "$1"
umask 077
if [[ ! -s ca.pem || ! -s ca.key ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -sha256 \
    -subj "/O=irc bench/CN=irc bench test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  rm -f server.pem server.key
fi
if [[ ! -s server.pem || ! -s server.key ]]; then
  ext=$(mktemp)
  trap 'rm -f "$ext" server.csr' EXIT
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" >"$ext"
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/O=irc bench/CN=localhost" 2>/dev/null
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 16)" \
    -sha256 -days 3650 -extfile "$ext" -out server.pem 2>/dev/null
fi
[[ -s dh.pem ]] || openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem 2>/dev/null
chmod 600 ./*.key
chmod 644 ./*.pem
openssl verify -CAfile ca.pem -verify_hostname localhost server.pem >/dev/null
