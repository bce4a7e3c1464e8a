#!/usr/bin/env bash
# Builds the two Debian packages, kvt83000-host (the host with the screen)
# and kvt83000-server (the application server and its tools): a Release
# build of its own in build-deb/ (KV_PACKAGE_BUILD to change it), then
# cpack -G DEB with stripped files, their debug symbols kept in build-deb/debug
# (.build-id/NN/REST.debug, as Debian installs them under /usr/lib/debug: gdb
# finds them with "set debug-file-directory build-deb/debug"), and lintian
# --pedantic on both packages, which must print nothing. Prints the .deb paths.
# Install them with: apt-get install ./kvt83000-host_*.deb ./kvt83000-server_*.deb
set -euo pipefail
KV_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$KV_ROOT/scripts/setup.sh"

# dpkg-shlibdeps and dpkg-buildflags (dpkg-dev) give the packages' library
# dependencies and Debian's compiler flags; lintian checks the result.
kv_install_packages dpkg-dev lintian
dir=${KV_PACKAGE_BUILD:-$KV_ROOT/build-deb}
# Debian's flags with every hardening feature (FORTIFY, stack protector,
# relro, bindnow, PIE) and -g for the -dbgsym packages. CMake reads no
# CPPFLAGS: they go with the compiler's flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# From the source folder: its path is what -ffile-prefix-map takes out.
cd "$KV_ROOT"
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS
# Flags count only when the build folder is made: a folder of an earlier run
# without them is made again.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "CMAKE_CXX_FLAGS:STRING=$CXXFLAGS" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
fi
# Only what the packages hold is built (kv_installed), not the tools and
# benchmarks; cpack then installs without building "all" first.
cmake -S "$KV_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKV_SANITIZE=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DCMAKE_STRIP="$KV_ROOT/cmake/kv-strip" >/dev/null
cmake --build "$dir" --parallel "${KV_JOBS:-$(nproc)}" --target kv_installed >&2

rm -f "$dir"/*.deb
if ! (cd "$dir" && cpack -G DEB >"$dir/cpack.log" 2>&1); then
    cat "$dir/cpack.log" >&2
    echo "cpack falhou (log: $dir/cpack.log)" >&2
    exit 1
fi
# The debug symbols of every program and library the packages hold, from
# the unstripped build tree, found by the build ID the stripped files keep.
rm -rf "$dir/debug"
for deb in "$dir"/*.deb; do
    for name in $(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -E '/(kv[a-z]*|[^/]*\.so)$'); do
        elf="$dir/bin/$(basename "$name")"
        id=$(readelf -n "$elf" | sed -n 's/^ *Build ID: //p')
        [ -n "$id" ] || { echo "sem build ID: $elf" >&2; exit 1; }
        mkdir -p "$dir/debug/.build-id/${id:0:2}"
        objcopy --only-keep-debug --compress-debug-sections "$elf" "$dir/debug/.build-id/${id:0:2}/${id:2}.debug"
    done
done
# Nothing but the overrides the packages carry, each with its reason; not
# lintian's own word on being run as root.
lint=$(lintian --pedantic --display-info "$dir"/*.deb 2>&1 | grep -vx 'running with root privileges is not recommended!') || true
if [ -n "$lint" ]; then
    echo "$lint" >&2
    echo "lintian encontrou problemas nos pacotes" >&2
    exit 1
fi
ls "$dir"/*.deb
