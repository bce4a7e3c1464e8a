// The floor of the writes: bare durable single-row commits.

#include "commitfloor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <cstdio>
#include <memory>
#include <vector>
#include <stdexcept>

#include "loaddatabase.h"
#include "loadstats.h"

namespace {

using namespace KvLoad;

QString Pragma(QSqlQuery &q, const QString &sql)
{
    if (!q.exec(sql))
        throw std::runtime_error((sql + ": " + q.lastError().text()).toStdString());
    return q.next() ? q.value(0).toString() : QString();
}

// INSERT + COMMIT of one row, as often as `seconds` allows.
void CommitLoop(QSqlDatabase db, double seconds, TCommitRate &rate)
{
    QSqlQuery insert(db);
    if (!insert.prepare(QStringLiteral("INSERT INTO KV_CARGA_COMMIT (ID, TX) VALUES (?, ?)")))
        throw std::runtime_error(insert.lastError().text().toStdString());
    QElapsedTimer clock;
    clock.start();
    while (clock.nsecsElapsed() < qint64(seconds * 1e9) && rate.commits < 1000000) {
        if (!db.transaction())
            throw std::runtime_error(("BEGIN: " + db.lastError().text()).toStdString());
        insert.bindValue(0, rate.commits);
        insert.bindValue(1, QStringLiteral("commit %1").arg(rate.commits));
        if (!insert.exec())
            throw std::runtime_error(("INSERT: " + insert.lastError().text()).toStdString());
        if (!db.commit())
            throw std::runtime_error(("COMMIT: " + db.lastError().text()).toStdString());
        ++rate.commits;
    }
    rate.perSecond = double(rate.commits) / (double(clock.nsecsElapsed()) / 1e9);
    rate.ran = true;
}

} // namespace

namespace KvLoad {

TCommitRate SqliteCommits(const QString &folder, const QString &journal, const QString &synchronous, double seconds)
{
    TCommitRate rate;
    rate.journal = journal.toLower();
    rate.label = QStringLiteral("SQLite cru: INSERT+COMMIT de uma linha, journal_mode=%1, synchronous=%2").arg(journal, synchronous);
    const QString file = QDir(folder).filePath(QStringLiteral("commits-%1.db").arg(journal.toLower()));
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")})
        QFile::remove(file + suffix);
    const QString name = QStringLiteral("carga-commits-%1").arg(journal);
    try {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        {
            QSqlQuery q(db);
            const QString mode = Pragma(q, QStringLiteral("PRAGMA journal_mode=%1").arg(journal));
            if (mode.compare(journal, Qt::CaseInsensitive) != 0)
                throw std::runtime_error(("journal_mode ficou " + mode).toStdString());
            Pragma(q, QStringLiteral("PRAGMA synchronous=%1").arg(synchronous));
            Pragma(q, QStringLiteral("CREATE TABLE KV_CARGA_COMMIT (ID INTEGER NOT NULL, TX VARCHAR(40))"));
            CommitLoop(db, seconds, rate);
        }
        db.close();
    } catch (const std::exception &e) {
        rate.failure = QString::fromStdString(e.what());
    }
    QSqlDatabase::removeDatabase(name);
    return rate;
}

TCommitRate ServerCommits(const TOptions &o, double seconds)
{
    TCommitRate rate;
    rate.label = QStringLiteral("%1 cru: INSERT+COMMIT de uma linha numa conexão %2").arg(o.driver, o.driver);
    try {
        WithDatabase(o, {}, QStringLiteral("carga-commits"), [&](QSqlDatabase db) {
            QSqlQuery q(db);
            if (o.driver == QLatin1String("QPSQL")) {
                const QString sync = Pragma(q, QStringLiteral("SHOW synchronous_commit"));
                const QString fsync = Pragma(q, QStringLiteral("SHOW fsync"));
                rate.label += QStringLiteral(" (synchronous_commit=%1, fsync=%2)").arg(sync, fsync);
                // A test cluster started for speed: its commits, and the
                // servers', reach no disk, and the ratio says nothing.
                if (sync == QLatin1String("off") || fsync == QLatin1String("off"))
                    rate.label += QStringLiteral(" — ATENÇÃO: este PostgreSQL não grava de forma durável");
            }
            if (db.tables().contains(QStringLiteral("KV_CARGA_COMMIT"), Qt::CaseInsensitive))
                q.exec(QStringLiteral("DROP TABLE KV_CARGA_COMMIT"));
            if (!q.exec(QStringLiteral("CREATE TABLE KV_CARGA_COMMIT (ID INTEGER NOT NULL, TX VARCHAR(40))")))
                throw std::runtime_error(q.lastError().text().toStdString());
            try {
                CommitLoop(db, seconds, rate);
            } catch (...) {
                q.exec(QStringLiteral("DROP TABLE KV_CARGA_COMMIT"));
                throw;
            }
            q.exec(QStringLiteral("DROP TABLE KV_CARGA_COMMIT"));
        });
    } catch (const std::exception &e) {
        rate.failure = QString::fromStdString(e.what());
    }
    return rate;
}

TCommitRate ServerCommitsSideBySide(const TOptions &o, double seconds, int connections)
{
    TCommitRate rate;
    rate.label = QStringLiteral("%1 cru: INSERT+COMMIT de uma linha em %2 conexões ao mesmo tempo").arg(o.driver).arg(connections);
    try {
        WithDatabase(o, {}, QStringLiteral("carga-commits"), [&](QSqlDatabase db) {
            QSqlQuery q(db);
            if (db.tables().contains(QStringLiteral("KV_CARGA_COMMIT"), Qt::CaseInsensitive))
                q.exec(QStringLiteral("DROP TABLE KV_CARGA_COMMIT"));
            if (!q.exec(QStringLiteral("CREATE TABLE KV_CARGA_COMMIT (ID INTEGER NOT NULL, TX VARCHAR(40))")))
                throw std::runtime_error(q.lastError().text().toStdString());
            std::vector<TCommitRate> each(static_cast<size_t>(connections));
            std::vector<std::unique_ptr<QThread>> threads;
            for (int i = 0; i < connections; ++i) {
                threads.emplace_back(QThread::create([&, i] {
                    try {
                        WithDatabase(o, {}, QStringLiteral("carga-commits-%1").arg(i),
                                     [&](QSqlDatabase own) { CommitLoop(own, seconds, each[size_t(i)]); });
                    } catch (const std::exception &e) {
                        each[size_t(i)].failure = QString::fromStdString(e.what());
                    }
                }));
                threads.back()->start();
            }
            for (const std::unique_ptr<QThread> &thread : threads)
                thread->wait();
            q.exec(QStringLiteral("DROP TABLE KV_CARGA_COMMIT"));
            rate.ran = true;
            for (const TCommitRate &one : each) {
                if (!one.ran) {
                    rate.ran = false;
                    rate.failure = one.failure;
                }
                rate.commits += one.commits;
                rate.perSecond += one.perSecond;
            }
        });
    } catch (const std::exception &e) {
        rate.ran = false;
        rate.failure = QString::fromStdString(e.what());
    }
    return rate;
}

void Print(const TCommitRate &rate)
{
    if (rate.ran)
        std::printf("kvloadtest: %s: %d commits, %s commits/s\n", qPrintable(rate.label), rate.commits,
                    qPrintable(Num(rate.perSecond, 1)));
    else
        std::printf("kvloadtest: %s: não medido (%s)\n", qPrintable(rate.label), qPrintable(rate.failure));
    std::fflush(stdout);
}

} // namespace KvLoad
