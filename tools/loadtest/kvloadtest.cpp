// kvloadtest: many operators at once against the real application server,
// on loopback. Starts kvappserver (one or more processes on the same
// database) on a generated ERP database, runs `--clients` clients side by
// side (each its own connection, login and thread, spread over the
// servers), each making `--calls` mixed calls: invoice listings (by number
// and by period), status queries, status updates and batch conclusions.
// Then stops the servers and checks every invoice and batch it touched.
//
// Reports calls per second (all calls and the writes), the service time as
// the client sees it (mean, p50, p99, overall and per method), errors, and
// lost or doubled updates; exits 1 when any of the last three is not 0 or
// the run went past --max-seconds. Beside every run it reports the load
// generator's own ceiling: the same clients against servers that answer
// every call at once with the run's own replies (nullserver.h).
//
//   kvloadtest [--clients 200] [--calls 40] [--invoices 30000] [--max-seconds 300]
//              [--servers 1] [--server-arg ARG]... [--server-args "ARGS"]
//              [--compare] [--commit-seconds 3] [--work-dir DIR]
//              [--driver QSQLITE|QPSQL|QIBASE] [--db NAME --db-host H --db-port P --db-user U]
//              [--operator NAME] [--json FILE]
//
// The database has the same size whatever the number of clients:
// `--invoices` invoices of the working registration over ten days (a day's
// listing holds a tenth of them) and 5,000 of other registrations.
//
// --compare measures, in one run, the baseline (the server started with
// `--workers 1`, or the default server when it has no such option), the
// candidate (the default server), on a server database also two servers on
// it, and the database's bare durable commit rate on the same disk, then
// prints the ratios beside their goals.
//
// SQLite: the database is generated in a temporary folder (under
// --work-dir when given: its disk is the one measured). Other drivers:
// --db names an empty database that is filled here (schema and data); its
// password comes from KV_DB_PASSWORD; between the runs of --compare the
// tables made here are dropped and made again. The clients log in as
// CARGA001, CARGA002, ... with the password of KV_LOAD_PASSWORD (one made
// up when unset), registered here; with --operator every client logs in as
// that existing operator, password from KV_APP_PASSWORD.

#include <QCoreApplication>

#include <cstdio>
#include <exception>

#include "loadoptions.h"
#include "loadrun.h"
#include "nullserver.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    KvLoad::TOptions o;
    if (const int refused = KvLoad::ParseOptions(app, o))
        return refused;
    if (!o.answerWithoutWork.isEmpty())
        return KvLoad::ServeWithoutWork(o.answerWithoutWork);
    try {
        return KvLoad::Run(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kvloadtest: %s\n", e.what());
        return 1;
    }
}
