#!/usr/bin/env bash
# Installs, on Debian 12 as root, everything the build and the tests need:
# compilers and build tools, the libraries, and the real IRC servers the
# integration tests run (ngircd, inspircd, atheme-services), microsocks,
# socat and hyperfine. Idempotent: apt-get runs only when a package is
# missing (checked with dpkg-query).
#
# The Debian packages of the IRC servers come with their own system service;
# the tests run private instances instead. While installing, a temporary
# policy-rc.d (only if none exists) keeps the services from being started,
# and afterwards they are disabled for boot. Nothing already running is
# stopped: a running system instance is only reported.
#
# Usage: scripts/install-deps.sh [--dry-run]
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ clang pkg-config
  libssl-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  # TLS tooling and trust store
  openssl ca-certificates
  # real servers, proxy and tools for the integration tests and benchmarks
  ngircd inspircd atheme-services microsocks socat hyperfine
  # ps/pgrep, ss, setpriv
  procps iproute2 util-linux
)
SERVICES=(ngircd inspircd atheme-services)

dry_run=0
[[ ${1:-} == --dry-run ]] && dry_run=1

log() { echo "install-deps: $*" >&2; }

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ $status == ii* ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  log "all ${#PACKAGES[@]} packages already installed"
elif ((dry_run)); then
  log "would install: ${missing[*]}"
else
  if ((EUID != 0)); then
    log "missing packages (${missing[*]}) and not root: run as root"
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ ! -e $policy ]]; then
    # Debian's invoke-rc.d and deb-systemd-invoke consult this: 101 = do not start.
    printf '#!/bin/sh\n# temporary, from install-deps.sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  cleanup() { if ((own_policy)); then rm -f "$policy"; fi; }
  trap cleanup EXIT
  log "installing: ${missing[*]}"
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
  cleanup
  own_policy=0
fi

if ((dry_run)); then exit 0; fi

# The packages' own services must not start at boot and grab ports.
for s in "${SERVICES[@]}"; do
  if [[ -e /etc/init.d/$s ]] && ls /etc/rc[2-5].d/S??"$s" >/dev/null 2>&1; then
    if ((EUID == 0)); then
      if update-rc.d "$s" disable >/dev/null 2>&1; then log "disabled $s for boot"
      else log "could not disable $s for boot"; fi
    else
      log "$s is enabled at boot (run as root to disable it)"
    fi
  fi
  for unit in /etc/systemd/system/*.wants/"$s".service; do
    [[ -e $unit ]] || continue
    if ((EUID == 0)); then
      rm -f "$unit"
      log "disabled $s.service for boot"
    else
      log "$s.service is enabled at boot (run as root to disable it)"
    fi
  done
done

# Report (never stop) system instances that are already running.
for pidfile in /run/ngircd/ngircd.pid /run/inspircd/inspircd.pid /run/atheme/atheme.pid \
  /var/run/ngircd/ngircd.pid /var/run/inspircd/inspircd.pid; do
  if [[ -r $pidfile ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    log "note: a system service instance is running (pid $(cat "$pidfile"), $pidfile); tests use their own ports"
  fi
done

if ! getent passwd irc >/dev/null; then
  log "user irc is missing (Debian's base-passwd normally provides it); Atheme needs it"
  exit 1
fi
log "done"
