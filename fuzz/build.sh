#!/usr/bin/env bash
# Builds the fuzz targets with clang in a build folder of their own.
#   fuzz/build.sh [BUILD_DIR]        (default: build-fuzz beside fuzz/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build-fuzz"}
cxx=${KV_FUZZ_CXX:-clang++-14}
if ! command -v "$cxx" >/dev/null; then
    echo "fuzz: $cxx não encontrado (pacotes clang-14 e libclang-rt-14-dev)" >&2
    exit 1
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" --parallel "${KV_FUZZ_JOBS:-$(nproc)}"
