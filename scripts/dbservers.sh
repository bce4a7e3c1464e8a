# Throwaway database servers on loopback: a PostgreSQL 15 cluster and a
# Firebird 3 server, each in a temporary folder of its own, on a free port,
# run by the engine's own system user when we are root. Sourced, not run.
#
#   kv_db_start_psql      starts PostgreSQL, exports KV_PG_*
#   kv_db_start_firebird  starts Firebird, exports KV_FB_*
#   kv_db_stop            stops whatever was started and removes its folder;
#                         safe to call more than once (./test traps it)
#
# Each server gets an owner user (read-write, may create databases), a
# reader user (the screen's: only what a GRANT SELECT gives it) and one
# empty database. Passwords are generated here, never printed, and handed
# on in the environment only:
#
#   KV_PG_HOST KV_PG_PORT KV_PG_DB KV_PG_USER KV_PG_PASSWORD
#   KV_PG_RO_USER KV_PG_RO_PASSWORD
#   KV_FB_HOST KV_FB_PORT KV_FB_DB KV_FB_USER KV_FB_PASSWORD
#   KV_FB_RO_USER KV_FB_RO_PASSWORD KV_FB_DIR (folder for more databases)
#   KV_FB_TEMPLATE (an empty database that is never opened: copies of it
#   are new databases) KV_FB_ISQL (the isql tool, which creates databases)
#
# A start that fails prints one line naming the engine and why, leaves
# nothing running and returns 1.

KV_DB_START_TIMEOUT=${KV_DB_START_TIMEOUT:-30}
KV_PG_BIN=${KV_PG_BIN:-/usr/lib/postgresql/15/bin}
KV_FB_SERVER=${KV_FB_SERVER:-/usr/sbin/firebird}
KV_FB_ROOT=${KV_FB_ROOT:-/usr/lib/x86_64-linux-gnu/firebird/3.0}

_kv_pg_dir=""
_kv_fb_dir=""
_kv_fb_pid=""

_kv_secret() {
    local secret=""
    while [ ${#secret} -lt 24 ]; do
        secret+=$(head -c 48 /dev/urandom | tr -dc 'A-Za-z0-9')
    done
    printf '%s' "${secret:0:24}"
}

# True when something accepts connections on 127.0.0.1:$1.
_kv_port_busy() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

_kv_free_port() {
    local port
    local i
    for i in $(seq 1 50); do
        port=$((20000 + RANDOM % 40000))
        _kv_port_busy "$port" || { printf '%s' "$port"; return 0; }
    done
    return 1
}

# Sets _kv_run to the prefix that runs a command as the system user $1 when
# we are root (the servers refuse root, and their files must be theirs);
# otherwise commands run as ourselves. setpriv execs: no extra process.
_kv_runas() {
    if [ "$(id -u)" -eq 0 ]; then
        _kv_run=(setpriv --reuid "$1" --regid "$1" --init-groups --)
    else
        _kv_run=(env)
    fi
}

_kv_own() {
    local user=$1
    shift
    [ "$(id -u)" -eq 0 ] && chown -R "$user:" "$@"
    return 0
}

_kv_db_fail() {
    echo "$1 não iniciou: $2" >&2
    [ -n "${3:-}" ] && [ -f "$3" ] && tail -n 5 "$3" | sed 's/^/    /' >&2
    return 1
}

kv_db_start_psql() {
    local engine="PostgreSQL"
    [ -x "$KV_PG_BIN/initdb" ] || { _kv_db_fail "$engine" "$KV_PG_BIN/initdb não encontrado (pacote postgresql)"; return 1; }
    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/kv-pg.XXXXXX") || { _kv_db_fail "$engine" "sem pasta temporária"; return 1; }
    _kv_pg_dir=$dir
    chmod 700 "$dir"
    _kv_own postgres "$dir"

    local admin_pw owner_pw reader_pw
    admin_pw=$(_kv_secret)
    owner_pw=$(_kv_secret)
    reader_pw=$(_kv_secret)
    (umask 077 && printf '%s\n' "$admin_pw" >"$dir/pwfile")
    _kv_own postgres "$dir/pwfile"
    _kv_runas postgres
    if ! timeout "$KV_DB_START_TIMEOUT" "${_kv_run[@]}" "$KV_PG_BIN/initdb" -D "$dir/data" -U kvadmin \
        --pwfile="$dir/pwfile" -A scram-sha-256 -E UTF8 --no-locale --no-sync >"$dir/initdb.log" 2>&1; then
        rm -f "$dir/pwfile"
        _kv_db_fail "$engine" "initdb falhou" "$dir/initdb.log"
        kv_db_stop_psql
        return 1
    fi
    rm -f "$dir/pwfile"

    # A test cluster: durability is not wanted, speed is.
    local port="" started=""
    local attempt
    for attempt in 1 2 3; do
        port=$(_kv_free_port) || break
        if "${_kv_run[@]}" "$KV_PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t "$KV_DB_START_TIMEOUT" \
            -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c max_connections=300 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
            start >"$dir/pg_ctl.log" 2>&1; then
            started=1
            break
        fi
    done
    if [ -z "$started" ]; then
        _kv_db_fail "$engine" "o servidor não aceitou conexões em ${KV_DB_START_TIMEOUT}s" "$dir/server.log"
        kv_db_stop_psql
        return 1
    fi

    # Passwords travel on standard input, never on a command line.
    if ! printf '%s\n' \
        "CREATE ROLE kvapp LOGIN CREATEDB PASSWORD '$owner_pw';" \
        "CREATE ROLE kvleitor LOGIN PASSWORD '$reader_pw';" \
        "CREATE DATABASE kverp OWNER kvapp;" |
        PGPASSWORD=$admin_pw timeout "$KV_DB_START_TIMEOUT" "$KV_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 \
            -h 127.0.0.1 -p "$port" -U kvadmin -d postgres -f - >"$dir/setup.log" 2>&1; then
        # Its log may quote a statement, and with it a password: not shown.
        _kv_db_fail "$engine" "não foi possível criar os usuários e o banco"
        kv_db_stop_psql
        return 1
    fi

    export KV_PG_HOST=127.0.0.1 KV_PG_PORT=$port KV_PG_DB=kverp
    export KV_PG_USER=kvapp KV_PG_PASSWORD=$owner_pw
    export KV_PG_RO_USER=kvleitor KV_PG_RO_PASSWORD=$reader_pw
    echo "PostgreSQL em 127.0.0.1:$port (pasta $dir)"
}

kv_db_stop_psql() {
    [ -n "$_kv_pg_dir" ] || return 0
    if [ -f "$_kv_pg_dir/data/postmaster.pid" ]; then
        _kv_runas postgres
        if ! "${_kv_run[@]}" "$KV_PG_BIN/pg_ctl" -D "$_kv_pg_dir/data" -m immediate -w -t 10 stop >/dev/null 2>&1; then
            local pid
            pid=$(head -n 1 "$_kv_pg_dir/data/postmaster.pid" 2>/dev/null) || true
            [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -rf "$_kv_pg_dir" || true
    _kv_pg_dir=""
    unset KV_PG_HOST KV_PG_PORT KV_PG_DB KV_PG_USER KV_PG_PASSWORD KV_PG_RO_USER KV_PG_RO_PASSWORD
}

# Starts the server itself, not its guardian (we stop it ourselves), in the
# background; _kv_fb_pid is the server's own process.
_kv_fb_launch() {
    local dir=$1
    _kv_runas firebird
    (cd "$dir" && exec "${_kv_run[@]}" env FIREBIRD="$dir" FIREBIRD_LOCK="$dir/lock" FIREBIRD_TMP="$dir/tmp" \
        "$KV_FB_SERVER" >"$dir/server.log" 2>&1) &
    _kv_fb_pid=$!
}

kv_db_start_firebird() {
    local engine="Firebird"
    [ -x "$KV_FB_SERVER" ] || { _kv_db_fail "$engine" "$KV_FB_SERVER não encontrado (pacote firebird3.0-server)"; return 1; }
    command -v isql-fb >/dev/null || { _kv_db_fail "$engine" "isql-fb não encontrado (pacote firebird3.0-utils)"; return 1; }
    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/kv-fb.XXXXXX") || { _kv_db_fail "$engine" "sem pasta temporária"; return 1; }
    _kv_fb_dir=$dir
    chmod 755 "$dir"
    mkdir -p "$dir/lock" "$dir/tmp" "$dir/db"
    # FIREBIRD moves the configuration and the messages only; plugins and
    # character sets stay where the package put them.
    cp "$KV_FB_ROOT/firebird.msg" "$KV_FB_ROOT/plugins.conf" "$dir/" 2>/dev/null
    : >"$dir/databases.conf"

    local port
    port=$(_kv_free_port) || { _kv_db_fail "$engine" "nenhuma porta livre"; kv_db_stop_firebird; return 1; }
    # Its own users, in its own security database: the system's is never touched.
    cat >"$dir/firebird.conf" <<EOF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $dir/security3.fdb
DatabaseAccess = Restrict $dir
UdfAccess = None
ExternalFileAccess = None
EOF
    _kv_own firebird "$dir"

    local owner_pw reader_pw
    owner_pw=$(_kv_secret)
    reader_pw=$(_kv_secret)
    # Embedded (no server yet): the engine opens the files directly.
    _kv_runas firebird
    if ! printf '%s\n' \
        "CREATE DATABASE '$dir/security3.fdb';" \
        "CREATE USER KVAPP PASSWORD '$owner_pw' USING PLUGIN Srp;" \
        "CREATE USER KVLEITOR PASSWORD '$reader_pw' USING PLUGIN Srp;" \
        "GRANT CREATE DATABASE TO USER KVAPP;" \
        "COMMIT;" |
        timeout "$KV_DB_START_TIMEOUT" "${_kv_run[@]}" env FIREBIRD="$dir" FIREBIRD_LOCK="$dir/lock" \
            FIREBIRD_TMP="$dir/tmp" isql-fb -q -user SYSDBA >"$dir/setup.log" 2>&1 ||
        [ -s "$dir/setup.log" ]; then
        _kv_db_fail "$engine" "não foi possível criar a base de segurança e os usuários"
        kv_db_stop_firebird
        return 1
    fi

    _kv_fb_launch "$dir" || { _kv_db_fail "$engine" "o servidor não iniciou" "$dir/server.log"; kv_db_stop_firebird; return 1; }

    local waited=0
    until _kv_port_busy "$port"; do
        if ! kill -0 "$_kv_fb_pid" 2>/dev/null || [ $waited -ge $((KV_DB_START_TIMEOUT * 10)) ]; then
            _kv_db_fail "$engine" "o servidor não aceitou conexões em 127.0.0.1:$port" "$dir/server.log"
            kv_db_stop_firebird
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done

    # The database, and an empty one without forced writes that the tests
    # copy: creating a database is serialised in the server, a copy is not.
    local name
    for name in kverp kvmodelo; do
        if ! printf '%s\n' "CREATE DATABASE '127.0.0.1/$port:$dir/db/$name.fdb' DEFAULT CHARACTER SET UTF8;" |
            ISC_USER=KVAPP ISC_PASSWORD=$owner_pw timeout "$KV_DB_START_TIMEOUT" isql-fb -q >"$dir/create.log" 2>&1 ||
            [ -s "$dir/create.log" ]; then
            _kv_db_fail "$engine" "não foi possível criar o banco $name" "$dir/create.log"
            kv_db_stop_firebird
            return 1
        fi
    done
    ISC_USER=KVAPP ISC_PASSWORD=$owner_pw timeout "$KV_DB_START_TIMEOUT" \
        gfix -write async "127.0.0.1/$port:$dir/db/kvmodelo.fdb" >/dev/null 2>&1 || true

    export KV_FB_HOST=127.0.0.1 KV_FB_PORT=$port KV_FB_DIR=$dir/db KV_FB_DB=$dir/db/kverp.fdb
    export KV_FB_TEMPLATE=$dir/db/kvmodelo.fdb
    export KV_FB_USER=KVAPP KV_FB_PASSWORD=$owner_pw
    export KV_FB_RO_USER=KVLEITOR KV_FB_RO_PASSWORD=$reader_pw
    KV_FB_ISQL=$(command -v isql-fb)
    export KV_FB_ISQL
    echo "Firebird em 127.0.0.1:$port (pasta $dir)"
}

kv_db_stop_firebird() {
    # Every step may find its object gone already; none may end the caller.
    if [ -n "$_kv_fb_pid" ]; then
        kill -TERM "$_kv_fb_pid" 2>/dev/null || true
        local i
        for i in $(seq 1 100); do
            kill -0 "$_kv_fb_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$_kv_fb_pid" 2>/dev/null || true
        wait "$_kv_fb_pid" 2>/dev/null || true
        _kv_fb_pid=""
    fi
    if [ -n "$_kv_fb_dir" ]; then
        rm -rf "$_kv_fb_dir" || true
    fi
    _kv_fb_dir=""
    unset KV_FB_HOST KV_FB_PORT KV_FB_DIR KV_FB_DB KV_FB_TEMPLATE KV_FB_USER KV_FB_PASSWORD KV_FB_RO_USER KV_FB_RO_PASSWORD KV_FB_ISQL
}

kv_db_stop() {
    kv_db_stop_psql || true
    kv_db_stop_firebird || true
}
