#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/build.sh) and runs each on its seed corpus.
#
#   fuzz/run.sh [--short | --time SECONDS] [--build-dir DIR] [target ...]
#
# --short runs each target 20 s (what ./test does); the default is 10
# minutes each. Targets: wireformat datapacket rpcserver (all by default),
# run side by side. New inputs go to DIR/corpus/<target>; an input that
# crashes, leaks or trips a sanitizer is written to DIR/artifacts/<target>/
# and fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build-fuzz"
seconds=600
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --short) seconds=20; shift ;;
        --time) seconds=$2; shift 2 ;;
        --build-dir) build=$2; shift 2 ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
        *) targets+=("$1"); shift ;;
    esac
done
[ ${#targets[@]} -gt 0 ] || targets=(wireformat datapacket rpcserver)

"$here/build.sh" "$build" >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }

# Sanitizer reports are failures; leaks too. Qt keeps a few caches for the
# life of the process, which the suppressions name.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export KV_SOURCE_DIR="$here/.."

pids=()
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
    "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
        "$build/corpus/$t" "$here/corpus/$t" >"$build/fuzz_$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz_$t.log")
        echo "fuzz_$t: ${runs:-?} entradas em ${seconds} s, nenhuma falha"
    else
        failed=1
        echo "fuzz_$t: FALHOU (registro em $build/fuzz_$t.log, entradas em $build/artifacts/$t/)"
        tail -n 60 "$build/fuzz_$t.log"
    fi
done
exit $failed
