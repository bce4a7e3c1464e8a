#!/usr/bin/env bash
# Builds the two Debian packages, kvt83000-host (the host with the screen)
# and kvt83000-server (the application server and its tools): a Release
# build of its own in build-deb/ (KV_PACKAGE_BUILD to change it), then
# cpack -G DEB. Prints the .deb paths.
# Install them with: apt-get install ./kvt83000-host_*.deb ./kvt83000-server_*.deb
set -euo pipefail
KV_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$KV_ROOT/scripts/setup.sh"

# dpkg-shlibdeps (dpkg-dev) computes the packages' library dependencies.
kv_install_packages dpkg-dev
dir=${KV_PACKAGE_BUILD:-$KV_ROOT/build-deb}
# Only what the packages hold is built (kv_installed), not the tools and
# benchmarks; cpack then installs without building "all" first.
cmake -S "$KV_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKV_SANITIZE=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$dir" --parallel "$(nproc)" --target kv_installed

rm -f "$dir"/*.deb
if ! (cd "$dir" && cpack -G DEB >"$dir/cpack.log" 2>&1); then
    cat "$dir/cpack.log" >&2
    echo "cpack falhou (log: $dir/cpack.log)" >&2
    exit 1
fi
ls "$dir"/*.deb
