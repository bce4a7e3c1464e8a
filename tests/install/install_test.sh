#!/usr/bin/env bash
# Installs the build into scratch roots (DESTDIR, prefix /usr): the host's
# and the server's parts each on their own, as their Debian packages would,
# and both together. Each part carries its documents, manual pages (each
# rendered by man, every option of --help in it) and, for the server, the
# configuration file with every option. The programs run from their own
# part only, with nothing of the build tree on their paths: kvdbinit creates
# a demo database from the installed scripts, the installed kvappserver
# serves it from the installed configuration file and logs operators in,
# kvdbinit refuses to replace the database under it, kvoperator lists and
# disables operators, the installed kvhost opens the screen and writes a
# screenshot. With lintian at hand, the packages of this build pass it.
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
for f in usr/bin/kvhost usr/bin/kvappserver usr/bin/kvdbinit usr/bin/kvoperator \
    usr/share/kvt83000/schema.sql usr/share/kvt83000/demo.sql usr/share/kvt83000/demo-context.ini \
    usr/lib/sysusers.d/kvappserver.conf; do
    [ -e "$root/$f" ] || fail "não instalado: /$f"
done
# The service's unit and configuration: /lib/systemd/system and /etc for a
# build made for /usr (the packages'), under the build's prefix otherwise.
unit=$(find "$scratch/server" -path '*/lib/systemd/system/kvappserver.service' -type f)
[ -n "$unit" ] || fail "o servidor não tem a sua unidade do systemd"
conf=$(find "$scratch/server" -path '*/etc/kvappserver/kvappserver.conf' -type f)
[ -n "$conf" ] || fail "o servidor não tem kvappserver.conf"
# The authorities' addresses for --ws-endpoints, the shipped table itself.
endpoints=$(find "$scratch/server" -path '*/etc/kvappserver/autorizadores.txt' -type f)
[ -n "$endpoints" ] || fail "o servidor não tem a tabela de autorizadores"
cmp -s "$endpoints" "$source_dir/appserver/sefazws/autorizadores.txt" || fail "autorizadores.txt instalado difere do fonte"

# Each package its copyright, changelog and the documents its programs'
# help and its unit name.
for component in host server; do
    doc="$scratch/$component/usr/share/doc/kvt83000-$component"
    for f in copyright changelog.gz README.md; do
        [ -s "$doc/$f" ] || fail "o pacote kvt83000-$component não tem $doc/$f"
    done
    gzip -t "$doc/changelog.gz" || fail "changelog.gz de kvt83000-$component"
done
for entry in $(sed -n 's/^Documentation=//p' "$unit"); do
    case "$entry" in
        file:*) [ -f "$scratch/server${entry#file:}" ] || fail "a unidade aponta $entry, que o servidor não instala" ;;
        man:*)
            page=${entry#man:}
            name=${page%(*}
            section=${page#*(}
            section=${section%)}
            [ -f "$server_usr/share/man/man$section/$name.$section.gz" ] ||
                fail "a unidade aponta $entry, que o servidor não instala"
            ;;
        *) fail "Documentation= desconhecido: $entry" ;;
    esac
done
for doc in $(grep -oh 'docs/[A-Z]*\.md' "$source_dir"/appserver/serveroptions.cpp "$source_dir"/appserver/main.cpp | sort -u); do
    [ -f "$server_usr/share/doc/kvt83000-server/${doc#docs/}" ] || fail "o servidor cita $doc e não o instala"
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

# Every option PROGRAM --help shows, the option column of each line that
# starts with one; asked with no display at hand.
help_options() {
    local help
    help=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= "$1" --help) || fail "$1 --help: $help"
    awk '/^  -/ { sub(/^  /, ""); split($0, parts, "  "); print parts[1] }' <<<"$help" |
        grep -oE -- '--?[A-Za-z?][A-Za-z0-9-]*' | sort -u
}
# Each program's manual page, in its own part: man renders it without a
# warning and names every option of --help. kvhost answers --help without a
# display, as anywhere else.
check_page() {
    local tree=$1 program=$2 page rendered warnings options option
    page="$tree/share/man/man1/$program.1.gz"
    [ -f "$page" ] || fail "sem página de manual: $page"
    warnings=$(MANWIDTH=100 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || fail "man -l $page"
    [ -z "$warnings" ] || fail "man -l $page: $warnings"
    rendered=$(MANWIDTH=200 man -E UTF-8 -l "$page" | col -b)
    options=$(help_options "$tree/bin/$program")
    [ -n "$options" ] || fail "$program --help sem opções"
    for option in $options; do
        grep -qF -- "$option" <<<"$rendered" || fail "a página de $program não tem $option"
    done
}
check_page "$host_usr" kvhost
for program in kvappserver kvdbinit kvoperator; do
    check_page "$server_usr" "$program"
done
[ -z "$(find "$host_usr/share/man" -name 'kv[ado]*' -o -name 'kvoperator*')" ] || fail "páginas do servidor no hospedeiro"

# The configuration file: every option of the server's --help but the ones
# no file holds, each under a comment, set or commented out.
for option in $(help_options "$server_usr/bin/kvappserver"); do
    key=${option#--}
    case "$option" in --help | --help-all | --version | --config | -?) continue ;; esac
    line=$(grep -nE "^;?$key=" "$conf" | head -1) || fail "$conf não tem a chave $key"
    number=${line%%:*}
    [ "$number" -gt 1 ] && sed -n "$((number - 1))p" "$conf" | grep -q '^; ' || fail "a chave $key de $conf sem comentário"
done
grep -qx 'db=/var/lib/kvappserver/erp.db' "$conf" || fail "$conf não aponta o banco do pacote"

# The scenario runs each program from its own part alone.
"$server_usr/bin/kvdbinit" --db "$work/demo.db" --demo || fail "kvdbinit instalado"
[ -s "$work/demo.db" ] || fail "kvdbinit não criou o banco"

# The installed configuration, pointed at the test's database and a free port.
sed -e "s|^db=.*|db=$work/demo.db|" -e 's|^port=.*|port=0|' "$conf" >"$work/kvappserver.conf"
"$server_usr/bin/kvappserver" --config "$work/kvappserver.conf" >"$work/server.out" 2>"$work/server.err" &
server=$!
port=""
for _ in $(seq 1 300); do
    port=$(sed -n 's/^kvappserver: escutando em .*:\([0-9]\+\)\( (TLS)\)\?$/\1/p' "$work/server.out")
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || fail "kvappserver instalado terminou: $(cat "$work/server.out" "$work/server.err")"
    sleep 0.1
done
[ -n "$port" ] || fail "kvappserver instalado não escutou em 30 s: $(cat "$work/server.out" "$work/server.err")"
# The ERP file's log and index are there while it runs: a reader without
# write access to the folder (the readers' group) could not make them.
[ -f "$work/demo.db-shm" ] && [ -f "$work/demo.db-wal" ] || fail "o servidor não abriu o log do banco do ERP: $(ls "$work")"
# Once: the journal reads both streams.
[ "$(cat "$work/server.out" "$work/server.err" | grep -c 'escutando em')" -eq 1 ] ||
    fail "a linha de escuta não está uma vez só: $(cat "$work/server.out" "$work/server.err")"

# frame JSON: one request on fd 3, its reply's JSON on standard output.
frame() {
    local json=$1 n
    n=$(printf '%s' "$json" | wc -c)
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((n >> 24 & 255)) $((n >> 16 & 255)) $((n >> 8 & 255)) $((n & 255)))" >&3
    printf '%s' "$json" >&3
    local length
    length=$(timeout 60 head -c 4 <&3 | od -An -tu1 | awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }')
    [ -n "$length" ] && [ "$length" -gt 0 ] && [ "$length" -lt 65536 ] && timeout 60 head -c "$length" <&3
}
# bind OPERATOR PASSWORD: the reply to a login on a new connection.
bind() {
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    frame '{"jsonrpc":"2.0","id":1,"method":"rpc.bind","params":{"module":"KVT83000.rdmSituacao","operator":"'"$1"'","password":"'"$2"'"}}'
    exec 3<&- 3>&-
}

# A frame without JSON: a parse error, the connection kept.
exec 3<>"/dev/tcp/127.0.0.1/$port"
reply=$(frame '') || true
exec 3<&- 3>&-
case "$reply" in
    *-32700*) ;;
    *) fail "kvappserver instalado não respondeu como esperado: $reply" ;;
esac
# The demo operator logs in against the installed database.
reply=$(bind RALBUQUERQUE demo-ralbuquerque) || true
case "$reply" in
    *'"result"'*'"operator":"RALBUQUERQUE"'*) ;;
    *) fail "login do operador de demonstração: $reply" ;;
esac

# kvdbinit replaces no database a server holds: it names the service and
# how to stop it, and the file stays as it was.
before=$(stat -c %i "$work/demo.db")
status=0
"$server_usr/bin/kvdbinit" --db "$work/demo.db" --demo --force >"$work/kvdbinit.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "kvdbinit sob o servidor saiu com $status: $(cat "$work/kvdbinit.out")"
grep -q 'kvappserver' "$work/kvdbinit.out" && grep -q 'systemctl stop kvappserver' "$work/kvdbinit.out" ||
    fail "kvdbinit sob o servidor não diz o serviço e como pará-lo: $(cat "$work/kvdbinit.out")"
[ "$(stat -c %i "$work/demo.db")" = "$before" ] || fail "kvdbinit trocou o banco sob o servidor"
reply=$(bind RALBUQUERQUE demo-ralbuquerque) || true
case "$reply" in *'"result"'*) ;; *) fail "login depois da recusa do kvdbinit: $reply" ;; esac

# kvoperator lists the operators and disables one: his login is refused,
# his row stays.
list=$("$server_usr/bin/kvoperator" --db "$work/demo.db" --list) || fail "kvoperator --list: $list"
[ "$(head -1 <<<"$list")" = "$(printf 'CODIGO\tNOME\tATIVO\tCADASTRO (UTC)')" ] || fail "kvoperator --list: $list"
grep -qP '^EKOWALSKI\t[^\t]+\tsim\t' <<<"$list" || fail "kvoperator --list sem EKOWALSKI ativo: $list"
grep -qP '^RALBUQUERQUE\t' <<<"$list" || fail "kvoperator --list sem RALBUQUERQUE: $list"
"$server_usr/bin/kvoperator" --db "$work/demo.db" --disable EKOWALSKI >/dev/null || fail "kvoperator --disable"
list=$("$server_usr/bin/kvoperator" --db "$work/demo.db" --list) || fail "kvoperator --list: $list"
grep -qP '^EKOWALSKI\t[^\t]+\tnão\t' <<<"$list" || fail "EKOWALSKI continua ativo: $list"
reply=$(bind EKOWALSKI demo-ekowalski) || true
case "$reply" in *-32002*) ;; *) fail "o operador desativado entrou: $reply" ;; esac
status=0
"$server_usr/bin/kvoperator" --db "$work/demo.db" --disable NINGUEM >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "kvoperator --disable de quem não existe saiu com $status"
# A database an earlier kvdbinit made, without the registration date:
# operators are added and listed all the same.
mkdir -p "$work/antigo"
sed '/DTHRCADASTRO/d' "$server_usr/share/kvt83000/schema.sql" >"$work/antigo/schema.sql"
"$server_usr/bin/kvdbinit" --db "$work/antigo.db" --sql-dir "$work/antigo" >/dev/null || fail "kvdbinit do banco antigo"
KV_APP_PASSWORD=antiga "$server_usr/bin/kvoperator" --db "$work/antigo.db" --add ANTIGO --name Antigo \
    --iterations 1000 --min-iterations 1000 >/dev/null || fail "kvoperator --add num banco antigo"
list=$("$server_usr/bin/kvoperator" --db "$work/antigo.db" --list) || fail "kvoperator --list num banco antigo: $list"
grep -qP '^ANTIGO\tAntigo\tsim\t-$' <<<"$list" || fail "kvoperator --list num banco antigo: $list"

shot="$work/shot.png"
opened=$("$host_usr/bin/kvhost" --settings "$host_usr/share/kvt83000/demo-context.ini" --db "$work/demo.db" \
    --web-port "$port" --screenshot "$shot" 2>"$work/host.err") || fail "kvhost instalado (--screenshot): $(cat "$work/host.err")"
[ "$opened" = "kvhost: tela aberta: Consulta Situação Nota Fiscal Eletrônica" ] || fail "kvhost abriu: '$opened'"
[ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "kvhost não gravou um PNG"
# A database it could not open: the window says so, the exit code too.
status=0
"$host_usr/bin/kvhost" --settings "$host_usr/share/kvt83000/demo-context.ini" --db "$work/nao-existe.db" \
    --web-port "$port" --screenshot "$work/erro.png" >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "kvhost sem o banco do ERP saiu com $status"

kill -TERM "$server"
status=0
wait "$server" || status=$?
server=""
[ "$status" -eq 0 ] || fail "kvappserver instalado saiu com $status: $(cat "$work/server.err")"
# Without the server, kvdbinit may replace the database.
"$server_usr/bin/kvdbinit" --db "$work/demo.db" --demo --force >/dev/null || fail "kvdbinit sem o servidor"
# The packages themselves when lintian is at hand (scripts/package.sh
# installs it, ./test does not): scripts/package.sh builds them in a Release
# build of their own beside this one and fails unless lintian --pedantic is
# silent; each holds the service's files where Debian looks for them, every
# program and library stripped, with its debug symbols beside the packages.
if command -v lintian >/dev/null && command -v dpkg-buildflags >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
    debs=$(KV_PACKAGE_BUILD="$build/deb" "$source_dir/scripts/package.sh" 2>"$scratch/package.err") ||
        fail "scripts/package.sh: $(cat "$scratch/package.err")"
    server_deb=$(grep '/kvt83000-server_[^/]*\.deb$' <<<"$debs")
    host_deb=$(grep '/kvt83000-host_[^/]*\.deb$' <<<"$debs")
    [ -f "$server_deb" ] && [ -f "$host_deb" ] || fail "scripts/package.sh não fez os dois pacotes: $debs"
    for f in ./etc/kvappserver/kvappserver.conf ./etc/kvappserver/autorizadores.txt \
        ./lib/systemd/system/kvappserver.service \
        ./usr/lib/sysusers.d/kvappserver.conf ./usr/share/doc/kvt83000-server/copyright \
        ./usr/share/man/man1/kvappserver.1.gz; do
        dpkg-deb -c "$server_deb" | awk '{ print $6 }' | grep -qxF "$f" || fail "kvt83000-server não tem $f"
    done
    [ "$(dpkg-deb -f "$server_deb" Version)" = "$version" ] || fail "versão do pacote do servidor"
    for deb in $debs; do
        unpacked="$scratch/deb/$(basename "$deb" .deb)"
        mkdir -p "$unpacked"
        dpkg-deb -x "$deb" "$unpacked"
        for elf in $(find "$unpacked" -type f \( -path '*/bin/*' -o -name '*.so' \)); do
            readelf -S "$elf" | grep -qF .debug_info && fail "$elf não foi despido"
            id=$(readelf -n "$elf" | sed -n 's/^ *Build ID: //p')
            [ -s "$build/deb/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "sem os símbolos de $elf ($id)"
        done
    done
else
    echo "sem lintian (scripts/package.sh o instala): os pacotes .deb não foram feitos nem verificados"
fi
echo "instalação em $root: ok"
