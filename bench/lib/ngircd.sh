#!/usr/bin/env bash
# Usage: ngircd.sh start DIR PLAIN_PORT TLS_PORT CERT KEY DHFILE
#        ngircd.sh stop DIR
#
# A throw-away ngIRCd on loopback for the benchmarks: config, pid and log in
# DIR. `start` returns once both ports accept connections (or fails after
# 15 s); `stop` ends only the process whose PID `start` recorded.
set -euo pipefail

wait_listening() { # wait_listening LOG PID SECONDS PORT...: ngircd logs each bound port
  local log=$1 pid=$2 deadline=$((SECONDS + $3)) port ok
  shift 3
  while ((SECONDS < deadline)); do
    kill -0 "$pid" 2>/dev/null || return 1
    ok=1
    for port in "$@"; do
      grep -qF "Now listening on [127.0.0.1]:$port " "$log" || ok=0
    done
    ((ok)) && return 0
    sleep 0.05
  done
  return 1
}

cmd=${1:-}
case $cmd in
start)
  [[ $# -eq 7 ]] || { echo "usage: $0 start DIR PLAIN_PORT TLS_PORT CERT KEY DHFILE" >&2; exit 2; }
  dir=$2 plain=$3 tls=$4 cert=$5 key=$6 dh=$7
  mkdir -p "$dir"
  cat >"$dir/ngircd.conf" <<CONF
[Global]
Name = irc.bench.local
Info = benchmark server
Listen = 127.0.0.1,::1
Ports = $plain
MotdPhrase = benchmark server

[Limits]
MaxConnections = 0
MaxConnectionsIP = 0
MaxJoins = 0
MaxNickLength = 30
MaxPenaltyTime = 0
PingTimeout = 120
PongTimeout = 20

[Options]
DNS = no
Ident = no
PAM = no
RequireAuthPing = no
SyslogFacility = local7

[SSL]
CertFile = $cert
KeyFile = $key
DHFile = $dh
Ports = $tls
CONF
  ngircd --configtest -f "$dir/ngircd.conf" >"$dir/configtest.log" 2>&1 || {
    cat "$dir/configtest.log" >&2; exit 1; }
  ngircd -n -f "$dir/ngircd.conf" >"$dir/ngircd.log" 2>&1 &
  echo $! >"$dir/ngircd.bench.pid"
  pid=$(cat "$dir/ngircd.bench.pid")
  # Another server may hold a port: wait for our own process to say it bound both.
  if ! wait_listening "$dir/ngircd.log" "$pid" 15 "$plain" "$tls"; then
    echo "ngircd did not come up; log:" >&2
    tail -20 "$dir/ngircd.log" >&2
    "$0" stop "$dir" || true
    exit 1
  fi
  ;;
stop)
  [[ $# -eq 2 ]] || { echo "usage: $0 stop DIR" >&2; exit 2; }
  pidfile=$2/ngircd.bench.pid
  [[ -s $pidfile ]] || exit 0
  pid=$(cat "$pidfile")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
  ;;
*)
  echo "usage: $0 start|stop DIR ..." >&2; exit 2 ;;
esac
