# A PostgreSQL server for the database tests, with a cluster of its own in
# a temporary directory, reached on a unix socket there.  Sourced:
#   . tools/postgres.sh; pg_start; trap pg_stop EXIT
# pg_start installs Debian's postgresql where it is missing (as root, with
# apt), starts the server and exports QX_PG_HOST, QX_PG_PORT, QX_PG_USER and
# QX_PG_DB for the tests; where the server cannot be started it says why
# and exports nothing, and the tests skip PostgreSQL, saying so.  initdb
# refuses to run as root, so as root the cluster belongs to the user
# postgres that the Debian package creates.

pg_bindir() {
    ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1
    return 0
}

pg_start() {
    if [ -z "$(pg_bindir)" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        apt-get install -y -qq postgresql >/dev/null 2>&1 ||
            { apt-get update -qq >/dev/null 2>&1 &&
              apt-get install -y -qq postgresql >/dev/null 2>&1; }
    fi
    bin=$(pg_bindir)
    if [ -z "$bin" ]; then
        echo "PostgreSQL is not installed: its tests are skipped" >&2
        return 0
    fi
    QX_PG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/quadrix-pg.XXXXXX")
    chmod 755 "$QX_PG_DIR"
    run=""
    if [ "$(id -u)" = 0 ]; then
        chown postgres "$QX_PG_DIR"
        run="su postgres -s /bin/sh -c"
    else
        run="sh -c"
    fi
    port=${QX_PG_PORT:-54329}
    user=$(if [ "$(id -u)" = 0 ]; then echo postgres; else id -un; fi)
    if $run "'$bin/initdb' -D '$QX_PG_DIR/data' -A trust -U '$user' >'$QX_PG_DIR/initdb.log' 2>&1 &&
             '$bin/pg_ctl' -D '$QX_PG_DIR/data' -l '$QX_PG_DIR/server.log' -w -t 60 \
               -o \"-k '$QX_PG_DIR' -p $port -c listen_addresses=''\" start >/dev/null"; then
        export QX_PG_HOST="$QX_PG_DIR" QX_PG_PORT="$port" QX_PG_USER="$user" QX_PG_DB=postgres
        export QX_PG_DIR QX_PG_RUN="$run" QX_PG_BIN="$bin"
        echo "PostgreSQL started for the tests on $QX_PG_DIR (port $port)"
    else
        echo "PostgreSQL could not be started: its tests are skipped" >&2
        tail -n 5 "$QX_PG_DIR/initdb.log" "$QX_PG_DIR/server.log" 2>/dev/null >&2
        rm -rf "$QX_PG_DIR"
        unset QX_PG_DIR
    fi
    return 0
}

pg_stop() {
    [ -n "${QX_PG_DIR:-}" ] || return 0
    $QX_PG_RUN "'$QX_PG_BIN/pg_ctl' -D '$QX_PG_DIR/data' -m fast -w stop >/dev/null 2>&1" || true
    rm -rf "$QX_PG_DIR"
    unset QX_PG_DIR
}
