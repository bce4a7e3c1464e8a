// The benchmarks' generated databases and their servers.

#include "benchenv.h"

#include <QElapsedTimer>
#include <QSqlDatabase>

#include <cstdio>

#include "benchcommon.h"
#include "dbconnectionsetup.h"

namespace KvBench {

QString SchemaFile()
{
    return QStringLiteral(KV_SOURCE_DIR "/database/schema.sql");
}

std::unique_ptr<TScaleEnv> MakeEnv(const TErpScale &scale)
{
    auto env = std::make_unique<TScaleEnv>();
    env->scale = scale;
    QElapsedTimer clock;
    clock.start();
    env->dbPath = CachedSqliteErp(QStringLiteral(KV_BENCH_CACHE), SchemaFile(), scale, [](const QString &line) {
        std::fprintf(stderr, "  gerando: %s\n", qPrintable(line));
    });
    {
        // The benchmark's operator, with a quick hash: a login per screen.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-ops"));
        db.setDatabaseName(env->dbPath);
        db.open();
        Db::SetUpConnection(db); // its own file attached, as the server's are
        AddOperators(db, {Operador}, Senha, 1000);
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-ops"));
    std::fprintf(stderr, "kvbench: banco %s pronto em %.1f s\n", qPrintable(scale.Tag()), double(clock.elapsed()) / 1000);
    env->server = std::make_unique<TServerThread>(env->dbPath);
    env->port = env->server->Start();
    return env;
}

std::vector<std::unique_ptr<TScaleEnv>> g_envs;

} // namespace KvBench
