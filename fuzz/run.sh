#!/usr/bin/env bash
# Builds every fuzz/fuzz_*.cpp target with clang and runs each one in turn for
# SECONDS on a scratch copy of its seed corpus (fuzz/corpus/<name without fuzz_>/).
# usage: fuzz/run.sh BUILD_DIR [SECONDS]    (default 30 s per target)
# Crash inputs are left as BUILD_DIR/<target>-crash-*; the exit status is 1 then.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${1:?usage: $0 BUILD_DIR [SECONDS]}")
secs=${2:-30}
cxx=${FUZZ_CXX:-clang++}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
ninja -C "$build" -j2

status=0
shopt -s nullglob
for src in "$here"/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    seeds="$here/corpus/${name#fuzz_}"
    work="$build/corpus-work/$name"
    rm -rf "$work"
    mkdir -p "$work"
    if [ -d "$seeds" ]; then cp -r "$seeds"/. "$work"/; fi
    log="$build/$name.log"
    echo "== $name: ${secs}s, $(ls "$work" | wc -l) seeds"
    if "$build/$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/$name-" "$work" >"$log" 2>&1; then
        execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
        echo "$name: ok, $execs executions, corpus now $(ls "$work" | wc -l) inputs"
    else
        echo "$name: FAILED, log $log"
        tail -n 40 "$log"
        status=1
    fi
done
exit $status
