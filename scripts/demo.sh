#!/usr/bin/env bash
# End-to-end demo on a fresh Debian 12 (as root): installs what is needed,
# builds irc-notify and the witness client, starts a private ngIRCd on
# loopback with TLS (a throw-away test CA), has the witness join #demo, runs
# build/irc-notify against it and checks that the witness received exactly
# the notifier's message. The server and the witness are always stopped on
# exit. Exit status 0 only when the message arrived intact.
#
# Usage: scripts/demo.sh
# Env:   IRC_DEMO_SKIP_INSTALL=1  skip scripts/install-deps.sh
#        IRC_DEMO_PORT            first port to try for TLS (default 17697; the
#                                 plain port is the one below 17667 + offset)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$ROOT/build
CHANNEL='#demo'
NICK=notifier
MESSAGE="Build #42 passed ✓ (demo)"

say() { printf '\n== %s\n' "$*"; }
fail() {
  echo "demo: FAILED: $*" >&2
  exit 1
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/irc-demo.XXXXXX")
witness_pid=""
cleanup() {
  local rc=$?
  if [[ -n $witness_pid ]] && kill -0 "$witness_pid" 2>/dev/null; then
    kill "$witness_pid" 2>/dev/null || true
    wait "$witness_pid" 2>/dev/null || true
  fi
  "$ROOT/tests/servers/ngircd.sh" stop "$tmp/ngircd" || true
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ ${IRC_DEMO_SKIP_INSTALL:-0} != 1 ]]; then
  say "Installing dependencies"
  "$ROOT/scripts/install-deps.sh"
fi

say "Building irc-notify and irc_witness"
cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" irc-notify irc_witness
[[ -x $BUILD/irc-notify && -x $BUILD/irc_witness ]] || fail "build did not produce the binaries"

say "Making test certificates"
"$ROOT/tests/servers/make-certs.sh" "$tmp/certs"

# Free loopback ports (bounded search), so the demo does not collide with
# test servers other people run on this machine.
port_free() { ! ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
base=${IRC_DEMO_PORT:-17697}
tls_port="" plain_port=""
for ((i = 0; i < 50; i++)); do
  if port_free $((base + i)) && port_free $((base - 30 + i)); then
    tls_port=$((base + i)) plain_port=$((base - 30 + i))
    break
  fi
done
[[ -n $tls_port ]] || fail "no free port pair near $base"

say "Starting ngIRCd on 127.0.0.1/::1 (TLS port $tls_port)"
IRC_TEST_CERT_DIR=$tmp/certs "$ROOT/tests/servers/ngircd.sh" start "$tmp/ngircd" "$plain_port" "$tls_port"

say "Starting the witness in $CHANNEL"
"$BUILD/irc_witness" --server "127.0.0.1:$tls_port" --tls --ca "$tmp/certs/ca.pem" \
  --nick witness --channel "$CHANNEL" --count 1 --timeout 60 --ready-file "$tmp/ready" \
  >"$tmp/received" 2>"$tmp/witness.err" &
witness_pid=$!
for ((i = 0; i < 150; i++)); do
  [[ -f $tmp/ready ]] && break
  kill -0 "$witness_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -f $tmp/ready ]]; then
  cat "$tmp/witness.err" >&2
  fail "the witness did not join $CHANNEL"
fi
echo "witness joined $CHANNEL"

say "Running build/irc-notify"
rc=0
# Loopback only: no proxy from the caller's environment.
timeout 45 env -u ALL_PROXY -u all_proxy -u PLUGIN_IRC_PASSWORD \
  PLUGIN_IRC_SERVER="localhost:$tls_port" PLUGIN_IRC_CHANNEL="$CHANNEL" \
  PLUGIN_IRC_NICK="$NICK" PLUGIN_IRC_MSG="$MESSAGE" SSL_CERT_FILE="$tmp/certs/ca.pem" \
  "$BUILD/irc-notify" >"$tmp/notify.out" 2>"$tmp/notify.err" || rc=$?
echo "--- irc-notify standard output:"
cat "$tmp/notify.out"
echo "--- irc-notify standard error:"
cat "$tmp/notify.err"
((rc == 0)) || fail "irc-notify exited with status $rc"

wrc=0
wait "$witness_pid" || wrc=$?
witness_pid=""
say "The witness received"
cat "$tmp/received"
if ((wrc != 0)); then
  cat "$tmp/witness.err" >&2
  fail "the witness exited with status $wrc"
fi
expected=$(printf '%s\n' "$MESSAGE")
received=$(cat "$tmp/received")
[[ $received == "$expected" ]] || fail "received text differs from the message: '$received'"
grep -q "Message sent successfully" "$tmp/notify.err" || fail "irc-notify did not report success"

say "OK: '$MESSAGE' reached $CHANNEL through TLS"
