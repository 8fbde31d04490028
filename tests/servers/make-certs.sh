#!/usr/bin/env bash
# Usage: make-certs.sh DIR
#
# Makes a throw-away test PKI in DIR with the openssl CLI. Idempotent: files
# that already exist are kept (delete DIR to start over). If ca.pem or ca.key
# is missing, every file signed by it is made anew.
#
#   ca.pem / ca.key                 test CA ("irc test CA"); point SSL_CERT_FILE here
#   server.pem / server.key         CN=localhost, SAN DNS:localhost IP:127.0.0.1 IP:::1
#   client.pem / client.key         CN=saslbot, clientAuth (SASL EXTERNAL)
#   client.sha256                   SHA-256 fingerprint of client.pem, lower-case hex
#                                   without colons (as InspIRCd/Atheme show it)
#   dh.pem                          RFC 7919 ffdhe2048 parameters (no generation wait)
#   expired.pem / expired.key       like server.pem, signed by the CA, expired in 2020
#   wronghost.pem / wronghost.key   signed by the CA, SAN DNS:wrong.example only
#   selfsigned.pem / selfsigned.key self-signed, SANs of server.pem
#   untrusted-ca.pem / .key         a second CA that no test trusts
#   untrusted.pem / untrusted.key   SANs of server.pem, signed by untrusted-ca
#
# Every *.pem server certificate here can be handed to ngircd.sh as CERT_BASENAME.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
cd "$dir"

umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/irc-certs.XXXXXX")
trap 'rm -rf "$work"' EXIT

SERVER_SAN="DNS:localhost,IP:127.0.0.1,IP:::1"

newkey() { # newkey FILE
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
}

extfile() { # extfile KIND SAN -> path of an x509v3 extension file
  local f="$work/ext.$RANDOM"
  case $1 in
    server)
      printf '%s\n' "basicConstraints=critical,CA:FALSE" \
        "keyUsage=critical,digitalSignature,keyEncipherment" \
        "extendedKeyUsage=serverAuth" "subjectAltName=$2" \
        "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" >"$f" ;;
    client)
      printf '%s\n' "basicConstraints=critical,CA:FALSE" \
        "keyUsage=critical,digitalSignature,keyEncipherment" \
        "extendedKeyUsage=clientAuth" \
        "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" >"$f" ;;
  esac
  echo "$f"
}

make_ca() { # make_ca BASENAME CN
  [[ -s $1.pem && -s $1.key ]] && return 1
  newkey "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days 3650 -subj "/O=irc tests/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem"
  return 0
}

sign() { # sign BASENAME CN KIND SAN CA_BASENAME
  local base=$1 cn=$2 kind=$3 san=$4 ca=$5
  [[ -s $base.pem && -s $base.key ]] && return 0
  newkey "$base.key"
  openssl req -new -key "$base.key" -subj "/O=irc tests/CN=$cn" -out "$work/$base.csr"
  openssl x509 -req -in "$work/$base.csr" -CA "$ca.pem" -CAkey "$ca.key" \
    -set_serial "0x$(openssl rand -hex 16)" -sha256 -days 3650 \
    -extfile "$(extfile "$kind" "$san")" -out "$base.pem" 2>/dev/null
}

# A certificate whose validity ended in the past: `openssl x509` cannot
# back-date, `openssl ca` can (-startdate/-enddate).
sign_expired() {
  [[ -s expired.pem && -s expired.key ]] && return 0
  newkey expired.key
  openssl req -new -key expired.key -subj "/O=irc tests/CN=localhost" -out "$work/expired.csr"
  mkdir -p "$work/ca/newcerts"
  : >"$work/ca/index.txt"
  openssl rand -hex 16 >"$work/ca/serial"
  cat >"$work/ca.cnf" <<EOF
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = $work/ca
database = \$dir/index.txt
new_certs_dir = \$dir/newcerts
serial = \$dir/serial
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[ any ]
organizationName = optional
commonName = supplied
[ ext ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $SERVER_SAN
EOF
  openssl ca -batch -notext -config "$work/ca.cnf" -extensions ext \
    -cert ca.pem -keyfile ca.key -in "$work/expired.csr" \
    -startdate 20200101000000Z -enddate 20200102000000Z -out expired.pem 2>/dev/null
}

if make_ca ca "irc test CA"; then
  # New CA: everything it signed before is worthless.
  rm -f server.pem server.key client.pem client.key client.sha256 \
    expired.pem expired.key wronghost.pem wronghost.key
fi
if make_ca untrusted-ca "irc untrusted test CA"; then
  rm -f untrusted.pem untrusted.key
fi

sign server localhost server "$SERVER_SAN" ca
sign client saslbot client "" ca
sign wronghost wrong.example server "DNS:wrong.example" ca
sign untrusted localhost server "$SERVER_SAN" untrusted-ca
sign_expired

if [[ ! -s selfsigned.pem || ! -s selfsigned.key ]]; then
  newkey selfsigned.key
  openssl req -x509 -new -key selfsigned.key -sha256 -days 3650 \
    -subj "/O=irc tests/CN=localhost" \
    -addext "basicConstraints=critical,CA:FALSE" \
    -addext "extendedKeyUsage=serverAuth" \
    -addext "subjectAltName=$SERVER_SAN" -out selfsigned.pem
fi

if [[ ! -s dh.pem ]]; then
  openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem 2>/dev/null
fi

if [[ ! -s client.sha256 || client.sha256 -ot client.pem ]]; then
  openssl x509 -in client.pem -noout -fingerprint -sha256 |
    sed -e 's/^.*=//' -e 's/://g' | tr 'A-F' 'a-f' >client.sha256
fi

# Servers may run as another user (atheme runs as irc but reads none of these);
# keys stay private to root, certificates are world-readable.
chmod 600 ./*.key
chmod 644 ./*.pem client.sha256

# Sanity: what must verify does, what must not does not.
openssl verify -CAfile ca.pem server.pem client.pem wronghost.pem >/dev/null
openssl verify -CAfile ca.pem -verify_hostname localhost server.pem >/dev/null
if openssl verify -CAfile ca.pem expired.pem >/dev/null 2>&1; then
  echo "make-certs: expired.pem unexpectedly verifies" >&2
  exit 1
fi
if openssl verify -CAfile ca.pem untrusted.pem >/dev/null 2>&1; then
  echo "make-certs: untrusted.pem unexpectedly verifies" >&2
  exit 1
fi
echo "make-certs: test PKI ready in $(pwd)"
