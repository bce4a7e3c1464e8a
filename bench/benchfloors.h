#pragma once

// The floors of the benchmarks: the same SQL run bare, the same frames
// over a bare socket, the calls' frames as the real module answers them.

#include <QByteArray>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <string>

#include <sqlite3.h>

#include "benchenv.h"

namespace KvBench {

QJsonArray Texts(const QStringList &values);

QJsonArray NotaFiscalArgs(const TScaleEnv &env, const QDate &first, const QDate &last, const QString &numero, const QString &modo,
                          const QString &chave);

QJsonArray SituacaoArgs(const TScaleEnv &env, int n);

// The request and reply frames of a call, as the real module answers it.
struct TExchange {
    QByteArray request;
    QByteArray reply;
};

TExchange Exchange(QSqlDatabase db, const QString &method, const QJsonArray &args, qint64 id);

QByteArray BindFrame();

// Runs one statement and reads every row, as the screen's queries and the
// module's do.
void Bare(QSqlDatabase db, const QString &sql, const QVariantList &binds);

// The SQL of one Confirm: the screen's checks of branch and registration,
// the invoice's listing, and the authority's three lookups.
void ConfirmSql(QSqlDatabase db, const TScaleEnv &env);

// Every text of a reply's JSON, in the order they stand in it.
QStringList ReplyTexts(const QByteArray &json);
// The texts as one JSON array of strings, written straight.
QByteArray TextsAsJson(const QStringList &texts);

// The module's statement for a period's listing (every number, every key).
extern const char PeriodoSql[];

// One statement on SQLite's C API, without Qt: the least a read can cost.
class TBareSqlite {
public:
    explicit TBareSqlite(const QString &path);
    ~TBareSqlite();
    TBareSqlite(const TBareSqlite &) = delete;
    TBareSqlite &operator=(const TBareSqlite &) = delete;
    bool Prepare(const char *sql);
    // Texts bound in order; `text` must outlive the statement's runs.
    void Bind(const QByteArray &text);
    // Every row, every column's text touched; the rows, or -1 on failure.
    int ReadAll();
    std::string Error() const { return m_db ? sqlite3_errmsg(m_db) : "sqlite3_open_v2"; }

private:
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_stmt = nullptr;
    int m_bound = 0;
    bool m_failed = false;
};

// The period's listing as the real module answers it: request and reply frames.
TExchange PeriodoExchange(const TScaleEnv &env);

} // namespace KvBench
