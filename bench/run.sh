#!/usr/bin/env bash
# Side-by-side benchmark of our IRC library and notifier against peers
# (irc-framework on Node.js, Debian's python3-irc, a raw-socket floor), all
# measured in this one invocation. See bench/README.md.
#
# Usage: bench/run.sh [options]
#   --runs N          notifier rounds, each running every notifier once (default 10)
#   --warmup N        unmeasured notifier rounds first (default 1)
#   --lines N         server lines in the throughput stream (default 1000000)
#   --tp-runs N       throughput runs of each consumer, plain and TLS (default 3)
#   --seed N          seed of the generated stream (default 1)
#   --only notify|throughput   run one of the two parts
#   --build-dir DIR   CMake Release build to use or make (default: REPO/build-bench)
#   --work-dir DIR    certificates, generated stream, server files
#                     (default: ${TMPDIR:-/tmp}/irc-bench)
#   --jobs N          build parallelism (default 2)
#   --json FILE       also write every sample as JSON
#   --no-install      do not install missing packages
#   --no-build        use what is in the build dir as it is
# Prints the tables on standard output, progress on standard error. Exits 0
# unless the harness itself broke (a target that is missed is not a failure).
set -euo pipefail

BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$BENCH/.." && pwd)
DEBIAN_PYTHON=/usr/bin/python3   # Debian's, with python3-irc (not the python3 first on PATH)

runs=10 warmup=1 lines=1000000 tp_runs=3 seed=1 only="" jobs=2 json=""
build_dir=$REPO/build-bench
work_dir=${TMPDIR:-/tmp}/irc-bench
install=1 build=1

die() { echo "run.sh: $*" >&2; exit 1; }
say() { echo "== $*" >&2; }

while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    --tp-runs) tp_runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --work-dir) work_dir=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --json) json=$2; shift 2 ;;
    --no-install) install=0; shift ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
[[ -z $only || $only == notify || $only == throughput ]] || die "--only takes notify or throughput"
mkdir -p "$work_dir"
work_dir=$(cd "$work_dir" && pwd)

# ---------------------------------------------------------------- install
APT_PACKAGES=(ngircd python3-irc time openssl cmake ninja-build g++ libssl-dev libfmt-dev libbenchmark-dev)
install_deps() {
  local missing=() p
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # Node.js may come from another build of the package that bundles npm: ask for
  # Debian's only when the commands are missing.
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
  if ((${#missing[@]})); then
    [[ $(id -u) -eq 0 ]] || die "missing Debian packages (${missing[*]}) and not root to install them"
    say "installing ${missing[*]}"
    timeout 900 apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive timeout 900 apt-get install -y -qq "${missing[@]}" >&2
  fi
  local want have=""
  want=$(sed -n 's/.*"irc-framework": *"\([^"]*\)".*/\1/p' "$BENCH/package.json" | head -1)
  [[ -f $BENCH/node_modules/irc-framework/package.json ]] &&
    have=$(node -p "require('$BENCH/node_modules/irc-framework/package.json').version" 2>/dev/null || true)
  if [[ $have != "$want" ]]; then
    say "npm: installing irc-framework $want into bench/node_modules"
    (cd "$BENCH" && timeout 600 npm ci --no-audit --no-fund --loglevel=error >&2)
  fi
}
((install)) && install_deps
command -v ngircd >/dev/null || die "ngircd is not installed"
"$DEBIAN_PYTHON" -c 'import irc.client' 2>/dev/null || die "python3-irc is not importable by $DEBIAN_PYTHON"
[[ -f $BENCH/node_modules/irc-framework/package.json ]] || die "irc-framework is not installed in bench/node_modules"

# ---------------------------------------------------------------- build
# The sender and the floor never depend on the library; ours is optional (the
# library may not build yet): without it the table shows n/a in its column.
tools_dir=$build_dir/bench
fallback_tools() {
  local t
  tools_dir=$build_dir/bench-fallback
  mkdir -p "$tools_dir"
  for t in serve_lines raw_reader; do
    if [[ ! -x $tools_dir/$t || $BENCH/$t.cpp -nt $tools_dir/$t || $BENCH/tools_common.hpp -nt $tools_dir/$t ]]; then
      g++ -std=c++20 -O2 -o "$tools_dir/$t" "$BENCH/$t.cpp" -lssl -lcrypto >&2 || die "cannot build $t"
    fi
  done
}
ours_ok=1
if ((build)); then
  say "building in $build_dir (Release)"
  if [[ ! -f $build_dir/build.ninja ]]; then
    cmake -S "$REPO" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIRC_BUILD_TESTS=OFF \
      >"$work_dir/cmake.log" 2>&1 || true
  fi
  if [[ -f $build_dir/build.ninja ]]; then
    bt=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
    [[ $bt == Release ]] || echo "run.sh: warning: $build_dir is a '$bt' build, not Release" >&2
    ninja -C "$build_dir" -j"$jobs" serve_lines raw_reader >"$work_dir/build-tools.log" 2>&1 ||
      { tail -20 "$work_dir/build-tools.log" >&2; fallback_tools; }
    if ! ninja -C "$build_dir" -j"$jobs" irc-notify consume_ours >"$work_dir/build-ours.log" 2>&1; then
      ours_ok=0
      echo "run.sh: warning: our library/notifier did not build; 'ours' will be n/a." \
        "Last lines of $work_dir/build-ours.log:" >&2
      grep -m5 -E "error|Error" "$work_dir/build-ours.log" >&2 || tail -5 "$work_dir/build-ours.log" >&2
    fi
  else
    ours_ok=0
    echo "run.sh: warning: CMake could not configure $REPO ('ours' will be n/a):" >&2
    grep -m5 -A2 "CMake Error" "$work_dir/cmake.log" >&2 || tail -5 "$work_dir/cmake.log" >&2
    fallback_tools
  fi
else
  [[ -x $tools_dir/serve_lines ]] || fallback_tools
fi
ours_notify=$build_dir/irc-notify
ours_consume=$build_dir/bench/consume_ours
((ours_ok)) || { ours_notify=""; ours_consume=""; }
[[ -n $ours_notify && ! -x $ours_notify ]] && ours_notify=""
[[ -n $ours_consume && ! -x $ours_consume ]] && ours_consume=""
[[ -x $tools_dir/serve_lines && -x $tools_dir/raw_reader ]] || die "serve_lines/raw_reader missing"

# ---------------------------------------------------------------- inputs
certs=$work_dir/certs
if [[ -x $REPO/tests/servers/make-certs.sh ]]; then
  "$REPO/tests/servers/make-certs.sh" "$certs" >/dev/null 2>&1 || "$BENCH/lib/make-certs.sh" "$certs"
else
  "$BENCH/lib/make-certs.sh" "$certs"
fi
for f in ca.pem server.pem server.key dh.pem; do [[ -s $certs/$f ]] || die "no $certs/$f"; done

lines_file=$work_dir/lines-$lines-s$seed.txt
if [[ $only != notify ]]; then
  if [[ ! -s $lines_file || ! -s $lines_file.json || $BENCH/gen_lines.py -nt $lines_file ]]; then
    say "generating $lines server lines (seed $seed)"
    "$DEBIAN_PYTHON" "$BENCH/gen_lines.py" --lines "$lines" --seed "$seed" "$lines_file" 2>/dev/null
  fi
fi

# ---------------------------------------------------------------- server
free_ports() { # two free loopback ports
  "$DEBIAN_PYTHON" - <<'PY'
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
for s in socks:
    s.close()
PY
}
srv_dir=$work_dir/ngircd
cleanup() { "$BENCH/lib/ngircd.sh" stop "$srv_dir" >/dev/null 2>&1 || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM
plain_port="" tls_port=""
if [[ $only != throughput ]]; then
  for attempt in 1 2 3; do
    read -r plain_port tls_port < <(free_ports)
    if "$BENCH/lib/ngircd.sh" start "$srv_dir" "$plain_port" "$tls_port" \
      "$certs/server.pem" "$certs/server.key" "$certs/dh.pem" 2>"$work_dir/ngircd-start.log"; then
      break
    fi
    ((attempt < 3)) || { cat "$work_dir/ngircd-start.log" >&2; die "ngircd did not start"; }
  done
  say "ngircd $(ngircd --version 2>/dev/null | head -1 | awk '{print $2}') on 127.0.0.1:$plain_port (plain), :$tls_port (TLS)"
fi

# ---------------------------------------------------------------- measure
say "ours: notifier ${ours_notify:-n/a}, consumer ${ours_consume:-n/a}"
args=(--bench-dir "$BENCH" --work-dir "$work_dir" --ca "$certs/ca.pem" --cert "$certs/server.pem"
  --key "$certs/server.key" --runs "$runs" --warmup "$warmup" --tp-runs "$tp_runs"
  --lines-file "$lines_file" --serve-lines "$tools_dir/serve_lines" --raw-reader "$tools_dir/raw_reader"
  --debian-python "$DEBIAN_PYTHON")
[[ -n $plain_port ]] && args+=(--plain-port "$plain_port" --tls-port "$tls_port")
[[ -n $ours_notify ]] && args+=(--ours-notify "$ours_notify")
[[ -n $ours_consume ]] && args+=(--ours-consume "$ours_consume")
[[ -n $only ]] && args+=(--only "$only")
[[ -n $json ]] && args+=(--json-out "$json")
echo "IRC benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -sr), node $(node --version)," \
  "irc-framework $(node -p "require('$BENCH/node_modules/irc-framework/package.json').version")," \
  "python3-irc $(dpkg-query -W -f='${Version}' python3-irc), ngircd $(dpkg-query -W -f='${Version}' ngircd)"
"$DEBIAN_PYTHON" "$BENCH/lib/harness.py" "${args[@]}"
