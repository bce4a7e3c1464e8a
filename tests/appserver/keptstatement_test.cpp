// The statements a worker keeps prepared on its own connection: on
// PostgreSQL one server-side statement for every run of the same text, and
// none left behind on the session once the thread's connections end; on
// the other engines each run prepares its own.

#include <QSqlQuery>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "dbthreadconnections.h"
#include "fixture.h"
#include "statusstorage.h"

namespace {

// Server-side statements of this session with the status query's text.
int PreparedOnSession(QSqlDatabase db)
{
    QSqlQuery count(db);
    if (!count.exec(QStringLiteral("SELECT COUNT(*) FROM pg_prepared_statements"
                                   " WHERE statement LIKE '%SELECT IDSTATUSNFE FROM NOTAFISCAL%'"))
        || !count.next())
        return -1;
    return count.value(0).toInt();
}

TEST(KeptStatementTest, AWorkersStatementIsPreparedOnceForEveryRun)
{
    KV_SKIP_WITHOUT_ENGINE();
    TErpFixture db;
    db.Exec({
        QStringLiteral("INSERT INTO EMPRESA (CDEMPRESA, NMRAZSOCEMPR) VALUES ('01', 'Empresa 01')"),
        QStringLiteral("INSERT INTO ESTADO (CDPAIS, SGESTADO, NMESTADO, CDESTADOIBGE) VALUES ('105', 'SP', 'São Paulo', '35')"),
        QStringLiteral("INSERT INTO INSCRESTAD (CDEMPRESA, CDINSCESTA, NRSERIECERTIFIC, IDTPAMBIENTENFE, SGESTADO,"
                       " CDPAIS) VALUES ('01', 'IE1', 'CERT', '2', 'SP', '105')"),
        QStringLiteral("INSERT INTO SERIENF (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE) VALUES ('01', 'IE1', 'IM1', '1')"),
        QStringLiteral("INSERT INTO FILIAL (CDFILIAL, NMFILIAL, CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE)"
                       " VALUES ('0001', 'Matriz', '01', 'IE1', 'IM1', '1')"),
    });
    db.Exec(QStringLiteral("INSERT INTO NOTAFISCAL (CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, IDTIPOEMISNFE, IDSTATUSNFE,"
                           " IDSTATUS, CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DTEMISSAO) VALUES ('0001', 'L1',"
                           " '000000010', '1', 'T', 'P', '01', 'IE1', 'IM1', '1', '2026-03-10')"));
    std::vector<std::optional<QString>> statuses;
    std::vector<int> prepared;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        Db::BeginThreadConnections();
        {
            QSqlDatabase own = Db::Connection(db.ConnectionName());
            for (int run = 0; run < 3; ++run) {
                statuses.push_back(StatusStorage::StoredStatus(own, QStringLiteral("0001"), QStringLiteral("L1")));
                if (TestEngine() == TTestEngine::Psql)
                    prepared.push_back(PreparedOnSession(own));
            }
        }
        Db::EndThreadConnections();
    }));
    worker->start();
    worker->wait();

    EXPECT_EQ(statuses, (std::vector<std::optional<QString>>(3, QStringLiteral("T"))));
    if (TestEngine() == TTestEngine::Psql) {
        EXPECT_EQ(prepared, (std::vector<int>{1, 1, 1}));
    }
}

} // namespace
