// Each worker thread's own connections, cloned from the server's, and the
// statements kept prepared on them.

#include "dbthreadconnections.h"

#include <QAtomicInteger>
#include <QHash>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <map>
#include <utility>

#include "dbconnectionsetup.h"
#include "dbexec.h"
#include "hostexceptions.h"

namespace {

// A worker thread's clones, by the name of the connection they clone.
struct TKeptStatement {
    std::unique_ptr<QSqlQuery> query;
    bool inUse = false;
};

struct TThreadConnections {
    QHash<QString, QString> clones;
    std::map<std::pair<QString, QString>, std::unique_ptr<QSqlQuery>> statements;
    // TStatement's, by the clone's name and the text.
    std::map<std::pair<QString, QString>, TKeptStatement> kept;
};

thread_local TThreadConnections *t_connections = nullptr;

// The clone of `name` for this worker thread, added (not opened) at first use.
QSqlDatabase ThreadClone(const QString &name)
{
    QString &clone = t_connections->clones[name];
    if (clone.isEmpty()) {
        static QAtomicInteger<quint64> counter{0};
        clone = QStringLiteral("%1@worker-%2").arg(name).arg(++counter);
        QSqlDatabase::cloneDatabase(name, clone);
    }
    return QSqlDatabase::database(clone, false);
}

} // namespace

namespace Db {

void BeginThreadConnections()
{
    if (!t_connections)
        t_connections = new TThreadConnections;
}

void EndThreadConnections()
{
    TThreadConnections *connections = std::exchange(t_connections, nullptr);
    if (!connections)
        return;
    connections->statements.clear(); // before the connections they run on
    connections->kept.clear();
    for (const QString &clone : std::as_const(connections->clones)) {
        QSqlDatabase::database(clone, false).close();
        QSqlDatabase::removeDatabase(clone);
    }
    delete connections;
}

bool HasThreadConnections()
{
    return t_connections != nullptr;
}

QSqlDatabase ConnectionAsIs(const QString &connectionName)
{
    return t_connections ? ThreadClone(connectionName) : QSqlDatabase::database(connectionName, false);
}

QSqlDatabase Connection(const QString &connectionName)
{
    QSqlDatabase db = ConnectionAsIs(connectionName);
    if (t_connections && !db.isOpen()) {
        if (!db.open())
            Failed(db.lastError(), db.driver());
        try {
            SetUpConnection(db);
        } catch (const EDatabaseError &) {
            db.close(); // set up at the next use, or never used
            throw;
        }
    }
    return db;
}

std::unique_ptr<QSqlQuery> &ThreadStatement(const QString &connectionName, const QString &key)
{
    Q_ASSERT(t_connections);
    return t_connections->statements[{connectionName, key}];
}

TStatement::TStatement(QSqlDatabase db, const QString &sql)
{
    const bool keep = t_connections && db.driver() && db.driver()->dbmsType() == QSqlDriver::PostgreSQL;
    if (keep) {
        TKeptStatement &kept = t_connections->kept[{db.connectionName(), sql}];
        if (!kept.inUse) { // the same text twice at once: the second one is its own
            if (!kept.query) {
                auto query = std::make_unique<QSqlQuery>(db);
                Prepare(*query, sql);
                kept.query = std::move(query);
            }
            kept.inUse = true;
            m_inUse = &kept.inUse;
            m_query = kept.query.get();
            return;
        }
    }
    m_own.emplace(db);
    Prepare(*m_own, sql);
    m_query = &*m_own;
}

TStatement::~TStatement()
{
    if (!m_inUse)
        return;
    m_query->finish();
    *m_inUse = false;
}

void ForgetStatements(const QString &cloneName)
{
    if (!t_connections)
        return;
    auto &kept = t_connections->kept;
    for (auto it = kept.begin(); it != kept.end();) {
        if (it->first.first == cloneName && !it->second.inUse)
            it = kept.erase(it);
        else
            ++it;
    }
}

} // namespace Db
