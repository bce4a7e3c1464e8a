#!/usr/bin/env bash
# Installs the build into scratch roots (DESTDIR, prefix /usr): the host's
# and the server's parts each on their own, as their Debian packages would,
# and both together. The programs run from their own part only, with nothing
# of the build tree on their paths: kvdbinit creates a demo database from the
# installed scripts, the installed kvappserver serves it, the installed
# kvhost loads the installed package and writes a screenshot.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$(realpath "$1")
source_dir=$(realpath "$2")
version=$3

# The same sanitizer options as ./test when CTest runs on its own.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$source_dir/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

scratch=$(mktemp -d)
server=""
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
    echo "FALHOU: $*" >&2
    exit 1
}

# Each package's part on its own first: no file may belong to both.
for component in host server; do
    DESTDIR="$scratch/$component" cmake --install "$build" --prefix /usr --component "$component" >/dev/null
    (cd "$scratch/$component" && find . -type f -o -type l | sort) >"$scratch/$component.files"
    [ -s "$scratch/$component.files" ] || fail "o componente $component não instala nada"
done
shared=$(sort "$scratch"/host.files "$scratch"/server.files | uniq -d)
[ -z "$shared" ] || fail "arquivos nos dois pacotes: $shared"
host_usr="$scratch/host/usr"
server_usr="$scratch/server/usr"

# A server machine gets no widgets: nothing of the server's part needs Qt's
# GUI or the host's library, and each part carries its own libkvhost_core.
server_core=$(find "$server_usr/lib" -path '*/kvappserver/libkvhost_core.so' -type f)
[ -n "$server_core" ] || fail "o servidor não tem a sua libkvhost_core.so em lib/.../kvappserver"
host_core=$(find "$host_usr/lib" -path '*/kvt83000/libkvhost_core.so' -type f)
[ -n "$host_core" ] || fail "o hospedeiro não tem a sua libkvhost_core.so em lib/.../kvt83000"
for elf in "$server_usr"/bin/kv* "$server_core"; do
    needed=$(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    [ -n "$needed" ] || fail "$elf não é um ELF dinâmico"
    case "$needed" in
        *libQt6Widgets* | *libQt6Gui* | *libkvhost.so*) fail "$elf do servidor precisa da interface gráfica: $needed" ;;
    esac
done

root="$scratch/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
usr="$root/usr"
package=$(find "$usr/lib" -path '*/kvt83000/packages/*' -name 'Pkg_kvt83000*' -type f)
[ -n "$package" ] || fail "o pacote da tela não foi instalado em lib/.../kvt83000/packages"
for f in bin/kvhost bin/kvappserver bin/kvdbinit bin/kvoperator \
    share/kvt83000/schema.sql share/kvt83000/demo.sql share/kvt83000/demo-context.ini \
    share/doc/kvt83000/README.md share/doc/kvt83000/PROTOCOL.md lib/systemd/system/kvappserver.service; do
    [ -e "$usr/$f" ] || fail "não instalado: /usr/$f"
done

# Every run path of the installed binaries is relative to themselves.
elves=("$usr"/bin/kv* "$package" $(find "$usr/lib" -name 'libkvhost*.so*' -type f))
for elf in "${elves[@]}"; do
    paths=$(readelf -d "$elf" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
    case "$paths" in
        *"$build"* | *"$source_dir"*) fail "$elf procura bibliotecas na árvore de build: $paths" ;;
    esac
    IFS=: read -ra entries <<<"$paths"
    for entry in "${entries[@]}"; do
        case "$entry" in
            '$ORIGIN'*) ;;
            *) fail "$elf tem um caminho de bibliotecas fora de \$ORIGIN: $entry" ;;
        esac
    done
done

# From elsewhere, with no library path of our own.
work="$scratch/work"
mkdir -p "$work"
cd "$work"
export LD_LIBRARY_PATH=
export QT_QPA_PLATFORM=offscreen

# expect_lib ELF LIB FOLDER: the installed ELF loads LIB from FOLDER.
expect_lib() {
    local resolved
    resolved=$(ldd "$1" | sed -n "s|^[[:space:]]*$2 => \(.*\) (0x.*|\1|p")
    [ -n "$resolved" ] && [ "$(realpath -m "$resolved")" = "$(realpath -m "$3/$2")" ] ||
        fail "$1 carrega $2 de '$resolved', não de $3: $(ldd "$1")"
}
# Each part on its own and both together, as on a machine with both
# packages: every program takes libkvhost_core from its own package.
server_libs=$(dirname "${server_core#"$server_usr"/}")
host_libs=$(dirname "${host_core#"$host_usr"/}")
for tree in "$server_usr" "$usr"; do
    for program in kvappserver kvdbinit kvoperator; do
        expect_lib "$tree/bin/$program" libkvhost_core.so "$tree/$server_libs"
        answer=$("$tree/bin/$program" --version) || fail "$tree/bin/$program --version"
        [ "$answer" = "$program $version" ] || fail "$tree/bin/$program --version: $answer"
    done
done
for tree in "$host_usr" "$usr"; do
    expect_lib "$tree/bin/kvhost" libkvhost.so "$tree/$host_libs"
    expect_lib "$tree/bin/kvhost" libkvhost_core.so "$tree/$host_libs"
    answer=$("$tree/bin/kvhost" --version) || fail "$tree/bin/kvhost --version"
    [ "$answer" = "kvhost $version" ] || fail "$tree/bin/kvhost --version: $answer"
done

# The scenario runs each program from its own part alone.
"$server_usr/bin/kvdbinit" --db "$work/demo.db" --demo || fail "kvdbinit instalado"
[ -s "$work/demo.db" ] || fail "kvdbinit não criou o banco"

"$server_usr/bin/kvappserver" --db "$work/demo.db" --port 0 >"$work/server.log" 2>&1 &
server=$!
port=""
for _ in $(seq 1 300); do
    port=$(sed -n 's/^kvappserver: escutando em .*:\([0-9]\+\)\( (TLS)\)\?$/\1/p' "$work/server.log")
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || fail "kvappserver instalado terminou: $(cat "$work/server.log")"
    sleep 0.1
done
[ -n "$port" ] || fail "kvappserver instalado não escutou em 30 s: $(cat "$work/server.log")"

# The server answers a frame without JSON with a parse error and keeps the
# connection: proof enough that it runs and speaks its protocol.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '\0\0\0\0' >&3
length=$(timeout 10 head -c 4 <&3 | od -An -tu1 | awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }')
reply=""
[ -n "$length" ] && [ "$length" -gt 0 ] && [ "$length" -lt 4096 ] && reply=$(timeout 10 head -c "$length" <&3)
exec 3<&- 3>&-
case "$reply" in
    *-32700*) ;;
    *) fail "kvappserver instalado não respondeu como esperado: $reply" ;;
esac

shot="$work/shot.png"
"$host_usr/bin/kvhost" --settings "$host_usr/share/kvt83000/demo-context.ini" --db "$work/demo.db" \
    --web-port "$port" --screenshot "$shot" || fail "kvhost instalado (--screenshot)"
[ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "kvhost não gravou um PNG"

kill -TERM "$server"
status=0
wait "$server" || status=$?
server=""
[ "$status" -eq 0 ] || fail "kvappserver instalado saiu com $status: $(cat "$work/server.log")"
echo "instalação em $root: ok"
