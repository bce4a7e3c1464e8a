# Shared by ./run and ./test: installs what the build needs and builds.
# Sourced, not run.

KV_PACKAGES=(cmake ninja-build g++ qt6-base-dev libqt6sql6-sqlite qt6-translations-l10n libgtest-dev
    postgresql libqt6sql6-psql firebird3.0-server firebird3.0-utils libqt6sql6-ibase
    openssl clang-14 libclang-rt-14-dev libbenchmark-dev libsqlite3-dev
    libssl-dev zlib1g-dev man-db)

kv_install_packages() {
    local missing=()
    for p in "${KV_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Instalando: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

# kv_build DIR [cmake options...]
kv_build() {
    local dir=$1
    shift
    cmake -S "$KV_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" --parallel "$(nproc)"
}
